#include "settings/client_info.h"

#include "settings/install_paths.h"
#include "suite/log/log.h"
#include "suite/report/data_report.h"

using namespace win32;

namespace {
const WCHAR kUninstallKey[] =
    TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velto Tidewell 3.7.0.0");
const WCHAR kUnknownChannel[] = TEXT("Unknown-Channel");
}  // namespace

std::atomic<CClientInfo::RegOpenKeyFn> CClientInfo::s_pfnRegOpenKeyEx{&RegOpenKeyExW};

bool CClientInfo::GetInstallChannel(WCHAR* buffer, unsigned long capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  buffer[0] = 0;
  HKEY key = nullptr;
  // The view this 32-bit library is given: the suite's 32-bit installer writes the key there,
  // so naming the 64-bit view would miss it on 64-bit Windows.
  if (s_pfnRegOpenKeyEx.load()(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    WriteLog("CClientInfo::GetInstallChannel", __LINE__, 1, TEXT("Uninstall found"));
    // 512 bytes are read, so a channel of 255 units and its terminator fit; the unit beyond
    // them terminates a value that was stored without its terminator.
    WCHAR text[257] = {};
    DWORD type = REG_NONE;
    DWORD size = 512;
    if (RegQueryValueExW(key, TEXT("InstallChannel"), nullptr, &type, reinterpret_cast<BYTE*>(text),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
      vt::CopyTruncated(buffer, capacity, text);
    }
    RegCloseKey(key);
  }
  return buffer[0] != 0;
}

bool CClientInfo::GetProgramVersion(WCHAR* buffer, const WCHAR* file) {
  vt::WString version, time;
  if (buffer == nullptr || !ReadVersionInfo(version, time, file)) return false;
  vt::CopyTruncated(buffer, MAX_PATH, version);
  return true;
}

CTWLParam::CTWLParam(const WCHAR* version, const WCHAR* channel, const WCHAR* reportURL) {
  strProgramVersion = version != nullptr ? version : TEXT("");
  strInstallChannel = channel != nullptr ? channel : TEXT("");
  strReportURL = reportURL != nullptr ? reportURL : TEXT("");
  if (strProgramVersion.empty()) {
    WCHAR buffer[MAX_PATH] = {};
    CClientInfo::GetProgramVersion(buffer, nullptr);
    strProgramVersion = buffer;
  }
  if (strInstallChannel.empty()) {
    WCHAR buffer[MAX_PATH] = {};
    if (CClientInfo::GetInstallChannel(buffer, MAX_PATH)) strInstallChannel = buffer;
    if (strInstallChannel.empty()) strInstallChannel = kUnknownChannel;
  }
  if (strReportURL.empty()) {
    strReportURL = GetUrlIniString(TEXT("DataReport"), TEXT("ReportURL"), nullptr, nullptr, false);
  }
}

CReportStarter::CReportStarter() {
  CTWLParam param(nullptr, nullptr, nullptr);
  Start(0, &param);
}

CReportStarter::~CReportStarter() { Stop(); }

void EnsureReportStarted() {
  // A function-local static: constructed once per process (thread-safe), destroyed when the
  // library is unloaded.
  static CReportStarter starter;
}
