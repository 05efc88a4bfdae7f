// The LeakRepair module end to end: the service runs as its own process with the catalogue and
// the state file of the test, and this program is the UI that asks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/LeakRepair.pb.h"
#include "tests/kernel_modules_vt/service_client.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using namespace module_test;

namespace {

const vt::WString kLeakRepair = TEXT("LeakRepair");
constexpr const char* kLongStep = "60000";  // a step no test waits for: only a stop ends it

// 101, 103 and 104 are missing; 102 came with the system.
const char kCatalogue[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<updates>
  <update id="101" name="KB101" bulletin="MS-101" title="Update one" severity="serious" size="1000"
          published="2020-01-01" installed="false">First.</update>
  <update id="102" name="KB102" title="Update two" severity="important" size="2000" installed="true"/>
  <update id="103" name="KB103" title="Update three" severity="important" size="3000"/>
  <update id="104" name="KB104" title="Update four" severity="optional" size="4000" installed="false"/>
</updates>
)";

std::string Exam() {
  LeakRepair::INDATA_HEADER header;
  header.set_etype(LeakRepair::LEAKREPAIRTYPE_EXAM);
  return Serialized(header);
}

std::string WindowsUpdateState(uint32_t start) {
  LeakRepair::INDATA_SETWINDOWSUPDATESTATE request;
  request.mutable_header()->set_etype(LeakRepair::LEAKREPAIRTYPE_UNKNOWN);
  request.set_bstart(start);
  return Serialized(request);
}

std::string PreDownload(uint32_t enable, uint32_t number) {
  LeakRepair::INDATA_SETPREDOWNLOAD request;
  request.mutable_header()->set_etype(LeakRepair::LEAKREPAIRTYPE_UNKNOWN);
  request.set_bpredownload(enable);
  request.set_dwpredownloadnumber(number);
  return Serialized(request);
}

// The one answer, under the command's own name, parsed as Proto.
template <class Proto>
bool OneAnswer(const std::vector<Received>& answers, const std::string& command, Proto* out) {
  return answers.size() == 1 && answers[0].command == command && answers[0].source == "LeakRepair" &&
         out->ParseFromString(answers[0].payload);
}

std::vector<uint32_t> IdsOf(const LeakRepair::OUTDATA_SCANLEAK& result) {
  std::vector<uint32_t> ids;
  for (const auto& info : result.hotfixinfo()) ids.push_back(info.dwid());
  return ids;
}

class LeakRepairModule : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_ = temp_.File(TEXT("catalogue.xml"));
    state_ = temp_.File(TEXT("state.xml"));
    testing_support::TempDir::WriteBytes(catalogue_, kCatalogue);
  }
  void TearDown() override {
    client_.reset();
    EXPECT_TRUE(kernel_test::StopKernelService());
  }

  // (Re)starts the service with the test's files and these steps, and subscribes anew.
  void Start(const char* scanStepMs = "0", const char* fixUpStepMs = "0") {
    client_.reset();
    ASSERT_TRUE(kernel_test::StopKernelService());
    ASSERT_TRUE(kernel_test::StartKernelService({{"leakrepair.catalogue", Utf8(catalogue_)},
                                                 {"leakrepair.state", Utf8(state_)},
                                                 {"leakrepair.scan_step_ms", scanStepMs},
                                                 {"leakrepair.fixup_step_ms", fixUpStepMs}}));
    client_.reset(new ServiceClient);
    ASSERT_TRUE(client_->Subscribe());
  }

  std::vector<Received> Send(const vt::WChar* command, const std::string& payload) {
    return client_->Send(kLeakRepair, command, payload);
  }
  LeakRepair::OUTDATA_SCANLEAK Scan() {
    LeakRepair::OUTDATA_SCANLEAK result;
    EXPECT_TRUE(OneAnswer(Send(TEXT("Exam_Leak_Scan"), Exam()), "Exam_Leak_Scan", &result));
    return result;
  }
  LeakRepair::NOTIFYDATA_REPAIRLEAK FixUp() {
    LeakRepair::NOTIFYDATA_REPAIRLEAK result;
    EXPECT_TRUE(OneAnswer(Send(TEXT("Exam_Leak_FixUp"), Exam()), "Exam_Leak_FixUp", &result));
    return result;
  }
  // The stop's answer: bSuccess 1 when there was work of the sender's to stop.
  int32_t Stop(const vt::WChar* command) {
    LeakRepair::OUTDATA_HEADER answer;
    EXPECT_TRUE(OneAnswer(Send(command, Exam()), Utf8(command), &answer));
    EXPECT_EQ(answer.etype(), LeakRepair::LEAKREPAIRTYPE_EXAM);
    return answer.bsuccess();
  }
  bool WaitForPushed(const std::string& command, size_t count = 1) {
    return client_->WaitForPushes([&](const std::vector<Received>& pushes) { return CountOf(pushes, command) >= count; });
  }
  std::string State() {
    std::string text;
    testing_support::TempDir::ReadBytes(state_, &text);
    return text;
  }

  testing_support::TempDir temp_;
  vt::WString catalogue_;
  vt::WString state_;
  std::unique_ptr<ServiceClient> client_;
};

