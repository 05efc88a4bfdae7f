// The engines through the real service: this process is a UI on the library, the kernel service
// runs as its own process (started by EnableVtKernel) with its places pointed at fixtures
// through the environment (VELTO_<KEY> for each setting), and what the engines push reaches a
// listener of this UI.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "protocol/EngineMessages.pb.h"
#include "tests/engines/target_fixtures.h"
#include "tests/kernel_link/kernel_ui.h"

using namespace win32;
using namespace kernel_test;
using engine_test::FixtureEntry;
using engine_test::StartupFixture;

namespace {

// "sysopt.autostart" -> "VELTO_SYSOPT_AUTOSTART", as the service reads its settings.
std::string VariableOf(const std::string& key) {
  std::string variable = "VELTO_";
  // Each '.' becomes '_' and every other character is upper-cased. The cast through unsigned char
  // keeps toupper defined for bytes above 127.
  for (char c : key) variable.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return variable;
}

// Every test starts and ends with the kernel service stopped, so a freshly started service reads
// the environment that Connect sets.
class Engines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StopKernelService()); }
  void TearDown() override {
    // The listener is released before the UI it was built on, and only then is the service
    // stopped.
    listener_.reset();
    ui_.reset();
    EXPECT_TRUE(StopKernelService());
  }

  // Starts the service with `settings` and connects as a UI does.
  void Connect(const std::map<std::string, std::string>& settings) {
    // The variables are set before StartService, so the service started below sees them.
    for (const auto& setting : settings) engine_test::SetEnvironment(VariableOf(setting.first), setting.second);
    ui_.reset(new TestUi);
    listener_.reset(new Recorder(ui_.get(), TEXT("EngineListener")));
    ASSERT_TRUE(ui_->StartService());
    ASSERT_EQ(ui_->Manager()->InitKrnIPCClient(), 1);
    // Pumps the UI's messages until exactly one WM_KRN_CONNECTED has arrived.
    ASSERT_TRUE(ui_->PumpUntil([&] { return ui_->Count(WM_KRN_CONNECTED) == 1; }));
    // Asks the Diagnostics module to wait on WaitSubscribed for at most kWaitMs. Connect fails if
    // that send does not succeed.
    VeltoEngine::DiagHold limit;
    limit.set_milliseconds(kWaitMs);
    ASSERT_TRUE(ui_->SendDiagnostics(TEXT("WaitSubscribed"), limit.SerializeAsString()));
  }

  // A sent message to an engine; its last answer, parsed.
  template <class Proto>
  Proto Send(const vt::WChar* module, const vt::WChar* command, const std::string& payload = std::string()) {
    // A failed send or an unparsable answer is recorded as a failure, but the default message is
    // still returned. A null answer payload becomes an empty body, which parses as the message's
    // default values.
    CMsg answer;
    // The payload is copied into a local string, and an empty one is sent as a null pointer with
    // length 0.
    std::string bytes = payload;
    EXPECT_EQ(ui_->Manager()->SendKrnMsg(module, command, bytes.empty() ? nullptr : &bytes[0],
                                         static_cast<unsigned long>(bytes.size()), answer),
              1)
        << Utf8(command);
    Proto parsed;
    const std::string body = answer.GetPayload() != nullptr
                                 ? std::string(reinterpret_cast<const char*>(answer.GetPayload()), answer.GetPayloadSize())
                                 : std::string();
    EXPECT_TRUE(parsed.ParseFromString(body)) << Utf8(command);
    return parsed;
  }

  // Pumps until the listener heard `count` pushes of `command`; the last one.
  std::string WaitHeard(const std::string& command, size_t count = 1) {
    // Each pump round recounts all heard messages and keeps the payload of the latest match. Every
    // match must have been addressed to this UI.
    std::string payload;
    EXPECT_TRUE(ui_->PumpUntil([&] {
      size_t n = 0;
      for (const Heard& heard : ui_->HeardMessages()) {
        if (heard.command != command) continue;
        ++n;
        payload = heard.payload;
        EXPECT_EQ(heard.target, OwnUiName());
      }
      return n >= count;
    })) << command;
    return payload;
  }

  std::unique_ptr<TestUi> ui_;
  std::unique_ptr<Recorder> listener_;
};

