// The engine command set end to end: this process is a UI on the library and the kernel service
// runs as its own process. Each command's message is read back, byte for byte, from the
// service's journal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/kernel_link/kernel_ui.h"
#include "tests/support/log_capture.h"

using namespace win32;
using namespace kernel_test;
using testing_support::LogCapture;

namespace {

// Writes value as four little-endian bytes, lowest byte first: Word(300) is 2C 01 00 00. The
// fixed-size words of the expected kernel payloads are built from it.
std::string Word(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

// The shell execution payload as the kernel reads it, built here unit by unit.
std::string ShellBytes(const vt::WString& file, const vt::WString& parameters) {
  // Two leading words, both 1, come before the text fields. The file then takes exactly 260 UTF-16
  // units and the parameters exactly 1024, each unit low byte first.
  std::string bytes = Word(1) + Word(1);
  // A text shorter than its field is padded with zero units up to the field's length, so the
  // payload size never depends on the text.
  auto field = [&bytes](const vt::WString& text, size_t units) {
    for (size_t i = 0; i < units; ++i) {
      const auto unit = static_cast<uint16_t>(i < text.size() ? text[i] : 0);
      bytes.push_back(static_cast<char>(unit & 0xFF));
      bytes.push_back(static_cast<char>(unit >> 8));
    }
  };
  field(file, 260);
  field(parameters, 1024);
  return bytes;
}

// Programs that do not exist: the service's attempt to start them fails and starts nothing.
const vt::WString kLongProgram = TEXT("C:\\velto-no-such-folder\\") + vt::WString(259 - 24 - 4, 'p') + TEXT(".exe");
// 1023 units, one under the 1024-unit parameters field.
const vt::WString kLongParameters = vt::WString(1023, 'q');
// The two CJK characters check that non-ASCII text reaches the payload as its raw UTF-16 units.
const vt::WString kChineseProgram = TEXT("C:\\velto-no-such-folder\\\u7A0B\u5E8F.exe");

// One message the service's journal should hold: the module it was sent to, the command name and
// the exact payload bytes.
struct Expected {
  std::string target;
  std::string command;
  std::string payload;
};

// A manager call and the messages it must produce, in order. name labels failures through
// SCOPED_TRACE.
struct Command {
  const char* name;
  std::function<void(CVeltoStoreMgr*)> call;
  std::vector<Expected> messages;
};

const std::string kExam = "\x08\x02";  // INDATA_HEADER, eType LEAKREPAIRTYPE_EXAM

// Most commands post an empty payload, while DoExamOptFixUpStop posts to two modules. In
// SetPreDownload(1, 300), 300 shows up as AC 02: its low seven bits 0x2C with the top bit set give
// 0xAC, then 300 >> 7 = 2. DoAutoRun(-1) reaches the payload as the word 0xFFFFFFFF.
std::vector<Command> EveryCommand() {
  using M = CVeltoStoreMgr;
  const std::string none;
  return {
      {"DoExamCleanScan", [](M* m) { m->DoExamCleanScan(); }, {{"CleanerEngine", "Exam_Clean_Scan", none}}},
      {"DoExamCleanScanStop", [](M* m) { m->DoExamCleanScanStop(); }, {{"CleanerEngine", "Exam_Clean_Scan_Stop", none}}},
      {"DoExamCleanFixUp", [](M* m) { m->DoExamCleanFixUp(); }, {{"CleanerEngine", "Exam_Clean_FixUp", none}}},
      {"DoExamCleanFixupStop", [](M* m) { m->DoExamCleanFixupStop(); }, {{"CleanerEngine", "Exam_Clean_FixUp_Stop", none}}},
      {"DoMonitorJunkScan", [](M* m) { m->DoMonitorJunkScan(); }, {{"CleanerEngine", "CleanerMonitorScan", none}}},
      {"DoMonitorJunkClean", [](M* m) { m->DoMonitorJunkClean(); }, {{"CleanerEngine", "CleanerMonitorClean", none}}},
      {"DoExamOptScan", [](M* m) { m->DoExamOptScan(); }, {{"SysOptEngine", "Exam_Opt_Scan", none}}},
      {"DoExamOptScanStop", [](M* m) { m->DoExamOptScanStop(); }, {{"SysOptEngine", "Exam_Opt_Scan_Stop", none}}},
      {"DoExamOptFixUp", [](M* m) { m->DoExamOptFixUp(); }, {{"SysOptEngine", "Exam_Opt_FixUp", none}}},
      {"DoExamOptFixUpStop",
       [](M* m) { m->DoExamOptFixUpStop(); },
       {{"SysOptEngine", "Exam_Opt_FixUp_Stop", none}, {"CleanerEngine", "Exam_Opt_FixUp_Stop", none}}},
      {"DoGetBootTime", [](M* m) { m->DoGetBootTime(); }, {{"SysOptEngine", "GetBootTime", none}}},
      {"DoInitBootTime", [](M* m) { m->DoInitBootTime(); }, {{"SysOptEngine", "InitBootTime", none}}},
      {"DoExamSysRepairScan", [](M* m) { m->DoExamSysRepairScan(); }, {{"SysRepair", "ExamSysRepairScan", none}}},
      {"DoGetNetFlowInfo", [](M* m) { m->DoGetNetFlowInfo(); }, {{"SystemInformation", "SysFlowMonitor", none}}},
      {"DoGetDynamicSystemInfo", [](M* m) { m->DoGetDynamicSystemInfo(); }, {{"SystemInformation", "SysInfoDynamic", none}}},
      {"DoGetStaticSystemInfo", [](M* m) { m->DoGetStaticSystemInfo(); }, {{"SystemInformation", "SysInfoStatic", none}}},
      {"DoExamLeakScan", [](M* m) { m->DoExamLeakScan(); }, {{"LeakRepair", "Exam_Leak_Scan", kExam}}},
      {"DoExamLeakScanStop", [](M* m) { m->DoExamLeakScanStop(); }, {{"LeakRepair", "Exam_Leak_Scan_Stop", kExam}}},
      {"DoExamLeakFixUp", [](M* m) { m->DoExamLeakFixUp(); }, {{"LeakRepair", "Exam_Leak_FixUp", kExam}}},
      {"DoExamLeakFixUpStop", [](M* m) { m->DoExamLeakFixUpStop(); }, {{"LeakRepair", "Exam_Leak_FixUp_Stop", kExam}}},
      {"DoSetWindowUpdateStatus(1)",
       [](M* m) { m->DoSetWindowUpdateStatus(1); },
       {{"LeakRepair", "SetWindowsUpdateState", std::string("\x0A\x02\x08\x00\x10\x01", 6)}}},
      {"DoSetWindowUpdateStatus(0)",
       [](M* m) { m->DoSetWindowUpdateStatus(0); },
       {{"LeakRepair", "SetWindowsUpdateState", std::string("\x0A\x02\x08\x00\x10\x00", 6)}}},
      {"SetPreDownload(0, 0)",
       [](M* m) { m->SetPreDownload(0, 0); },
       {{"LeakRepair", "SetPreDownload", std::string("\x0A\x02\x08\x00\x10\x00\x18\x00", 8)}}},
      {"SetPreDownload(1, 300)",
       [](M* m) { m->SetPreDownload(1, 300); },
       {{"LeakRepair", "SetPreDownload", std::string("\x0A\x02\x08\x00\x10\x01\x18\xAC\x02", 9)}}},
      {"DoShellExecute at the fields' limits",
       [](M* m) { m->DoShellExecute(kLongProgram, kLongParameters); },
       {{"VTKERNEL", "com_ui_shellexecute", ShellBytes(kLongProgram, kLongParameters)}}},
      {"DoShellExecute with Chinese and empty parameters",
       [](M* m) { m->DoShellExecute(kChineseProgram, vt::WString()); },
       {{"VTKERNEL", "com_ui_shellexecute", ShellBytes(kChineseProgram, vt::WString())}}},
      // The entry switched on, then off again: the run leaves no start at log-in behind.
      {"DoAutoRun(1)", [](M* m) { m->DoAutoRun(1); }, {{"VTKERNEL", "com_ui_autorun", Word(0) + Word(1)}}},
      {"DoAutoRun(0)", [](M* m) { m->DoAutoRun(0); }, {{"VTKERNEL", "com_ui_autorun", Word(0) + Word(0)}}},
      {"DoAutoRun(-1)", [](M* m) { m->DoAutoRun(-1); }, {{"VTKERNEL", "com_ui_autorun", Word(0) + Word(0xFFFFFFFF)}}},
      {"DoAutoRun(0) again", [](M* m) { m->DoAutoRun(0); }, {{"VTKERNEL", "com_ui_autorun", Word(0) + Word(0)}}},
      {"DoRestartWindow", [](M* m) { m->DoRestartWindow(); }, {{"VTKERNEL", "com_ui_restartwindow", Word(2) + Word(1)}}},
      {"DoExitWindow", [](M* m) { m->DoExitWindow(); }, {{"VTKERNEL", "com_ui_exitwindow", Word(1) + Word(1)}}},
  };
}

// Adds to KernelUiTest a filter over the service journal, so that each check sees only the engine
// messages a command produced.
class EngineCommands : public KernelUiTest {
 protected:
  // The engine messages the service received from entry `first` on: what is not the test's own
  // traffic with the Diagnostics module, nor a subscription.
  std::vector<VeltoEngine::DiagJournalEntry> EngineMessagesFrom(uint64_t first) {
    // Journal order is kept, so found lines up index by index with a command's expected message
    // list.
    std::vector<VeltoEngine::DiagJournalEntry> found;
    for (const auto& entry : ui_->Journal(first)) {
      if (entry.request() == "KrnMsg" && entry.target() != "Diagnostics") found.push_back(entry);
    }
    return found;
  }
};

TEST_F(EngineCommands, EachCommandPostsExactlyItsMessages) {
  Connect();
  // These checks guard the table's edges: the long program must stay one unit under its field and
  // the parameters one under theirs, or the test stops probing the limits.
  ASSERT_EQ(kLongProgram.size(), 259u);
  ASSERT_EQ(kLongParameters.size(), 1023u);
  for (const Command& command : EveryCommand()) {
    SCOPED_TRACE(command.name);
    // The journal size taken before the call marks where this command's entries start, which keeps
    // earlier commands' messages out of the comparison.
    const uint64_t before = ui_->JournalSize();
    command.call(manager());
    const auto received = EngineMessagesFrom(before);
    // The counts must match first. ASSERT ends the test before the loop could index past the
    // shorter vector.
    ASSERT_EQ(received.size(), command.messages.size());
    for (size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].target(), command.messages[i].target);
      EXPECT_EQ(received[i].command(), command.messages[i].command);
      EXPECT_EQ(received[i].payload(), command.messages[i].payload);
      // Every message must name this UI as its source.
      EXPECT_EQ(received[i].source(), OwnUiName());
      EXPECT_EQ(received[i].type(), 0x101);  // posted: nothing waits for an answer
    }
  }
}