TEST_F(LeakRepairModule, ScanListsTheUpdatesNotInstalledWithProgress) {
  testing_support::TempDir::WriteBytes(state_, "<leakrepair-state><installed id=\"104\" date=\"2024-01-02\"/></leakrepair-state>");
  Start();
  const LeakRepair::OUTDATA_SCANLEAK result = Scan();
  EXPECT_EQ(result.header().bsuccess(), 1);
  EXPECT_EQ(result.header().etype(), LeakRepair::LEAKREPAIRTYPE_EXAM);
  EXPECT_EQ(result.dwhotfixcount(), 2u);
  ASSERT_EQ(IdsOf(result), (std::vector<uint32_t>{101, 103}));
  const auto& first = result.hotfixinfo(0);
  EXPECT_EQ(first.strname(), "KB101");
  EXPECT_EQ(first.strsecuritybulletinid(), "MS-101");
  EXPECT_EQ(first.strtitle(), "Update one");
  EXPECT_EQ(first.elevel(), LeakRepair::HOTFIXLEVEL_SERIOUS);
  EXPECT_EQ(first.dwfilesize(), 1000u);
  EXPECT_EQ(first.strpublishdate(), "2020-01-01");
  EXPECT_EQ(first.strdescription(), "First.");
  EXPECT_EQ(first.estate(), LeakRepair::HOTFIXSTATE_INSTALLABLE);
  EXPECT_EQ(result.hotfixinfo(1).elevel(), LeakRepair::HOTFIXLEVEL_IMPORTANT);

  // One notification per catalogue entry, bUpdate where one was found, then the result.
  ASSERT_TRUE(WaitForPushed("Exam_Leak_Scan_Result"));
  const auto notes = client_->PushesOf("Exam_Leak_Scan_Notify");
  ASSERT_EQ(notes.size(), 4u);
  const uint32_t expected[] = {1, 0, 1, 0};
  for (size_t i = 0; i < notes.size(); ++i) {
    LeakRepair::NOTIFYDATA_SCANLEAK note;
    ASSERT_TRUE(note.ParseFromString(notes[i].payload));
    EXPECT_EQ(note.bupdate(), expected[i]) << i;
    EXPECT_EQ(note.header().etype(), LeakRepair::LEAKREPAIRTYPE_EXAM);
    EXPECT_EQ(notes[i].source, "LeakRepair");
    EXPECT_EQ(notes[i].target, OwnUiName());
  }
  const auto pushed = client_->PushesOf("Exam_Leak_Scan_Result");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].payload, Serialized(result));
}

TEST_F(LeakRepairModule, FixUpInstallsExactlyWhatTheScanFoundAndKeepsIt) {
  Start();
  ASSERT_EQ(IdsOf(Scan()), (std::vector<uint32_t>{101, 103, 104}));
  const LeakRepair::NOTIFYDATA_REPAIRLEAK result = FixUp();
  EXPECT_EQ(result.bsuccess(), 1u);
  EXPECT_EQ(result.bstop(), 0u);
  ASSERT_TRUE(WaitForPushed("Exam_Leak_FixUp_Result"));
  const auto downloads = client_->PushesOf("Exam_Leak_FixUp_Download");
  const auto installs = client_->PushesOf("Exam_Leak_FixUp_Install");
  ASSERT_EQ(downloads.size(), 3u);
  ASSERT_EQ(installs.size(), 3u);
  const uint32_t ids[] = {101, 103, 104};
  for (size_t i = 0; i < 3; ++i) {
    LeakRepair::NOTIFYDATA_DOWNLOADHOTFIX download;
    LeakRepair::NOTIFYDATA_INSTALLHOTFIX install;
    ASSERT_TRUE(download.ParseFromString(downloads[i].payload));
    ASSERT_TRUE(install.ParseFromString(installs[i].payload));
    EXPECT_EQ(download.dwid(), ids[i]);
    EXPECT_EQ(download.npercent(), 100);
    EXPECT_EQ(download.bfirst(), i == 0 ? 1u : 0u);
    EXPECT_EQ(install.dwid(), ids[i]);
    EXPECT_EQ(install.bresult(), 1u);
    EXPECT_EQ(install.bcomplete(), 1u);
    EXPECT_EQ(install.bfirst(), i == 0 ? 1u : 0u);
  }
  const std::string state = State();
  for (const char* id : {"\"101\"", "\"103\"", "\"104\""}) EXPECT_NE(state.find(id), std::string::npos) << id;
  EXPECT_EQ(state.find("\"102\""), std::string::npos);  // came with the system: never touched

  // Nothing is left to find or install, also for a service started afresh.
  EXPECT_EQ(Scan().dwhotfixcount(), 0u);
  EXPECT_EQ(FixUp().bsuccess(), 1u);
  Start();
  EXPECT_EQ(Scan().dwhotfixcount(), 0u);
}

