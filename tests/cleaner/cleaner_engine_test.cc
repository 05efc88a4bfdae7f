// The CleanerEngine module driven directly, with a fake UI, on fixture trees whose places stand
// in for the user's: what a scan counts, what a fix-up deletes and what it must leave, stops,
// a UI leaving, refusals, and the pace of progress messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "protocol/EngineMessages.pb.h"
#include "suite/kernel_service/cleaner/cleaner_engine.h"
#include "tests/cleaner/fake_client.h"
#include "tests/cleaner/junk_tree.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace cleaner_test {
namespace {

using kernel::cleaner::CleanerEngine;
using VeltoEngine::CleanerFixUpDone;
using VeltoEngine::CleanerScanDone;

const char kScan[] = "Exam_Clean_Scan";
const char kFixUp[] = "Exam_Clean_FixUp";

// What a category of the standard tree holds.
struct Expected {
  VeltoEngine::CleanerCategory category;
  uint64_t files;
  uint64_t bytes;
};

class CleanerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_ = tree_.Settings(); }
  void TearDown() override {
    if (engine_) engine_->Stop();
  }

  void StartEngine(CleanerEngine::Clock clock = nullptr) {
    engine_ = clock ? std::make_unique<CleanerEngine>(std::move(clock)) : std::make_unique<CleanerEngine>();
    kernel::ServiceContext context;
    context.setting = [this](const std::string& key) -> std::string {
      auto found = settings_.find(key);
      if (found != settings_.end()) return found->second;
      // A place left to its default would be the real user's: never in a test.
      if (key == "cleaner.temp" || key == "cleaner.cache" || key == "cleaner.thumbnails" || key == "cleaner.trash") {
        ADD_FAILURE() << key << " is not set by the test";
        return Utf8(tree_.Root() / "unset");
      }
      return std::string();
    };
    engine_->Start(context);
  }

  void Send(const std::string& command, const std::shared_ptr<FakeClient>& client,
            const std::shared_ptr<FakeReply>& reply = nullptr, const std::string& payload = std::string()) {
    kernel::Message message;
    message.type = kernel::kSentType;
    message.source = client->Name();
    message.target = TEXT("CleanerEngine");
    message.command = vt::Utf8ToUtf16(command);
    message.payload = payload;
    message.client = client;
    message.reply = reply ? reply : std::make_shared<FakeReply>();
    engine_->OnMessage(message);
  }

  // Runs a scan (or fix-up) to its end and returns its result.
  template <class Done>
  Done Run(const std::string& command, const std::string& doneName,
           const std::shared_ptr<FakeClient>& client = nullptr) {
    const std::shared_ptr<FakeClient> ui = client ? client : ui_;
    const size_t before = ui->Count(doneName);
    Send(command, ui);
    Done done;
    EXPECT_TRUE(ui->WaitFor(doneName, before + 1)) << command << " did not end";
    EXPECT_TRUE(done.ParseFromString(ui->Last(doneName)));
    return done;
  }
  CleanerScanDone Scan(const std::string& command = kScan) { return Run<CleanerScanDone>(command, "CleanerScanDone"); }
  CleanerFixUpDone FixUp(const std::string& command = kFixUp) {
    return Run<CleanerFixUpDone>(command, "CleanerFixUpDone");
  }

  // The standard tree: two files to find in each place, and files each place's rules leave.
  void Populate() {
    WriteFile(tree_.Temp() / "old.tmp", 100, 30);
    WriteFile(tree_.Temp() / "sub" / "old.log", 200, 10);
    WriteFile(tree_.Temp() / "new.tmp", 50, 0);
    WriteFile(tree_.Temp() / "recent.tmp", 70, 6);
    WriteFile(tree_.Cache() / "a" / "b" / "c.bin", 300);
    WriteFile(tree_.Cache() / "d.bin", 400);
    WriteFile(tree_.Thumbnails() / "thumbcache_1.db", 500);
    WriteFile(tree_.Thumbnails() / "1.png", 60);
    WriteFile(tree_.Trash() / "files" / "x", 700);
    WriteFile(tree_.Trash() / "info" / "x.trashinfo", 70);
    WriteFile(tree_.Outside() / "victim.txt", 900);
    WriteFile(tree_.Outside() / "b" / "c.bin", 300);
    // Links inside a place to what lies outside: neither counted nor followed, where links exist.
    links_ = MakeLink(tree_.Cache() / "victim-link", tree_.Outside() / "victim.txt", false) &&
             MakeLink(tree_.Trash() / "outside-link", tree_.Outside(), true);
  }
  const std::vector<Expected> kStandard = {{VeltoEngine::CLEANER_TEMP, 2, 300},
                                           {VeltoEngine::CLEANER_CACHE, 2, 700},
                                           {VeltoEngine::CLEANER_THUMBNAILS, 2, 560},
                                           {VeltoEngine::CLEANER_TRASH, 2, 770}};
  void ExpectOutsideIntact() {
    EXPECT_TRUE(fs::exists(tree_.Outside() / "victim.txt"));
    EXPECT_TRUE(fs::exists(tree_.Outside() / "b" / "c.bin"));
  }

  JunkTree tree_;
  std::map<std::string, std::string> settings_;
  std::shared_ptr<FakeClient> ui_ = std::make_shared<FakeClient>();
  std::unique_ptr<CleanerEngine> engine_;
  bool links_ = false;
};

