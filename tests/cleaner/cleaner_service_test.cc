// The CleanerEngine end to end: this process is a UI on the library, the kernel service runs as
// its own process with its places pointed at a fixture tree (through the VELTO_CLEANER_*
// variables it inherits), and the commands go as a UI sends them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/cleaner/junk_tree.h"
#include "tests/kernel_link/kernel_ui.h"

#ifndef _WIN32
#include <cstdlib>
#endif

using namespace win32;
using namespace kernel_test;

namespace cleaner_test {
namespace {

void SetVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(vt::Utf8ToUtf16(name).c_str(), value.empty() ? nullptr : vt::Utf8ToUtf16(value).c_str());
#else
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
#endif
}

// The service reads cleaner.temp as VELTO_CLEANER_TEMP, and so on.
std::string VariableOf(const std::string& key) {
  std::string name = "VELTO_";
  for (char c : key) name.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

class CleanerService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StopKernelService());  // a service started elsewhere would not have these places
    for (const auto& setting : tree_.Settings()) SetVariable(VariableOf(setting.first), setting.second);
    WriteFile(tree_.Temp() / "old.tmp", 100, 30);
    WriteFile(tree_.Temp() / "new.tmp", 50, 0);
    WriteFile(tree_.Cache() / "d.bin", 400);
    WriteFile(tree_.Thumbnails() / "thumbcache_1.db", 500);
    WriteFile(tree_.Trash() / "files" / "x", 700);
    WriteFile(tree_.Outside() / "victim.txt", 900);
    ui_.reset(new TestUi);
  }
  void TearDown() override {
    ui_.reset();
    EXPECT_TRUE(StopKernelService());
    for (const auto& setting : tree_.Settings()) SetVariable(VariableOf(setting.first), std::string());
  }

  void Connect() {
    ASSERT_TRUE(ui_->StartService());
    ASSERT_EQ(ui_->Manager()->InitKrnIPCClient(), 1);
    ASSERT_TRUE(ui_->PumpUntil([&] { return ui_->Count(WM_KRN_CONNECTED) == 1; }));
    VeltoEngine::DiagHold limit;
    limit.set_milliseconds(kWaitMs);
    std::string bytes;
    limit.SerializeToString(&bytes);
    ASSERT_TRUE(ui_->SendDiagnostics(TEXT("WaitSubscribed"), bytes));
  }
  // A sent command to the engine; its answer's payload.
  std::string Send(const vt::WChar* command) {
    CMsg reply;
    EXPECT_EQ(ui_->Manager()->SendKrnMsg(TEXT("CleanerEngine"), command, nullptr, 0, reply), 1);
    const BYTE* payload = reply.GetPayload();
    return payload != nullptr ? std::string(reinterpret_cast<const char*>(payload), reply.GetPayloadSize())
                              : std::string();
  }
  std::vector<Heard> HeardOf(const std::string& command) {
    std::vector<Heard> found;
    for (const Heard& heard : ui_->HeardMessages()) {
      if (heard.command == command) found.push_back(heard);
    }
    return found;
  }

  JunkTree tree_;
  std::unique_ptr<TestUi> ui_;
};

TEST_F(CleanerService, AScanAndAPostedFixUpCleanTheFixturePlaces) {
  Recorder listener(ui_.get(), TEXT("l"));
  Connect();
  VeltoEngine::CleanerScanDone scan;
  ASSERT_TRUE(scan.ParseFromString(Send(TEXT("Exam_Clean_Scan"))));
  EXPECT_EQ(scan.outcome(), VeltoEngine::OUTCOME_DONE);
  ASSERT_EQ(scan.categories_size(), 4);
  const std::string fixture = Utf8(tree_.Root().filename());
  for (const auto& category : scan.categories()) {
    // The service must be walking the fixture, not this machine's places, before anything is deleted.
    ASSERT_NE(category.place().find(fixture), std::string::npos) << category.place();
    EXPECT_EQ(category.files(), 1u) << category.place();
  }
  EXPECT_EQ(scan.bytes(), 1700u);

  // The pushes reach the UI's listeners: progress, each category, the result.
  ASSERT_TRUE(ui_->PumpUntil([&] { return !HeardOf("CleanerScanDone").empty(); }));
  EXPECT_EQ(HeardOf("CleanerCategory").size(), 4u);
  EXPECT_GE(HeardOf("CleanerProgress").size(), 1u);
  for (const Heard& heard : ui_->HeardMessages()) {
    EXPECT_EQ(heard.source, "CleanerEngine");
    EXPECT_EQ(heard.target, OwnUiName());
  }
  EXPECT_EQ(HeardOf("CleanerScanDone")[0].payload, [&] {
    std::string bytes;
    scan.SerializeToString(&bytes);
    return bytes;
  }());

  // Posted, as the UI's export sends it: the result comes as a push alone.
  ASSERT_EQ(ui_->Manager()->PostKrnMsg(TEXT("CleanerEngine"), TEXT("Exam_Clean_FixUp"), nullptr, 0, vt::WString()), 1);
  ASSERT_TRUE(ui_->PumpUntil([&] { return !HeardOf("CleanerFixUpDone").empty(); }));
  VeltoEngine::CleanerFixUpDone fixed;
  ASSERT_TRUE(fixed.ParseFromString(HeardOf("CleanerFixUpDone")[0].payload));
  EXPECT_EQ(fixed.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(fixed.files_deleted(), 4u);
  EXPECT_EQ(fixed.bytes_freed(), 1700u);
  EXPECT_EQ(fixed.failed(), 0u);
  EXPECT_FALSE(fs::exists(tree_.Temp() / "old.tmp"));
  EXPECT_FALSE(fs::exists(tree_.Trash() / "files" / "x"));
  EXPECT_TRUE(fs::exists(tree_.Temp() / "new.tmp"));
  EXPECT_TRUE(fs::exists(tree_.Outside() / "victim.txt"));
}

TEST_F(CleanerService, AFixUpWithoutScanAndAStopWithNothingRunningAreAnsweredAsSuch) {
  Connect();
  VeltoEngine::CleanerFixUpDone fixed;
  ASSERT_TRUE(fixed.ParseFromString(Send(TEXT("Exam_Clean_FixUp"))));
  EXPECT_EQ(fixed.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_EQ(fixed.refused(), VeltoEngine::CLEANER_REFUSED_NO_SCAN);
  for (const vt::WChar* stop : {TEXT("Exam_Clean_Scan_Stop"), TEXT("Exam_Opt_FixUp_Stop")}) {
    VeltoEngine::CleanerStopAnswer answer;
    ASSERT_TRUE(answer.ParseFromString(Send(stop)));
    EXPECT_FALSE(answer.stopped());
  }
  EXPECT_TRUE(fs::exists(tree_.Temp() / "old.tmp"));
}

}  // namespace
}  // namespace cleaner_test
