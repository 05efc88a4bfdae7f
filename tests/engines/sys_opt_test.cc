// SysOptEngine, driven directly, on fixture startup entries of every kind the target has: the
// scan marks exactly the broken ones, the fix-up moves exactly those and a restore brings them
// back; stops, refusals and bad input end with a result that says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "protocol/EngineMessages.pb.h"
#include "tests/engines/module_harness.h"
#include "tests/engines/target_fixtures.h"
#include "tests/support/log_capture.h"

using namespace engine_test;

namespace {

// Ids of fixture entries as a set, for comparing with scanned ids regardless of order.
std::set<std::string> IdsOf(const std::vector<FixtureEntry>& entries) {
  std::set<std::string> ids;
  for (const FixtureEntry& entry : entries) ids.insert(entry.id);
  return ids;
}

// EXPECT rather than ASSERT, so a failed send still returns an empty result and the test goes on
// to report more.
VeltoEngine::OptScanResult Scan(ModuleUnderTest& module) {
  VeltoEngine::OptScanResult result;
  const Answered answered = module.Send("Exam_Opt_Scan");
  EXPECT_TRUE(answered.ended);
  EXPECT_TRUE(LastAnswer(answered, &result));
  return result;
}

VeltoEngine::OptFixUpResult FixUp(ModuleUnderTest& module) {
  VeltoEngine::OptFixUpResult result;
  const Answered answered = module.Send("Exam_Opt_FixUp");
  EXPECT_TRUE(answered.ended);
  EXPECT_TRUE(LastAnswer(answered, &result));
  return result;
}

// Ids of the scanned entries whose broken flag equals `broken`.
std::set<std::string> ScannedIds(const VeltoEngine::OptScanResult& result, bool broken) {
  std::set<std::string> ids;
  for (const auto& entry : result.entries()) {
    if (entry.broken() == broken) ids.insert(entry.id());
  }
  return ids;
}

// gtest makes a new fixture object for each TEST_F, so every test starts from its own
// StartupFixture.
class SysOptTest : public ::testing::Test {
 protected:
  StartupFixture fixture_;
};

TEST_F(SysOptTest, ScanMarksExactlyTheBrokenEntries) {
  const auto working = fixture_.AddEach("present", false);
  const auto broken = fixture_.AddEach("vanished", true);
  ModuleUnderTest module("SysOptEngine", fixture_.Settings());
  const auto result = Scan(module);
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(ScannedIds(result, false), IdsOf(working));
  EXPECT_EQ(ScannedIds(result, true), IdsOf(broken));
  EXPECT_EQ(result.broken(), broken.size());
  for (const auto& entry : result.entries()) {
    EXPECT_FALSE(entry.program().empty()) << entry.id();
    // An entry has a problem text exactly when it is broken.
    EXPECT_EQ(entry.problem().empty(), !entry.broken()) << entry.id();
    if (entry.broken()) {
      // The problem of each broken entry names what vanished.
      EXPECT_NE(entry.problem().find("vanished"), std::string::npos) << entry.problem();
    }
  }
  // Besides the answer, the scan pushes progress at least once and its result exactly once.
  EXPECT_FALSE(module.Client()->PushesOf("Exam_Opt_Scan_Progress").empty());
  EXPECT_EQ(module.Client()->PushesOf("Exam_Opt_Scan_Result").size(), 1u);
}

TEST_F(SysOptTest, FixUpMovesExactlyTheBrokenAndRestoreBringsThemBack) {
  const auto working = fixture_.AddEach("present", false);
  const auto broken = fixture_.AddEach("vanished", true);
  ModuleUnderTest module("SysOptEngine", fixture_.Settings());
  ASSERT_EQ(Scan(module).broken(), broken.size());

  const auto fixed = FixUp(module);
  EXPECT_EQ(fixed.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(fixed.failed_size(), 0);
  std::set<std::string> moved, backupIds;
  for (const auto& one : fixed.moved()) {
    moved.insert(one.entry().id());
    backupIds.insert(one.backup_id());
    EXPECT_FALSE(one.backup_place().empty());
  }
  EXPECT_EQ(moved, IdsOf(broken));
  // Each moved entry gets its own backup id.
  EXPECT_EQ(backupIds.size(), broken.size());
  // One fix-up progress push per moved entry.
  EXPECT_EQ(module.Client()->PushesOf("Exam_Opt_FixUp_Progress").size(), broken.size());

  // Gone from startup, the working ones untouched; the backup lists what was moved.
  auto after = Scan(module);
  EXPECT_EQ(ScannedIds(after, false), IdsOf(working));
  EXPECT_TRUE(ScannedIds(after, true).empty());
  VeltoEngine::OptBackupList list;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Backups"), &list));
  EXPECT_EQ(list.entries_size(), static_cast<int>(broken.size()));

  // Restoring one id, then the rest (no ids: all).
  VeltoEngine::OptRestore one;
  // The smallest id in set order; only this one and a made-up id are asked for.
  one.add_backup_ids(*backupIds.begin());
  one.add_backup_ids("19700101-000000-1");  // no such backup
  VeltoEngine::OptRestoreResult restored;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Restore", one.SerializeAsString()), &restored));
  // An unknown id fails on its own while the request as a whole is done.
  EXPECT_EQ(restored.outcome(), VeltoEngine::OUTCOME_DONE);
  ASSERT_EQ(restored.restored_size(), 1);
  ASSERT_EQ(restored.failed_size(), 1);
  EXPECT_EQ(restored.failed(0).reason(), "no backup has this id");
  // With no payload, every remaining backup is restored: here all but the one restored above.
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Restore"), &restored));
  EXPECT_EQ(restored.restored_size(), static_cast<int>(broken.size()) - 1);
  EXPECT_EQ(restored.failed_size(), 0);

  after = Scan(module);
  // Back in place, the entries are broken again because their programs are still missing.
  EXPECT_EQ(ScannedIds(after, true), IdsOf(broken));
  EXPECT_EQ(ScannedIds(after, false), IdsOf(working));
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Backups"), &list));
  EXPECT_EQ(list.entries_size(), 0);
}

// All three groups are broken at the scan. Then the "changed" entries are edited and the "mended"
// program is created, so fix-up must move only the "moved" group and report each of the others
// with its reason.
TEST_F(SysOptTest, FixUpLeavesWhatChangedOrWasMendedSinceTheScan) {
  const auto changed = fixture_.AddEach("changed", true);
  const auto mended = fixture_.AddEach("mended", true);
  const auto moved = fixture_.AddEach("moved", true);
  ModuleUnderTest module("SysOptEngine", fixture_.Settings());
  ASSERT_EQ(Scan(module).broken(), changed.size() + mended.size() + moved.size());
  for (const FixtureEntry& entry : changed) fixture_.Change(entry);
  fixture_.CreateProgram("mended");

  testing_support::LogCapture log;
  const auto fixed = FixUp(module);
  EXPECT_EQ(fixed.outcome(), VeltoEngine::OUTCOME_DONE);
  std::set<std::string> movedIds;
  for (const auto& one : fixed.moved()) movedIds.insert(one.entry().id());
  EXPECT_EQ(movedIds, IdsOf(moved));
  std::set<std::string> reasons;
  for (const auto& failed : fixed.failed()) reasons.insert(failed.reason());
  EXPECT_EQ(fixed.failed_size(), static_cast<int>(changed.size() + mended.size()));
  EXPECT_EQ(reasons, (std::set<std::string>{"it changed since the scan", "it is no longer broken"}));
  // GE, because the log may hold more than one matching line per changed entry.
  EXPECT_GE(log.CountContaining("left in place: it changed since the scan"), changed.size());

  // One fix-up per scan: a second has nothing to work on.
  const auto again = FixUp(module);
  EXPECT_EQ(again.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_EQ(again.reason(), "no finished scan to fix: run Exam_Opt_Scan first");
}

// A held progress push parks the work at a known point, so the stop is sent while it is still
// running. The release afterwards lets it see the stop and end STOPPED.
TEST_F(SysOptTest, StopsEndWorkWithAStoppedResult) {
  fixture_.AddEach("present", false);
  const auto broken = fixture_.AddEach("vanished", true);
  ModuleUnderTest module("SysOptEngine", fixture_.Settings());
  auto client = module.Client();

  // The scan is held at its first progress; the stop lands while it is there.
  client->HoldPushes("Exam_Opt_Scan_Progress");
  // SendAsync returns while the scan waits inside the held push; Send would block here until the
  // time limit.
  auto scan = module.SendAsync("Exam_Opt_Scan");
  ASSERT_TRUE(client->WaitHeld("Exam_Opt_Scan_Progress"));
  VeltoEngine::OptStopAnswer stop;
  // The stop goes through because only progress pushes are held.
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Scan_Stop"), &stop));
  EXPECT_TRUE(stop.was_running());
  // Releasing also ends the hold, so the next work is held only after HoldPushes is called again.
  client->ReleasePushes();
  VeltoEngine::OptScanResult stopped;
  ASSERT_TRUE(LastAnswer(scan.Wait(), &stopped));
  EXPECT_EQ(stopped.outcome(), VeltoEngine::OUTCOME_STOPPED);
  // A stopped scan leaves nothing to fix.
  EXPECT_EQ(FixUp(module).outcome(), VeltoEngine::OUTCOME_FAILED);

  // The fix-up is held at its first entry: nothing is moved.
  ASSERT_EQ(Scan(module).outcome(), VeltoEngine::OUTCOME_DONE);
  client->HoldPushes("Exam_Opt_FixUp_Progress");
  auto fixUp = module.SendAsync("Exam_Opt_FixUp");
  ASSERT_TRUE(client->WaitHeld("Exam_Opt_FixUp_Progress"));
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_FixUp_Stop"), &stop));
  EXPECT_TRUE(stop.was_running());
  client->ReleasePushes();
  VeltoEngine::OptFixUpResult fixed;
  ASSERT_TRUE(LastAnswer(fixUp.Wait(), &fixed));
  EXPECT_EQ(fixed.outcome(), VeltoEngine::OUTCOME_STOPPED);
  EXPECT_EQ(fixed.moved_size(), 0);
  // The stopped fix-up moved nothing, so all the broken entries are still found.
  EXPECT_EQ(ScannedIds(Scan(module), true), IdsOf(broken));

  // Nothing running: said so, in the answer and the log.
  testing_support::LogCapture log;
  for (const char* command : {"Exam_Opt_Scan_Stop", "Exam_Opt_FixUp_Stop"}) {
    ASSERT_TRUE(LastAnswer(module.Send(command), &stop));
    EXPECT_FALSE(stop.was_running()) << command;
  }
  EXPECT_EQ(log.CountContaining("no scan is running"), 1u);
  EXPECT_EQ(log.CountContaining("no fix-up is running"), 1u);
}

// Each refusal ends with a FAILED result and a reason, and the log records the refused work.
TEST_F(SysOptTest, RefusalsAndBadInput) {
  fixture_.AddEach("vanished", true);
  ModuleUnderTest module("SysOptEngine", fixture_.Settings());
  auto client = module.Client();
  testing_support::LogCapture log;

  // A fix-up before any scan.
  auto result = FixUp(module);
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_EQ(result.reason(), "no finished scan to fix: run Exam_Opt_Scan first");

  // Two scans at once; a fix-up while a scan runs.
  client->HoldPushes("Exam_Opt_Scan_Progress");
  auto first = module.SendAsync("Exam_Opt_Scan");
  ASSERT_TRUE(client->WaitHeld("Exam_Opt_Scan_Progress"));
  VeltoEngine::OptScanResult second;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Scan"), &second));
  EXPECT_EQ(second.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_EQ(second.reason(), "a scan is running");
  result = FixUp(module);
  EXPECT_EQ(result.reason(), "a scan is running");
  client->ReleasePushes();
  VeltoEngine::OptScanResult firstResult;
  ASSERT_TRUE(LastAnswer(first.Wait(), &firstResult));
  EXPECT_EQ(firstResult.outcome(), VeltoEngine::OUTCOME_DONE);

  // A UI of another user may scan but not change anything.
  client->SetSameUser(false);
  result = FixUp(module);
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_EQ(result.reason(), "only a UI of the service's own user may change startup entries");
  client->SetSameUser(true);

  // A restore payload that does not parse; a scan with a payload it does not take.
  VeltoEngine::OptRestoreResult restore;
  // Bytes that do not parse as an OptRestore message.
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Restore", std::string("\xFF\xFF\xFF", 3)), &restore));
  EXPECT_EQ(restore.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_EQ(restore.reason(), "the payload is not an OptRestore message");
  EXPECT_EQ(Scan(module).outcome(), VeltoEngine::OUTCOME_DONE);
  // "junk" is four bytes, matching the logged count; the scan still answers once.
  EXPECT_EQ(module.Send("Exam_Opt_Scan", "junk").answers.size(), 1u);
  EXPECT_EQ(log.CountContaining("takes no payload: 4 bytes ignored"), 1u);
  // A posted message gets no answer, so the unknown command shows only in the log.
  module.Post("Exam_Opt_Nonsense");
  EXPECT_EQ(log.CountContaining("SysOptEngine: unknown command \"Exam_Opt_Nonsense\""), 1u);
  // Logged for the second scan and for the fix-up refused while the first one was parked.
  EXPECT_GE(log.CountContaining("refused: a scan is running"), 2u);
}

// The UI leaves while the scan is parked in a push. Once released, the scan ends its request and
// pushes a result whose outcome says the client is gone.
TEST_F(SysOptTest, AUiThatLeavesMidScanEndsItsScan) {
  fixture_.AddEach("vanished", true);
  ModuleUnderTest module("SysOptEngine", fixture_.Settings());
  auto client = module.Client();
  client->HoldPushes("Exam_Opt_Scan_Progress");
  auto scan = module.SendAsync("Exam_Opt_Scan");
  ASSERT_TRUE(client->WaitHeld("Exam_Opt_Scan_Progress"));
  // After this, the fake client reads as not alive and Push returns false.
  module.ClientGone();
  client->ReleasePushes();
  const Answered answered = scan.Wait();
  EXPECT_TRUE(answered.ended);
  // The final result is read from the pushes, waiting for it if it has not arrived yet.
  ASSERT_TRUE(client->WaitPushes("Exam_Opt_Scan_Result", 1));
  VeltoEngine::OptScanResult result;
  ASSERT_TRUE(result.ParseFromString(client->PushesOf("Exam_Opt_Scan_Result").back().payload));
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_CLIENT_GONE);
}

// Every place in the settings is missing. The scan still ends DONE with no entries, each note says
// what does not exist, and the backup list is empty.
TEST(SysOptPlacesTest, MissingPlacesAreNotedNotFailed) {
  FixtureTree tree;
  const std::string missing = tree.Path("nowhere");
  ModuleUnderTest module("SysOptEngine", {{"sysopt.autostart", missing},
                                          {"sysopt.system_autostart", missing},
                                          {"sysopt.systemd_user", missing},
                                          {"sysopt.run_user", "Software\\VeltoEngineTest\\Nowhere"},
                                          {"sysopt.run_machine", "Software\\VeltoEngineTest\\Nowhere"},
                                          {"sysopt.backup", tree.Path("backup")}});
  const auto result = Scan(module);
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(result.entries_size(), 0);
  ASSERT_GE(result.notes_size(), 2);
  for (const std::string& note : result.notes()) EXPECT_NE(note.find("does not exist"), std::string::npos) << note;
  VeltoEngine::OptBackupList list;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Backups"), &list));
  EXPECT_EQ(list.entries_size(), 0);
}

TEST(SysOptBootTest, BootTimeAgreesWithTheUptime) {
  ModuleUnderTest module("SysOptEngine", {});
  // Both commands are expected to answer with a BootTime message.
  for (const char* command : {"GetBootTime", "InitBootTime"}) {
    const Answered answered = module.Send(command);
    VeltoEngine::OptBootTime boot;
    ASSERT_TRUE(LastAnswer(answered, &boot)) << command;
    EXPECT_EQ(answered.answers.back().command, "BootTime");
    // Taken after the answer, so the boot time must lie before it.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GT(boot.uptime_seconds(), 0u);
    EXPECT_LT(boot.boot_time_unix(), now);
    // Two records of one moment: the boot time and the uptime, a few seconds apart at most.
    EXPECT_NEAR(static_cast<double>(boot.boot_time_unix() + static_cast<int64_t>(boot.uptime_seconds())),
                static_cast<double>(now), 5.0);
    EXPECT_FALSE(boot.durations_source().empty());
    // The durations must add up to the total only when they are known.
    if (boot.durations_known()) {
      EXPECT_EQ(boot.total_ms(), boot.firmware_ms() + boot.loader_ms() + boot.kernel_ms() + boot.initrd_ms() +
                                     boot.userspace_ms());
    }
  }
}

}  // namespace