// ---- scanning ---------------------------------------------------------------------------------------

TEST_F(CleanerEngineTest, ScanCountsEachCategoryOnceAndChangesNothing) {
  Populate();
  StartEngine();
  const CleanerScanDone done = Scan();
  EXPECT_EQ(done.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(done.job(), VeltoEngine::CLEANER_EXAM_SCAN);
  ASSERT_EQ(done.categories_size(), 4);
  for (size_t i = 0; i < kStandard.size(); ++i) {
    const auto& category = done.categories(static_cast<int>(i));
    EXPECT_EQ(category.category(), kStandard[i].category);
    EXPECT_EQ(category.state(), VeltoEngine::CLEANER_PLACE_WALKED);
    EXPECT_EQ(category.files(), kStandard[i].files) << category.place();
    EXPECT_EQ(category.bytes(), kStandard[i].bytes) << category.place();
  }
  EXPECT_EQ(done.files(), 8u);
  EXPECT_EQ(done.bytes(), 2330u);
  // Each category was also pushed by itself, and progress told of the files found.
  EXPECT_EQ(ui_->Count("CleanerCategory"), 4u);
  VeltoEngine::CleanerProgress progress;
  ASSERT_TRUE(progress.ParseFromString(ui_->Last("CleanerProgress")));
  EXPECT_LE(progress.files(), 8u);
  EXPECT_LE(progress.percent(), 100u);
  // Read-only: every file is still there.
  EXPECT_TRUE(fs::exists(tree_.Temp() / "old.tmp"));
  EXPECT_TRUE(fs::exists(tree_.Trash() / "files" / "x"));
  ExpectOutsideIntact();
}

TEST_F(CleanerEngineTest, TemporaryFilesCountByAgeAndThumbnailsByName) {
  struct Case {
    const char* minAgeDays;
    const char* thumbnailPattern;
    uint64_t tempFiles;
    uint64_t thumbnailFiles;
  };
  // Temporary files 0, 2, 6.5, 8 and 30 days old; thumbnails "thumbcache_1.db" and "1.png".
  const Case cases[] = {{"7", "*", 2, 2}, {"1", "thumbcache_*.db", 4, 1}, {"31", "*.png", 0, 1},
                        {"oops", "*", 2, 2} /* not a number: the default week */};
  WriteFile(tree_.Thumbnails() / "thumbcache_1.db", 500);
  WriteFile(tree_.Thumbnails() / "1.png", 60);
  for (const double age : {0.0, 2.0, 6.5, 8.0, 30.0}) WriteFile(tree_.Temp() / (std::to_string(age) + ".tmp"), 10, age);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("min age ") + c.minAgeDays + ", pattern " + c.thumbnailPattern);
    settings_["cleaner.min_age_days"] = c.minAgeDays;
    settings_["cleaner.thumbnails_pattern"] = c.thumbnailPattern;
    StartEngine();
    const CleanerScanDone done = Scan();
    ASSERT_EQ(done.categories_size(), 4);
    EXPECT_EQ(done.categories(0).files(), c.tempFiles);
    EXPECT_EQ(done.categories(2).files(), c.thumbnailFiles);
    engine_->Stop();
  }
}