// With the kernel handle closed, every command in the table is still called, and none of them may
// reach the service.
TEST_F(EngineCommands, WithTheChannelClosedNothingIsSent) {
  Connect();
  // before is read while still connected, so the journal entries checked afterwards cover every
  // call made with the channel closed.
  const uint64_t before = ui_->JournalSize();
  manager()->CloseKernelHandle();
  for (const Command& command : EveryCommand()) command.call(manager());
  Link();  // again, to read the journal
  EXPECT_TRUE(EngineMessagesFrom(before).empty());
}

// Each case either fills a field completely, leaving no room for the terminating zero unit, or
// holds an embedded 0. Each must be refused before anything is posted, with exactly one log line.
TEST_F(EngineCommands, ShellArgumentsLongerThanTheirFieldsAreRefusedWithALogLine) {
  Connect();
  struct Case {
    const char* name;
    vt::WString file;
    vt::WString parameters;
  };
  // Built by concatenation because a WString made from a wide literal would stop at the 0.
  const vt::WString withZero = vt::WString(TEXT("C:\\a.exe")) + vt::WChar(0) + TEXT("b.exe");
  const Case cases[] = {
      {"program of 260 characters", vt::WString(260, 'p'), TEXT("")},
      {"parameters of 1024 characters", TEXT("C:\\a.exe"), vt::WString(1024, 'q')},
      {"both too long", vt::WString(300, 'p'), vt::WString(2000, 'q')},
      {"a 0 inside the program", withZero, TEXT("")},
      {"a 0 inside the parameters", TEXT("C:\\a.exe"), vt::WString(TEXT("-x")) + vt::WChar(0) + TEXT("-y")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A LogCapture is made per case, so only this call's lines are counted.
    LogCapture log;
    const uint64_t before = ui_->JournalSize();
    manager()->DoShellExecute(c.file, c.parameters);
    EXPECT_TRUE(EngineMessagesFrom(before).empty());
    size_t refusals = 0;
    for (const auto& line : log.Lines()) {
      if (line.function == "CVeltoStoreMgr::DoShellExecute") {
        ++refusals;
        EXPECT_EQ(line.level, 4);
        EXPECT_EQ(line.text.compare(0, 9, "refused: "), 0) << line.text;
      }
    }
    // Exactly one refusal line must be logged per case, so a case refused without a line fails,
    // and so does one logged twice.
    EXPECT_EQ(refusals, 1u);
  }
}

// ---- the automatic-update setting, read from the registry -------------------------------------

const WCHAR kAutoUpdateKey[] = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update");
const WCHAR kWindowsUpdateKey[] = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate");
// KEY_WOW64_64KEY selects the 64-bit registry view in both masks, so a 32-bit build still sees the
// same keys.
constexpr REGSAM kWrite = KEY_WRITE | KEY_WOW64_64KEY;
constexpr REGSAM kRead = KEY_READ | KEY_WOW64_64KEY;

// True when the key opens for reading. The handle is closed at once.
bool KeyExists(const WCHAR* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, kRead, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Writes the machine's own setting (under Wine, the prefix's registry; on posix, the emulation's
// store), and puts back what was there before.
class WindowUpdateStatus : public ::testing::Test {
 protected:
  // Records which of the two keys existed and, if AUOptions was there, its type and up to 64 bytes
  // of data, so TearDown can put the registry back.
  void SetUp() override {
    hadWindowsUpdate_ = KeyExists(kWindowsUpdateKey);
    hadAutoUpdate_ = KeyExists(kAutoUpdateKey);
    HKEY key = nullptr;
    if (hadAutoUpdate_ && RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAutoUpdateKey, 0, kRead, &key) == ERROR_SUCCESS) {
      // size goes in as the buffer's size and comes back as the value's actual length, which Write
      // later uses to restore it.
      DWORD size = sizeof saved_;
      hadValue_ = RegQueryValueExW(key, TEXT("AUOptions"), nullptr, &savedType_, saved_, &size) == ERROR_SUCCESS;
      savedSize_ = size;
      RegCloseKey(key);
    }
  }
  // Releases the manager singleton first. It then restores AUOptions or removes it, and deletes
  // only the keys SetUp found missing, inner key before parent, since RegDeleteKeyW does not
  // remove a key that has subkeys.
  void TearDown() override {
    CVeltoStoreMgr::DestroyInstance();
    if (hadValue_) {
      Write(savedType_, saved_, savedSize_);
    } else {
      RemoveValue();
    }
    if (!hadAutoUpdate_) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAutoUpdateKey);
    if (!hadWindowsUpdate_) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kWindowsUpdateKey);
    EXPECT_EQ(KeyExists(kAutoUpdateKey), hadAutoUpdate_);
  }

  // Creates the Auto Update key if it is absent and writes AUOptions with the given type and raw
  // bytes. A failed call stops the test through ASSERT.
  void Write(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAutoUpdateKey, 0, nullptr, 0, kWrite, nullptr, &key, nullptr), 0);
    ASSERT_EQ(RegSetValueExW(key, TEXT("AUOptions"), 0, type, static_cast<const BYTE*>(data), size), 0);
    RegCloseKey(key);
  }
  void WriteNumber(DWORD value) { Write(REG_DWORD, &value, sizeof value); }
  // A missing key means there is nothing to remove, so failing to open it is not treated as an
  // error.
  void RemoveValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAutoUpdateKey, 0, kWrite, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, TEXT("AUOptions"));
    RegCloseKey(key);
  }

  // What SetUp found. TearDown uses it to choose between restoring and deleting.
  bool hadWindowsUpdate_ = false, hadAutoUpdate_ = false, hadValue_ = false;
  BYTE saved_[64] = {};
  DWORD savedType_ = 0, savedSize_ = 0;
};

