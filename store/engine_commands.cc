// The engine command set: one exported member per engine action, each a fixed mapping onto one
// posted kernel message (target module, command, payload). None waits for an answer.
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "protocol/leak_repair_records.h"
#include "store/store_mgr.h"
#include "suite/log/log.h"

using namespace win32;

namespace {

const WCHAR kCleanerEngine[] = TEXT("CleanerEngine");
const WCHAR kSysOptEngine[] = TEXT("SysOptEngine");
const WCHAR kSysRepair[] = TEXT("SysRepair");
const WCHAR kSystemInformation[] = TEXT("SystemInformation");
const WCHAR kLeakRepair[] = TEXT("LeakRepair");
const WCHAR kVtKernel[] = TEXT("VTKERNEL");

// The shell execution payload: two words (1, 1), then the program in 260 UTF-16 units and its
// parameters in 1024, each terminated.
constexpr size_t kShellFileUnits = 260;
constexpr size_t kShellParameterUnits = 1024;
constexpr size_t kShellPayloadBytes = 8 + 2 * (kShellFileUnits + kShellParameterUnits);
static_assert(kShellPayloadBytes == 2576, "the shell execution payload is 2576 bytes");

void PutWord(std::vector<BYTE>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<BYTE>((value >> (8 * i)) & 0xFF);
}

void PutText(std::vector<BYTE>& bytes, size_t offset, const vt::WString& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<uint16_t>(text[i]);
    bytes[offset + 2 * i] = static_cast<BYTE>(unit & 0xFF);
    bytes[offset + 2 * i + 1] = static_cast<BYTE>(unit >> 8);
  }
}

// Whether `text` fits a field of `units` whole: room for its terminator, and no 0 inside that
// would end it early on the other side.
bool FitsField(const vt::WString& text, size_t units) {
  return text.size() < units && text.find(vt::WChar(0)) == vt::WString::npos;
}

// Every command posts on the singleton, whichever object it was called on; no channel, no
// message (PostKrnMsg's result is not the caller's concern).
void Post(const WCHAR* target, const WCHAR* command, void* payload = nullptr, DWORD size = 0) {
  CVeltoStoreMgr* manager = CVeltoStoreMgr::GetInstance();
  if (manager != nullptr) manager->PostKrnMsg(target, command, payload, size, vt::WString());
}

void PostWords(const WCHAR* command, uint32_t first, uint32_t second) {
  std::vector<BYTE> payload(8, 0);
  PutWord(payload, 0, first);
  PutWord(payload, 4, second);
  Post(kVtKernel, command, payload.data(), static_cast<DWORD>(payload.size()));
}

// A leak-repair request goes as its record's saved bytes; the record's array is freed here.
void PostRecord(const WCHAR* command, INDATA_HEADER& record) {
  BYTE* data = nullptr;
  DWORD size = 0;
  record.Save(&data, &size);
  const std::unique_ptr<BYTE[]> saved(data);
  if (saved) Post(kLeakRepair, command, saved.get(), size);
}

void PostLeakExam(const WCHAR* command) {
  INDATA_HEADER record;
  record.eType = LeakRepair::LEAKREPAIRTYPE_EXAM;
  PostRecord(command, record);
}

// No exception leaves an exported member: a failure (memory, for one) is logged and the
// command is dropped, as when the channel is closed.
template <class Work>
void Guarded(const char* function, Work work) {
  try {
    work();
  } catch (const std::exception& e) {
    WriteLog(function, __LINE__, 8, TEXT("command not posted: %S"), e.what());
  } catch (...) {
    WriteLog(function, __LINE__, 8, TEXT("command not posted: unknown exception"));
  }
}

}  // namespace

void CVeltoStoreMgr::DoExamCleanScan() {
  Guarded("CVeltoStoreMgr::DoExamCleanScan", [] { Post(kCleanerEngine, TEXT("Exam_Clean_Scan")); });
}

void CVeltoStoreMgr::DoExamCleanScanStop() {
  Guarded("CVeltoStoreMgr::DoExamCleanScanStop", [] { Post(kCleanerEngine, TEXT("Exam_Clean_Scan_Stop")); });
}