#ifndef _WIN32
TEST_F(CleanerEngineTest, TemporaryFilesOfAnotherUserAreNotCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  WriteFile(tree_.Temp() / "mine.tmp", 10, 30);
  WriteFile(tree_.Temp() / "theirs.tmp", 20, 30);
  ASSERT_EQ(chown((tree_.Temp() / "theirs.tmp").c_str(), 65534, 65534), 0);
  StartEngine();
  const CleanerScanDone done = Scan();
  EXPECT_EQ(done.categories(0).files(), 1u);
  EXPECT_EQ(done.categories(0).bytes(), 10u);
}

// systemd gives running services a private temporary folder inside /tmp: its files are the
// service's, however old, and systemd's own clean-up leaves them alone too.
TEST_F(CleanerEngineTest, ServicesPrivateTemporaryFoldersAreLeftAlone) {
  WriteFile(tree_.Temp() / "old.tmp", 10, 30);
  WriteFile(tree_.Temp() / "systemd-private-1a2b-chronyd.service-XyZ" / "tmp" / "state", 20, 30);
  WriteFile(tree_.Temp() / "deeper" / "systemd-private-like.txt", 40, 30);
  StartEngine();
  const CleanerScanDone done = Scan();
  EXPECT_EQ(done.categories(0).files(), 2u);
  EXPECT_EQ(done.categories(0).bytes(), 50u);
}
#endif

TEST_F(CleanerEngineTest, AMissingPlaceIsReportedAndTheOthersAreScanned) {
  Populate();
  settings_["cleaner.trash"] = Utf8(tree_.Root() / "no-such-folder");
  settings_["cleaner.thumbnails"] = Utf8(tree_.Outside() / "victim.txt");  // a file, not a folder
  StartEngine();
  const CleanerScanDone done = Scan();
  EXPECT_EQ(done.outcome(), VeltoEngine::OUTCOME_DONE);
  ASSERT_EQ(done.categories_size(), 4);
  EXPECT_EQ(done.categories(3).state(), VeltoEngine::CLEANER_PLACE_MISSING);
  EXPECT_EQ(done.categories(3).files(), 0u);
  EXPECT_EQ(done.categories(2).state(), VeltoEngine::CLEANER_PLACE_MISSING);
  // The thumbnails are no place of their own now: the cache counts them.
  EXPECT_EQ(done.categories(1).files(), 4u);
  EXPECT_EQ(done.categories(0).files(), 2u);
}