TEST_F(Engines, SystemInformationAnswersAndPushesTheMachinesFigures) {
  Connect({});
  const auto facts = Send<VeltoEngine::InfoStatic>(TEXT("SystemInformation"), TEXT("SysInfoStatic"));
  EXPECT_EQ(facts.machine_name(), engine_test::MachineNameOfOs());
  EXPECT_EQ(facts.logical_cores(), engine_test::LogicalCoresOfOs());
  VeltoEngine::InfoStatic pushed;
  ASSERT_TRUE(pushed.ParseFromString(WaitHeard("SysInfoStatic")));
  EXPECT_EQ(pushed.machine_name(), facts.machine_name());
  // Every push heard so far must come from SystemInformation.
  for (const Heard& heard : ui_->HeardMessages()) EXPECT_EQ(heard.source, "SystemInformation");

  // Posted, as the UI's commands are: only the push comes back.
  ASSERT_EQ(ui_->Manager()->PostKrnMsg(TEXT("SystemInformation"), TEXT("SysInfoDynamic"), nullptr, 0, vt::WString()), 1);
  VeltoEngine::InfoDynamic dynamic;
  ASSERT_TRUE(dynamic.ParseFromString(WaitHeard("SysInfoDynamic")));
  EXPECT_LE(dynamic.memory_used_bytes(), dynamic.memory_total_bytes());
  EXPECT_EQ(dynamic.memory_total_bytes(), facts.memory_total_bytes());
  ASSERT_EQ(ui_->Manager()->PostKrnMsg(TEXT("SystemInformation"), TEXT("SysFlowMonitor"), nullptr, 0, vt::WString()), 1);
  VeltoEngine::InfoNetFlow flow;
  ASSERT_TRUE(flow.ParseFromString(WaitHeard("SysFlowMonitor")));
  EXPECT_GT(flow.interfaces_size(), 0);
}

TEST_F(Engines, StartupEntriesScannedFixedAndRestoredThroughTheService) {
  StartupFixture fixture;
  // The entries added with true are the ones the scan must report as broken. Both lists feed the
  // expected counts below.
  const auto working = fixture.AddEach("present", false);
  const auto broken = fixture.AddEach("vanished", true);
  Connect(fixture.Settings());

  ASSERT_EQ(ui_->Manager()->PostKrnMsg(TEXT("SysOptEngine"), TEXT("Exam_Opt_Scan"), nullptr, 0, vt::WString()), 1);
  VeltoEngine::OptScanResult scan;
  ASSERT_TRUE(scan.ParseFromString(WaitHeard("Exam_Opt_Scan_Result")));
  EXPECT_EQ(scan.outcome(), VeltoEngine::OUTCOME_DONE);
  std::set<std::string> brokenIds, expected;
  for (const auto& entry : scan.entries()) {
    if (entry.broken()) brokenIds.insert(entry.id());
  }
  for (const FixtureEntry& entry : broken) expected.insert(entry.id);
  EXPECT_EQ(brokenIds, expected);
  // The scan lists every entry, working or broken.
  EXPECT_EQ(scan.entries_size(), static_cast<int>(working.size() + broken.size()));

  // Fix-up moves exactly the broken entries and restore brings each one back, so the second scan
  // finds the same broken count again.
  const auto fixed = Send<VeltoEngine::OptFixUpResult>(TEXT("SysOptEngine"), TEXT("Exam_Opt_FixUp"));
  EXPECT_EQ(fixed.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(fixed.moved_size(), static_cast<int>(broken.size()));
  WaitHeard("Exam_Opt_FixUp_Result");
  const auto restored = Send<VeltoEngine::OptRestoreResult>(TEXT("SysOptEngine"), TEXT("Exam_Opt_Restore"));
  EXPECT_EQ(restored.restored_size(), static_cast<int>(broken.size()));
  const auto again = Send<VeltoEngine::OptScanResult>(TEXT("SysOptEngine"), TEXT("Exam_Opt_Scan"));
  EXPECT_EQ(again.broken(), broken.size());

  // Nothing to stop: answered so.
  const auto stop = Send<VeltoEngine::OptStopAnswer>(TEXT("SysOptEngine"), TEXT("Exam_Opt_FixUp_Stop"));
  EXPECT_FALSE(stop.was_running());
  const auto boot = Send<VeltoEngine::OptBootTime>(TEXT("SysOptEngine"), TEXT("GetBootTime"));
  // The boot time answer must report an uptime above zero.
  EXPECT_GT(boot.uptime_seconds(), 0u);
}

TEST_F(Engines, BrokenShortcutsFoundThroughTheService) {
  engine_test::ShortcutFixture fixture;
  fixture.AddShortcut("desktop/Works", false);
  const std::string gone = fixture.AddShortcut("desktop/Gone", true);
  // Only the fixture's desktop folder is scanned. Its two shortcuts give checked = 2 and one
  // broken entry, reported by the path of the shortcut marked missing.
  Connect({{"sysrepair.places", fixture.Tree().Path("desktop")}});
  ASSERT_EQ(ui_->Manager()->PostKrnMsg(TEXT("SysRepair"), TEXT("ExamSysRepairScan"), nullptr, 0, vt::WString()), 1);
  VeltoEngine::RepairScanResult result;
  ASSERT_TRUE(result.ParseFromString(WaitHeard("ExamSysRepairScan_Result")));
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(result.checked(), 2u);
  ASSERT_EQ(result.broken_size(), 1);
  EXPECT_EQ(result.broken(0).path(), gone);
}

}  // namespace