void CVeltoStoreMgr::DoExamCleanFixUp() {
  Guarded("CVeltoStoreMgr::DoExamCleanFixUp", [] { Post(kCleanerEngine, TEXT("Exam_Clean_FixUp")); });
}

// The export's name has always spelled Fixup; the command the engine knows is FixUp.
void CVeltoStoreMgr::DoExamCleanFixupStop() {
  Guarded("CVeltoStoreMgr::DoExamCleanFixupStop", [] { Post(kCleanerEngine, TEXT("Exam_Clean_FixUp_Stop")); });
}

void CVeltoStoreMgr::DoMonitorJunkScan() {
  Guarded("CVeltoStoreMgr::DoMonitorJunkScan", [] { Post(kCleanerEngine, TEXT("CleanerMonitorScan")); });
}

void CVeltoStoreMgr::DoMonitorJunkClean() {
  Guarded("CVeltoStoreMgr::DoMonitorJunkClean", [] { Post(kCleanerEngine, TEXT("CleanerMonitorClean")); });
}

void CVeltoStoreMgr::DoExamOptScan() {
  Guarded("CVeltoStoreMgr::DoExamOptScan", [] { Post(kSysOptEngine, TEXT("Exam_Opt_Scan")); });
}

void CVeltoStoreMgr::DoExamOptScanStop() {
  Guarded("CVeltoStoreMgr::DoExamOptScanStop", [] { Post(kSysOptEngine, TEXT("Exam_Opt_Scan_Stop")); });
}

void CVeltoStoreMgr::DoExamOptFixUp() {
  Guarded("CVeltoStoreMgr::DoExamOptFixUp", [] { Post(kSysOptEngine, TEXT("Exam_Opt_FixUp")); });
}

// The optimisation fix-up also runs clean-up work in the cleaner engine: both are stopped,
// the optimiser first.
void CVeltoStoreMgr::DoExamOptFixUpStop() {
  Guarded("CVeltoStoreMgr::DoExamOptFixUpStop", [] {
    Post(kSysOptEngine, TEXT("Exam_Opt_FixUp_Stop"));
    Post(kCleanerEngine, TEXT("Exam_Opt_FixUp_Stop"));
  });
}

void CVeltoStoreMgr::DoGetBootTime() {
  Guarded("CVeltoStoreMgr::DoGetBootTime", [] { Post(kSysOptEngine, TEXT("GetBootTime")); });
}

void CVeltoStoreMgr::DoInitBootTime() {
  Guarded("CVeltoStoreMgr::DoInitBootTime", [] { Post(kSysOptEngine, TEXT("InitBootTime")); });
}

void CVeltoStoreMgr::DoExamSysRepairScan() {
  Guarded("CVeltoStoreMgr::DoExamSysRepairScan", [] { Post(kSysRepair, TEXT("ExamSysRepairScan")); });
}

void CVeltoStoreMgr::DoGetNetFlowInfo() {
  Guarded("CVeltoStoreMgr::DoGetNetFlowInfo", [] { Post(kSystemInformation, TEXT("SysFlowMonitor")); });
}

void CVeltoStoreMgr::DoGetDynamicSystemInfo() {
  Guarded("CVeltoStoreMgr::DoGetDynamicSystemInfo", [] { Post(kSystemInformation, TEXT("SysInfoDynamic")); });
}

void CVeltoStoreMgr::DoGetStaticSystemInfo() {
  Guarded("CVeltoStoreMgr::DoGetStaticSystemInfo", [] { Post(kSystemInformation, TEXT("SysInfoStatic")); });
}

void CVeltoStoreMgr::DoExamLeakScan() {
  Guarded("CVeltoStoreMgr::DoExamLeakScan", [] { PostLeakExam(TEXT("Exam_Leak_Scan")); });
}

void CVeltoStoreMgr::DoExamLeakScanStop() {
  Guarded("CVeltoStoreMgr::DoExamLeakScanStop", [] { PostLeakExam(TEXT("Exam_Leak_Scan_Stop")); });
}