TEST_F(CleanerEngineTest, TheMonitorScanAndCleanKeepToTheTemporaryFolder) {
  Populate();
  StartEngine();
  const CleanerScanDone scan = Scan("CleanerMonitorScan");
  EXPECT_EQ(scan.job(), VeltoEngine::CLEANER_MONITOR_SCAN);
  ASSERT_EQ(scan.categories_size(), 1);
  EXPECT_EQ(scan.categories(0).category(), VeltoEngine::CLEANER_TEMP);
  EXPECT_EQ(scan.files(), 2u);
  // The exam's fix-up has no scan of its own to act on; the monitor's clean has.
  EXPECT_EQ(FixUp().refused(), VeltoEngine::CLEANER_REFUSED_NO_SCAN);
  const CleanerFixUpDone clean = FixUp("CleanerMonitorClean");
  EXPECT_EQ(clean.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(clean.files_deleted(), 2u);
  EXPECT_EQ(clean.bytes_freed(), 300u);
  EXPECT_FALSE(fs::exists(tree_.Temp() / "old.tmp"));
  EXPECT_TRUE(fs::exists(tree_.Temp() / "new.tmp"));
  EXPECT_TRUE(fs::exists(tree_.Cache() / "d.bin"));
}

// ---- fixing up -----------------------------------------------------------------------------------------

TEST_F(CleanerEngineTest, FixUpDeletesExactlyWhatTheScanFound) {
  Populate();
#ifndef _WIN32
  WriteFile(tree_.Cache() / "caf\xE9-not-utf8.bin", 5);  // a name that is no UTF-8: deleted by its bytes
#endif
  StartEngine();
  const CleanerScanDone scan = Scan();
  // Found after the scan: not the scan's, so not the fix-up's.
  WriteFile(tree_.Cache() / "later.bin", 30);
  const CleanerFixUpDone done = FixUp();
  EXPECT_EQ(done.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(done.failed(), 0u) << (done.failures_size() > 0 ? done.failures(0).detail() : "");
  EXPECT_EQ(done.files_deleted(), scan.files());
  EXPECT_EQ(done.bytes_freed(), scan.bytes());
  for (const char* gone : {"temp/old.tmp", "temp/sub/old.log", "cache/a/b/c.bin", "cache/d.bin",
                           "cache/thumbnails/thumbcache_1.db", "cache/thumbnails/1.png", "trash/files/x",
                           "trash/info/x.trashinfo"}) {
    EXPECT_FALSE(fs::exists(tree_.Root() / fs::u8path(gone))) << gone;
  }
  for (const char* kept : {"temp/new.tmp", "temp/recent.tmp", "cache/later.bin"}) {
    EXPECT_TRUE(fs::exists(tree_.Root() / fs::u8path(kept))) << kept;
  }
  if (links_) {
    EXPECT_TRUE(fs::is_symlink(tree_.Cache() / "victim-link"));
    EXPECT_TRUE(fs::is_symlink(tree_.Trash() / "outside-link"));
  }
  ExpectOutsideIntact();
  // The places themselves stay; the findings are used up.
  EXPECT_TRUE(fs::is_directory(tree_.Cache() / "a" / "b"));
  EXPECT_EQ(FixUp().refused(), VeltoEngine::CLEANER_REFUSED_NO_SCAN);
}

TEST_F(CleanerEngineTest, FixUpLeavesWhatChangedOrVanishedSinceTheScan) {
  Populate();
  StartEngine();
  ASSERT_EQ(Scan().files(), 8u);
  // After the scan: one file grows, one is touched, one goes, one becomes a link to outside.
  WriteFile(tree_.Cache() / "d.bin", 401);
  SetAge(tree_.Cache() / "a" / "b" / "c.bin", 1);
  fs::remove(tree_.Trash() / "info" / "x.trashinfo");
  fs::remove(tree_.Thumbnails() / "1.png");
  const bool linked = MakeLink(tree_.Thumbnails() / "1.png", tree_.Outside() / "victim.txt", false);
  if (!linked) WriteFile(tree_.Thumbnails() / "1.png", 61);

  const CleanerFixUpDone done = FixUp();
  EXPECT_EQ(done.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(done.files_deleted(), 4u);
  EXPECT_EQ(done.bytes_freed(), 100u + 200u + 500u + 700u);
  EXPECT_EQ(done.failed(), 4u);
  std::map<std::string, VeltoEngine::CleanerFailureReason> reasons;
  for (const auto& failure : done.failures()) {
    reasons[Utf8(fs::u8path(failure.path()).filename())] = failure.reason();
    EXPECT_FALSE(failure.detail().empty());
  }
  EXPECT_EQ(reasons["d.bin"], VeltoEngine::CLEANER_FAILURE_CHANGED);
  EXPECT_EQ(reasons["c.bin"], VeltoEngine::CLEANER_FAILURE_CHANGED);
  EXPECT_EQ(reasons["x.trashinfo"], VeltoEngine::CLEANER_FAILURE_GONE);
  EXPECT_EQ(reasons["1.png"], VeltoEngine::CLEANER_FAILURE_CHANGED);
  EXPECT_EQ(fs::file_size(tree_.Cache() / "d.bin"), 401u);
  EXPECT_TRUE(fs::exists(tree_.Cache() / "a" / "b" / "c.bin"));
  ExpectOutsideIntact();
}

TEST_F(CleanerEngineTest, FixUpNeverPassesThroughAFolderSwappedForALink) {
  Populate();
  StartEngine();
  ASSERT_EQ(Scan().files(), 8u);
  // The found file's folder is swapped for a link to a twin outside, same size and time.
  const fs::path twin = tree_.Outside() / "b" / "c.bin";
  fs::last_write_time(twin, fs::last_write_time(tree_.Cache() / "a" / "b" / "c.bin"));
  fs::rename(tree_.Cache() / "a", tree_.Root() / "moved-away");
  if (!MakeLink(tree_.Cache() / "a", tree_.Outside(), true)) GTEST_SKIP() << "no folder links here";

  const CleanerFixUpDone done = FixUp();
  EXPECT_EQ(done.files_deleted(), 7u);
  ASSERT_EQ(done.failed(), 1u);
  EXPECT_EQ(done.failures(0).category(), VeltoEngine::CLEANER_CACHE);
  EXPECT_TRUE(done.failures(0).reason() == VeltoEngine::CLEANER_FAILURE_LINK ||
              done.failures(0).reason() == VeltoEngine::CLEANER_FAILURE_OUTSIDE)
      << done.failures(0).reason() << ": " << done.failures(0).detail();
  ExpectOutsideIntact();
  EXPECT_TRUE(fs::exists(tree_.Root() / "moved-away" / "b" / "c.bin"));
}

// ---- stopping, leaving, refusing -------------------------------------------------------------------------

TEST_F(CleanerEngineTest, AStoppedScanSaysSoAndItsFindingsAloneAreFixedUp) {
  Populate();
  StartEngine();
  ui_->Hold(TEXT("CleanerCategory"));  // the scan waits once the temporary folder is walked
  auto scanReply = std::make_shared<FakeReply>();
  Send(kScan, ui_, scanReply);
  ASSERT_TRUE(ui_->WaitHeld());
  // A second piece of work meanwhile is refused, to its own UI.
  auto other = std::make_shared<FakeClient>(4343);
  for (const char* command : {kScan, kFixUp, "CleanerMonitorScan"}) Send(command, other);
  ASSERT_TRUE(other->WaitFor("CleanerScanDone", 2));
  ASSERT_TRUE(other->WaitFor("CleanerFixUpDone", 1));
  for (const Pushed& refusal : other->All()) {
    CleanerScanDone done;  // both results share these fields' numbers
    ASSERT_TRUE(done.ParseFromString(refusal.payload));
    EXPECT_EQ(done.outcome(), VeltoEngine::OUTCOME_FAILED);
    EXPECT_EQ(done.refused(), VeltoEngine::CLEANER_REFUSED_BUSY);
  }
  // A fix-up stop leaves a scan running.
  auto wrongStop = std::make_shared<FakeReply>();
  Send("Exam_Clean_FixUp_Stop", ui_, wrongStop);
  ASSERT_TRUE(wrongStop->WaitAnswered());
  VeltoEngine::CleanerStopAnswer notStopped;
  ASSERT_TRUE(notStopped.ParseFromString(wrongStop->Answers()[0].payload));
  EXPECT_FALSE(notStopped.stopped());

  auto stopReply = std::make_shared<FakeReply>();
  Send("Exam_Clean_Scan_Stop", ui_, stopReply);
  ui_->Release();
  ASSERT_TRUE(ui_->WaitFor("CleanerScanDone"));
  CleanerScanDone done;
  ASSERT_TRUE(done.ParseFromString(ui_->Last("CleanerScanDone")));
  EXPECT_EQ(done.outcome(), VeltoEngine::OUTCOME_STOPPED);
  EXPECT_FALSE(done.reason().empty());
  EXPECT_EQ(done.categories(0).state(), VeltoEngine::CLEANER_PLACE_WALKED);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(done.categories(i).state(), VeltoEngine::CLEANER_PLACE_NOT_REACHED);
  EXPECT_EQ(done.files(), 2u);
  // The sent scan is answered with the same result; the sent stop once the scan has ended.
  ASSERT_TRUE(scanReply->WaitAnswered());
  EXPECT_EQ(scanReply->Answers()[0].payload, ui_->Last("CleanerScanDone"));
  ASSERT_TRUE(stopReply->WaitAnswered());
  VeltoEngine::CleanerStopAnswer stopped;
  ASSERT_TRUE(stopped.ParseFromString(stopReply->Answers()[0].payload));
  EXPECT_TRUE(stopped.stopped());
  EXPECT_EQ(stopped.job(), VeltoEngine::CLEANER_EXAM_SCAN);

  const CleanerFixUpDone fixed = FixUp();
  EXPECT_EQ(fixed.files_deleted(), 2u);
  EXPECT_FALSE(fs::exists(tree_.Temp() / "old.tmp"));
  EXPECT_TRUE(fs::exists(tree_.Cache() / "d.bin"));  // never reached by the scan
  EXPECT_TRUE(fs::exists(tree_.Trash() / "files" / "x"));
}

TEST_F(CleanerEngineTest, EveryFixUpStopEndsAFixUpAndLeavesTheRest) {
  for (const char* stopCommand : {"Exam_Clean_FixUp_Stop", "Exam_Opt_FixUp_Stop"}) {
    SCOPED_TRACE(stopCommand);
    Populate();
    StartEngine();
    ASSERT_EQ(Scan().files(), 8u);
    ui_->Hold(TEXT("CleanerProgress"));  // the fix-up waits in its first progress, after its first file
    Send(kFixUp, ui_);
    ASSERT_TRUE(ui_->WaitHeld());
    Send(stopCommand, ui_);
    ui_->Release();
    ASSERT_TRUE(ui_->WaitFor("CleanerFixUpDone"));
    CleanerFixUpDone done;
    ASSERT_TRUE(done.ParseFromString(ui_->Last("CleanerFixUpDone")));
    EXPECT_EQ(done.outcome(), VeltoEngine::OUTCOME_STOPPED);
    EXPECT_EQ(done.files_deleted(), 1u);
    EXPECT_EQ(done.not_reached(), 7u);
    EXPECT_TRUE(fs::exists(tree_.Trash() / "files" / "x"));
    engine_->Stop();
    ui_ = std::make_shared<FakeClient>();
  }
}

TEST_F(CleanerEngineTest, AUiThatLeavesMidScanHasItsScanStoppedAndForgotten) {
  Populate();
  StartEngine();
  ui_->Hold(TEXT("CleanerProgress"));
  Send(kScan, ui_);
  ASSERT_TRUE(ui_->WaitHeld());
  engine_->OnClientGone(std::make_shared<FakeClient>(4343));  // another UI: nothing to do with it
  engine_->OnClientGone(ui_);
  ui_->Release();
  ASSERT_TRUE(ui_->WaitFor("CleanerScanDone"));
  CleanerScanDone done;
  ASSERT_TRUE(done.ParseFromString(ui_->Last("CleanerScanDone")));
  EXPECT_EQ(done.outcome(), VeltoEngine::OUTCOME_CLIENT_GONE);
  EXPECT_EQ(FixUp().refused(), VeltoEngine::CLEANER_REFUSED_NO_SCAN);
}

TEST_F(CleanerEngineTest, BadCommandsAreRefusedWithAResultAndStartNothing) {
  Populate();
  StartEngine();
  // A stop with nothing running is answered as such.
  for (const char* stop : {"Exam_Clean_Scan_Stop", "Exam_Clean_FixUp_Stop", "Exam_Opt_FixUp_Stop"}) {
    auto reply = std::make_shared<FakeReply>();
    Send(stop, ui_, reply);
    ASSERT_EQ(reply->Answers().size(), 1u) << stop;
    VeltoEngine::CleanerStopAnswer answer;
    ASSERT_TRUE(answer.ParseFromString(reply->Answers()[0].payload));
    EXPECT_FALSE(answer.stopped());
  }
  struct Case {
    const char* command;
    std::string payload;
    bool sameUser;
    VeltoEngine::CleanerRefusal refusal;
  };
  const Case cases[] = {
      {kFixUp, "", true, VeltoEngine::CLEANER_REFUSED_NO_SCAN},
      {"CleanerMonitorClean", "", true, VeltoEngine::CLEANER_REFUSED_NO_SCAN},
      {kScan, std::string("\x08\x01", 2), true, VeltoEngine::CLEANER_REFUSED_MALFORMED},
      {kScan, "", false, VeltoEngine::CLEANER_REFUSED_OTHER_USER},
      {"CleanerMonitorScan", "", false, VeltoEngine::CLEANER_REFUSED_OTHER_USER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto client = std::make_shared<FakeClient>(5000, c.sameUser);
    auto reply = std::make_shared<FakeReply>();
    Send(c.command, client, reply, c.payload);
    // Refusals are pushed and answered at once, from the message's own call.
    ASSERT_EQ(client->All().size(), 1u);
    ASSERT_EQ(reply->Answers().size(), 1u);
    EXPECT_EQ(reply->Answers()[0].payload, client->All()[0].payload);
    CleanerFixUpDone done;  // the refusal fields have the same numbers in both results
    ASSERT_TRUE(done.ParseFromString(client->All()[0].payload));
    EXPECT_EQ(done.outcome(), VeltoEngine::OUTCOME_FAILED);
    EXPECT_EQ(done.refused(), c.refusal);
    EXPECT_FALSE(done.reason().empty());
  }
  // Another user's UI may not have this user's scan deleted either.
  ASSERT_EQ(Scan().files(), 8u);
  auto stranger = std::make_shared<FakeClient>(5001, false);
  EXPECT_EQ(Run<CleanerFixUpDone>(kFixUp, "CleanerFixUpDone", stranger).refused(),
            VeltoEngine::CLEANER_REFUSED_OTHER_USER);
  EXPECT_TRUE(fs::exists(tree_.Temp() / "old.tmp"));
  Send("Exam_Clean_Nonsense", ui_);  // logged, nothing pushed
  EXPECT_EQ(FixUp().files_deleted(), 8u);
}

// ---- pace -----------------------------------------------------------------------------------------------

TEST_F(CleanerEngineTest, ProgressGoesAtMostOncePerTenthOfASecond) {
  for (int i = 0; i < 300; ++i) WriteFile(tree_.Cache() / ("f" + std::to_string(i)), 1);
  // A clock that moves 1 ms each time it is read: the scan "takes" as long as it reads it.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  StartEngine([ticks] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds((*ticks)++)); });
  ASSERT_EQ(Scan().files(), 300u);
  const size_t progress = ui_->Count("CleanerProgress");
  const int64_t elapsedMs = ticks->load();
  EXPECT_GE(elapsedMs, 300);
  EXPECT_GE(progress, 2u);
  EXPECT_LE(progress, static_cast<size_t>(elapsedMs / 100 + 1));

  // A clock that stands still lets the first through and no other.
  ui_ = std::make_shared<FakeClient>();
  engine_->Stop();
  StartEngine([] { return std::chrono::steady_clock::time_point(); });
  ASSERT_EQ(Scan().files(), 300u);
  EXPECT_EQ(ui_->Count("CleanerProgress"), 1u);
}

// Run by host_links.sh, which makes the fixture with the host's own links.
class CleanerHostLinks : public CleanerEngineTest {};

TEST_F(CleanerHostLinks, TheTargetsOfHostLinksAreNeverDeleted) {
  const char* fixture = std::getenv("VELTO_CLEANER_HOST_LINKS");
  if (fixture == nullptr) GTEST_SKIP() << "run by host_links.sh";
#ifdef _WIN32
  std::string path = std::string("Z:") + fixture;  // the host's root, as Wine maps it
  std::replace(path.begin(), path.end(), '/', '\\');
  const fs::path root = fs::u8path(path);
#else
  const fs::path root = fs::u8path(fixture);
#endif
  settings_["cleaner.temp"] = Utf8(root / "temp");
  settings_["cleaner.cache"] = Utf8(root / "cache");
  settings_["cleaner.thumbnails"] = Utf8(root / "cache" / "thumbnails");
  settings_["cleaner.trash"] = Utf8(root / "trash");
  StartEngine();
  const CleanerScanDone scan = Scan();
  ASSERT_EQ(scan.categories(1).state(), VeltoEngine::CLEANER_PLACE_WALKED);
  const CleanerFixUpDone done = FixUp();
  EXPECT_EQ(done.files_deleted(), 1u);  // junk.bin alone
  // Under Wine the link to a file looks like a file to the walk; the fix-up finds it out.
  for (const auto& failure : done.failures()) {
    EXPECT_EQ(failure.reason(), VeltoEngine::CLEANER_FAILURE_LINK) << failure.path() << ": " << failure.detail();
  }
  EXPECT_TRUE(fs::exists(root / "outside" / "victim.txt"));
  EXPECT_TRUE(fs::exists(root / "outside" / "sub" / "deep.bin"));
  EXPECT_FALSE(fs::exists(root / "cache" / "junk.bin"));
}

}  // namespace
}  // namespace cleaner_test