TEST_F(LeakRepairModule, AFixUpWithoutACompleteScanInstallsNothing) {
  Start();
  const size_t logged = ServiceLogCount("no complete scan before it");
  const LeakRepair::NOTIFYDATA_REPAIRLEAK result = FixUp();
  EXPECT_EQ(result.bsuccess(), 0u);
  EXPECT_EQ(result.bstop(), 0u);
  ASSERT_TRUE(WaitForPushed("Exam_Leak_FixUp_Result"));
  EXPECT_TRUE(client_->PushesOf("Exam_Leak_FixUp_Install").empty());
  EXPECT_EQ(ServiceLogCount("no complete scan before it"), logged + 1);
  EXPECT_FALSE(FileExists(state_));
}

// Each step of the work below lasts a minute, more than the test ever waits: a stopped result
// shows that the stop cut the step short.
TEST_F(LeakRepairModule, AStopEndsTheWorkAtOnceWithAResultThatSaysSo) {
  // A scan.
  Start(kLongStep, "0");
  ASSERT_TRUE(client_->Post(kLeakRepair, TEXT("Exam_Leak_Scan"), Exam()));
  EXPECT_EQ(Stop(TEXT("Exam_Leak_Scan_Stop")), 1);
  ASSERT_TRUE(WaitForPushed("Exam_Leak_Scan_Stopped"));
  LeakRepair::OUTDATA_SCANLEAK scan;
  ASSERT_TRUE(scan.ParseFromString(client_->PushesOf("Exam_Leak_Scan_Stopped")[0].payload));
  EXPECT_EQ(scan.header().bsuccess(), 0);
  EXPECT_TRUE(client_->PushesOf("Exam_Leak_Scan_Result").empty());
  // A stopped scan found nothing to install.
  EXPECT_EQ(FixUp().bsuccess(), 0u);

  // A fix-up, after a complete scan.
  Start("0", kLongStep);
  ASSERT_EQ(Scan().dwhotfixcount(), 3u);
  ASSERT_TRUE(client_->Post(kLeakRepair, TEXT("Exam_Leak_FixUp"), Exam()));
  EXPECT_EQ(Stop(TEXT("Exam_Leak_FixUp_Stop")), 1);
  ASSERT_TRUE(WaitForPushed("Exam_Leak_FixUp_Result"));
  LeakRepair::NOTIFYDATA_REPAIRLEAK fixUp;
  ASSERT_TRUE(fixUp.ParseFromString(client_->PushesOf("Exam_Leak_FixUp_Result")[0].payload));
  EXPECT_EQ(fixUp.bstop(), 1u);
  EXPECT_EQ(fixUp.bsuccess(), 0u);
  EXPECT_TRUE(client_->PushesOf("Exam_Leak_FixUp_Install").empty());
  EXPECT_FALSE(FileExists(state_));
  // The engine is free again.
  EXPECT_EQ(Stop(TEXT("Exam_Leak_FixUp_Stop")), 0);
}

TEST_F(LeakRepairModule, AStopWithNothingRunningSaysSo) {
  Start();
  const size_t logged = ServiceLogCount("no scan of its runs") + ServiceLogCount("no fix-up of its runs");
  EXPECT_EQ(Stop(TEXT("Exam_Leak_Scan_Stop")), 0);
  EXPECT_EQ(Stop(TEXT("Exam_Leak_FixUp_Stop")), 0);
  EXPECT_EQ(ServiceLogCount("no scan of its runs") + ServiceLogCount("no fix-up of its runs"), logged + 2);
}