// DoGetWindowUpdateStatus returns 0 only for a REG_DWORD AUOptions of 1. Any other number,
// including 0 and 5, gives 1.
TEST_F(WindowUpdateStatus, OnlyAnAUOptionsOfOneMeansOff) {
  CVeltoStoreMgr* manager = CVeltoStoreMgr::GetInstance();
  ASSERT_NE(manager, nullptr);
  for (DWORD value : {1u, 2u, 3u, 4u, 0u, 5u}) {
    SCOPED_TRACE(value);
    WriteNumber(value);
    EXPECT_EQ(manager->DoGetWindowUpdateStatus(), value == 1 ? 0 : 1);
  }
  // A 1 of another type is no setting of "off".
  const WCHAR text[] = TEXT("1");
  // sizeof text includes the terminating 0, so the REG_SZ data is written with its terminator.
  Write(REG_SZ, text, sizeof text);
  EXPECT_EQ(manager->DoGetWindowUpdateStatus(), 1);
  // Eight bytes whose first four read as 1 must still give 1, so the value's type decides, not
  // just its leading bytes.
  const unsigned char eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  Write(REG_BINARY, eight, sizeof eight);
  EXPECT_EQ(manager->DoGetWindowUpdateStatus(), 1);
  RemoveValue();
  EXPECT_EQ(manager->DoGetWindowUpdateStatus(), 1);
  // The key is deleted only when the test created it. A missing key must then also read as 1.
  if (!hadAutoUpdate_) {
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAutoUpdateKey), 0);
    EXPECT_EQ(manager->DoGetWindowUpdateStatus(), 1);
  }
}

}  // namespace