void CVeltoStoreMgr::DoExamLeakFixUp() {
  Guarded("CVeltoStoreMgr::DoExamLeakFixUp", [] { PostLeakExam(TEXT("Exam_Leak_FixUp")); });
}

void CVeltoStoreMgr::DoExamLeakFixUpStop() {
  Guarded("CVeltoStoreMgr::DoExamLeakFixUpStop", [] { PostLeakExam(TEXT("Exam_Leak_FixUp_Stop")); });
}

void CVeltoStoreMgr::DoSetWindowUpdateStatus(int nState) {
  Guarded("CVeltoStoreMgr::DoSetWindowUpdateStatus", [nState] {
    INDATA_SETWINDOWSUPDATESTATE record;
    record.eType = LeakRepair::LEAKREPAIRTYPE_UNKNOWN;
    record.bStart = static_cast<DWORD>(nState);
    PostRecord(TEXT("SetWindowsUpdateState"), record);
  });
}

void CVeltoStoreMgr::SetPreDownload(int bEnable, DWORD dwNumber) {
  Guarded("CVeltoStoreMgr::SetPreDownload", [bEnable, dwNumber] {
    INDATA_SETPREDOWNLOAD record;
    record.eType = LeakRepair::LEAKREPAIRTYPE_UNKNOWN;
    record.bPreDownload = static_cast<DWORD>(bEnable);
    record.dwPreDownloadNumber = dwNumber;
    PostRecord(TEXT("SetPreDownload"), record);
  });
}

void CVeltoStoreMgr::DoShellExecute(vt::WString strFile, vt::WString strParameters) {
  Guarded("CVeltoStoreMgr::DoShellExecute", [&] {
    // Cut short, a path could name another program and parameters could mean something else:
    // what does not fit whole is not sent at all.
    if (!FitsField(strFile, kShellFileUnits) || !FitsField(strParameters, kShellParameterUnits)) {
      WriteLog("CVeltoStoreMgr::DoShellExecute", __LINE__, 4,
               TEXT("refused: the program (%u units) must be at most %u and the parameters (%u units) at most %u "
                    "characters, without a 0 character"),
               static_cast<unsigned>(strFile.size()), static_cast<unsigned>(kShellFileUnits - 1),
               static_cast<unsigned>(strParameters.size()), static_cast<unsigned>(kShellParameterUnits - 1));
      return;
    }
    std::vector<BYTE> payload(kShellPayloadBytes, 0);
    PutWord(payload, 0, 1);
    PutWord(payload, 4, 1);
    PutText(payload, 8, strFile);
    PutText(payload, 8 + 2 * kShellFileUnits, strParameters);
    Post(kVtKernel, TEXT("com_ui_shellexecute"), payload.data(), static_cast<DWORD>(payload.size()));
  });
}

void CVeltoStoreMgr::DoAutoRun(int nValue) {
  Guarded("CVeltoStoreMgr::DoAutoRun",
          [nValue] { PostWords(TEXT("com_ui_autorun"), 0, static_cast<uint32_t>(nValue)); });
}

void CVeltoStoreMgr::DoRestartWindow() {
  Guarded("CVeltoStoreMgr::DoRestartWindow", [] { PostWords(TEXT("com_ui_restartwindow"), 2, 1); });
}

void CVeltoStoreMgr::DoExitWindow() {
  Guarded("CVeltoStoreMgr::DoExitWindow", [] { PostWords(TEXT("com_ui_exitwindow"), 1, 1); });
}

int CVeltoStoreMgr::DoGetWindowUpdateStatus() {
  // 64-bit view, read access: the setting lives in the machine's native view also when this
  // library runs as a 32-bit process.
  constexpr REGSAM kReadNativeView = 0x20119;  // KEY_READ | KEY_WOW64_64KEY
  DWORD options = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update"),
                    0, kReadNativeView, &key) == ERROR_SUCCESS) {
    DWORD value = 0, type = 0, size = sizeof value;
    // Only a 32-bit number counts: another type is no setting of "off".
    if (RegQueryValueExW(key, TEXT("AUOptions"), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value) {
      options = value;
    }
    RegCloseKey(key);
  }
  return options == 1 ? 0 : 1;
}