TEST_F(LeakRepairModule, WorkAskedForWhileAScanRunsIsRefused) {
  Start(kLongStep, "0");
  ASSERT_TRUE(client_->Post(kLeakRepair, TEXT("Exam_Leak_Scan"), Exam()));
  const size_t logged = ServiceLogCount("runs already");
  const LeakRepair::OUTDATA_SCANLEAK second = Scan();
  EXPECT_EQ(second.header().bsuccess(), 0);
  EXPECT_EQ(FixUp().bsuccess(), 0u);
  EXPECT_EQ(ServiceLogCount("runs already"), logged + 2);
  // The first scan ran on, and is the one stopped.
  EXPECT_EQ(Stop(TEXT("Exam_Leak_Scan_Stop")), 1);
  ASSERT_TRUE(WaitForPushed("Exam_Leak_Scan_Stopped"));
  EXPECT_EQ(client_->PushesOf("Exam_Leak_Scan_Stopped").size(), 1u);
}

TEST_F(LeakRepairModule, AUiThatLeavesEndsItsWork) {
  Start(kLongStep, "0");
  const std::string ended = "LeakRepair: scan for " + OwnUiName() + " stopped";
  const size_t before = ServiceLogCount(ended);
  ASSERT_TRUE(client_->Post(kLeakRepair, TEXT("Exam_Leak_Scan"), Exam()));
  // Answered after the scan has started: a UI's messages are handled in order.
  EXPECT_EQ(Stop(TEXT("Exam_Leak_FixUp_Stop")), 0);
  client_.reset();
  EXPECT_TRUE(WaitForServiceLog(ended, before + 1));
  // The engine is free for the next UI.
  client_.reset(new ServiceClient);
  ASSERT_TRUE(client_->Subscribe());
  ASSERT_TRUE(client_->Post(kLeakRepair, TEXT("Exam_Leak_Scan"), Exam()));
  EXPECT_EQ(Stop(TEXT("Exam_Leak_Scan_Stop")), 1);
}

TEST_F(LeakRepairModule, TheUpdateAndPreDownloadSettingsAreKept) {
  testing_support::TempDir::WriteBytes(state_, "<leakrepair-state><installed id=\"101\" date=\"2024-01-02\"/></leakrepair-state>");
  Start();
  LeakRepair::OUTDATA_GETWINDOWSUPDATESTATE update;
  ASSERT_TRUE(OneAnswer(Send(TEXT("SetWindowsUpdateState"), WindowsUpdateState(1)), "SetWindowsUpdateState", &update));
  EXPECT_EQ(update.header().bsuccess(), 1);
  EXPECT_EQ(update.header().etype(), LeakRepair::LEAKREPAIRTYPE_UNKNOWN);
  EXPECT_EQ(update.bstart(), 1u);
  LeakRepair::OUTDATA_HEADER preDownload;
  ASSERT_TRUE(OneAnswer(Send(TEXT("SetPreDownload"), PreDownload(1, 5)), "SetPreDownload", &preDownload));
  EXPECT_EQ(preDownload.bsuccess(), 1);
  std::string state = State();
  EXPECT_NE(state.find("<windows-update start=\"1\""), std::string::npos) << state;
  EXPECT_NE(state.find("<predownload enable=\"1\" number=\"5\""), std::string::npos) << state;
  EXPECT_NE(state.find("<installed id=\"101\" date=\"2024-01-02\""), std::string::npos) << state;

  // Posted, as the library posts them (a UI's messages are handled in order: the answered one
  // comes after).
  ASSERT_TRUE(client_->Post(kLeakRepair, TEXT("SetWindowsUpdateState"), WindowsUpdateState(0)));
  ASSERT_TRUE(OneAnswer(Send(TEXT("SetPreDownload"), PreDownload(0, 4294967295u)), "SetPreDownload", &preDownload));
  state = State();
  EXPECT_NE(state.find("<windows-update start=\"0\""), std::string::npos) << state;
  EXPECT_NE(state.find("<predownload enable=\"0\" number=\"4294967295\""), std::string::npos) << state;
}

TEST_F(LeakRepairModule, PayloadsThatDoNotParseAreLoggedAndChangeNothing) {
  Start();
  const std::string garbage("\xFF\x01\x02", 3);
  struct Case {
    const vt::WChar* command;
    std::string payload;
  };
  const Case cases[] = {
      {TEXT("Exam_Leak_Scan"), ""},
      {TEXT("Exam_Leak_Scan"), garbage},
      {TEXT("Exam_Leak_Scan_Stop"), ""},
      {TEXT("Exam_Leak_FixUp"), garbage},
      {TEXT("Exam_Leak_FixUp_Stop"), garbage},
      {TEXT("SetWindowsUpdateState"), ""},
      {TEXT("SetWindowsUpdateState"), Exam()},  // a header where the request must hold one
      {TEXT("SetPreDownload"), garbage},
      {TEXT("SetPreDownload"), Exam()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.command) + " with " + std::to_string(c.payload.size()) + " bytes");
    const size_t logged = ServiceLogCount("has a payload that does not parse");
    EXPECT_TRUE(Send(c.command, c.payload).empty());  // ended unanswered
    EXPECT_EQ(ServiceLogCount("has a payload that does not parse"), logged + 1);
  }
  EXPECT_FALSE(FileExists(state_));
  // Nothing started: a stop finds nothing to stop, and nothing was pushed.
  EXPECT_EQ(Stop(TEXT("Exam_Leak_Scan_Stop")), 0);
  EXPECT_TRUE(client_->PushesOf("Exam_Leak_Scan_Result").empty());
}

TEST_F(LeakRepairModule, ACatalogueThatCannotBeReadFailsTheScan) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* logged;
  };
  const Case cases[] = {
      {"missing", nullptr, "does not exist"},
      {"not XML", "<updates><update id=\"1\">", "is not well-formed XML"},
      {"another root", "<patches/>", "its root element is not <updates>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content != nullptr) {
      testing_support::TempDir::WriteBytes(catalogue_, c.content);
    } else {
      DeleteFileW(catalogue_.c_str());
    }
    Start();
    const size_t logged = ServiceLogCount(c.logged);
    const LeakRepair::OUTDATA_SCANLEAK result = Scan();
    EXPECT_EQ(result.header().bsuccess(), 0);
    EXPECT_EQ(result.dwhotfixcount(), 0u);
    EXPECT_EQ(ServiceLogCount(c.logged), logged + 1);
    EXPECT_TRUE(WaitForPushed("Exam_Leak_Scan_Result"));
    EXPECT_EQ(FixUp().bsuccess(), 0u);  // nothing to install after a failed scan
  }
}

TEST_F(LeakRepairModule, CatalogueEntriesThatBreakTheRulesAreSkippedWithALogLine) {
  testing_support::TempDir::WriteBytes(catalogue_, R"(<updates>
    <update id="abc"/>
    <update id="0"/>
    <update id="4294967296"/>
    <update id="7" severity="urgent"/>
    <update id="8" size="-1"/>
    <update id="9" installed="yes"/>
    <patch id="10"/>
    <update id="11" title="good"/>
    <update id="11" title="again"/>
  </updates>)");
  Start();
  const size_t logged = ServiceLogCount("skipped");
  const LeakRepair::OUTDATA_SCANLEAK result = Scan();
  EXPECT_EQ(result.header().bsuccess(), 1);
  ASSERT_EQ(IdsOf(result), std::vector<uint32_t>{11});
  EXPECT_EQ(result.hotfixinfo(0).strtitle(), "good");
  EXPECT_EQ(ServiceLogCount("skipped"), logged + 8);
}

// A state that is not understood (or not XML) is set aside whole and the engine starts afresh. A
// date that is not plain text counts as not understood: written back, a malformed byte before the closing
// quote made a file the next read could not parse (and would have set aside then, with the
// updates installed since).
TEST_F(LeakRepairModule, ACorruptStateFileIsSetAsideNotLost) {
  const std::string corrupt[] = {
      "<leakrepair-state><installed id=\"x\"/></leakrepair-state>",
      "<leakrepair-state><installed id=\"101\" date=\xC7 /></leakrepair-state>",
      // Ending in a UTF-8 lead byte, whose sequence TinyXML steps over past the end of the text
      // (found by leak_state_fuzz as a read beyond the buffer).
      "<leakrepair-state>\n<installed id=\"101\" datenc=/>\n\xEF",
  };
  for (const std::string& state : corrupt) {
    SCOPED_TRACE(state);
    testing_support::TempDir::WriteBytes(state_, state);
    Start();
    EXPECT_EQ(Scan().dwhotfixcount(), 3u);  // read as empty
    std::string aside;
    ASSERT_TRUE(testing_support::TempDir::ReadBytes(state_ + TEXT(".corrupt"), &aside));
    EXPECT_EQ(aside, state);
    EXPECT_EQ(FixUp().bsuccess(), 1u);
    EXPECT_NE(State().find("\"103\""), std::string::npos);
    DeleteFileW((state_ + TEXT(".corrupt")).c_str());
  }
}

}  // namespace
