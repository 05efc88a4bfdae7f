#include "settings/vt_config.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "settings/install_paths.h"
#include "suite/log/log.h"

using namespace win32;

const vt::WString VtConfig::strDefaultTool[6] = {
    TEXT("ButtonX.Sweepkit"),  TEXT("ButtonX.Liftpad"),  TEXT("ButtonX.Gatewarden"),
    TEXT("ButtonX.Feedmender"), TEXT("ButtonX.Netmender"), TEXT("ButtonX.Pacegauge")};

namespace {

const WCHAR kVtConfig[] = TEXT("vtconfig");
const WCHAR kNetwork[] = TEXT("network");
const WCHAR kSetting[] = TEXT("setting");
const WCHAR kHomeTool[] = TEXT("Home_Tool");
const WCHAR kUseFlag[] = TEXT("Use_Flag");
const WCHAR kProxyAuthPassword[] = TEXT("ProxyAuthPassword");
// The proxy strings are read into this many units, terminator included.
const DWORD kProxyTextUnits = 1024;

// The password key: 32 units below 0x20. XOR with a unit below 0x20 changes only the five
// low bits, so a printable password stays printable when scrambled and never turns into 0, a
// carriage return or a line feed, which an INI value cannot hold. A control character can, and
// such a password is refused (StorePassword).
const WCHAR kPasswordKey[32] = {0x13, 0x07, 0x1C, 0x02, 0x0B, 0x19, 0x05, 0x11,
                                0x0E, 0x1A, 0x03, 0x16, 0x09, 0x1F, 0x04, 0x12,
                                0x0C, 0x18, 0x01, 0x15, 0x0F, 0x1D, 0x06, 0x10,
                                0x0A, 0x1B, 0x08, 0x14, 0x0D, 0x1E, 0x17, 0x03};

vt::WString ToolKey(int slot) { return TEXT("Tool") + vt::Decimal(slot); }

vt::WString ReadString(const WCHAR* section, const WCHAR* key, const vt::WString& def, DWORD units,
                       const vt::WString& file) {
  return ReadProfileString(section, key, def.c_str(), units, file.c_str());
}

void ReadInt(const WCHAR* section, const WCHAR* key, int& field, const vt::WString& file) {
  field = static_cast<int>(GetPrivateProfileIntW(section, key, field, file.c_str()));
}

void WriteString(const WCHAR* section, const WCHAR* key, const vt::WString& value, const vt::WString& file) {
  WritePrivateProfileStringW(section, key, value.c_str(), file.c_str());
}

void WriteInt(const WCHAR* section, const WCHAR* key, long long value, const vt::WString& file) {
  WriteString(section, key, vt::Decimal(value), file);
}

// Units that reading may take off the ends of a value: blanks and other control characters
// (Windows trims a Ctrl-Z as well), quotes, and anything beyond ASCII, where the Unicode
// spaces are.
bool MayBeTrimmed(WCHAR c) { return c <= u' ' || c == u'"' || c == u'\'' || c >= 0x7F; }

// The text to store for a scrambled password. The profile functions trim blanks around a value
// and take off one pair of surrounding quotes when reading; a value whose ends reading might
// change is therefore stored inside double quotes, which reading takes off again.
vt::WString StoredPassword(const vt::WString& scrambled) {
  if (scrambled.empty()) return scrambled;
  const bool needs_quotes = MayBeTrimmed(scrambled.front()) || MayBeTrimmed(scrambled.back());
  return needs_quotes ? TEXT("\"") + scrambled + TEXT("\"") : scrambled;
}

// An INI value cannot hold a 0 (it ends the value) or a line break (it ends the line, and what
// follows would read as lines of its own). The key's units lie below 0x20, so only a password
// with control characters scrambles to one.
bool FitsInALine(const vt::WString& scrambled) {
  for (WCHAR c : scrambled) {
    if (c == 0 || c == u'\r' || c == u'\n') return false;
  }
  return true;
}

// Writes the scrambled password unless it would not come back as it is, in which case the
// stored one stays. Returns false when the password was refused.
bool StorePassword(const vt::WString& scrambled, const vt::WString& file) {
  if (!FitsInALine(scrambled)) return false;
  auto read = [&] { return ReadString(kNetwork, kProxyAuthPassword, vt::WString(), kProxyTextUnits, file); };
  const vt::WString old = read();
  WriteString(kNetwork, kProxyAuthPassword, StoredPassword(scrambled), file);
  const vt::WString stored = read();
  // The old text back means the write did not happen: a failed write is not reported.
  if (stored == scrambled || stored == old) return true;
  // The file could not hold it (an ANSI file keeps only the characters of its code page) or it
  // is longer than a load reads: the old one goes back (a missing one as empty, which loads
  // the same).
  WriteString(kNetwork, kProxyAuthPassword, StoredPassword(old), file);
  return false;
}

// Exported members end here: an exception (in practice std::bad_alloc) is logged and the member
// returns its failure value, as the host expects of a plain C++ DLL interface.
void LogFailure(const char* function, int line, const std::exception& e) {
  WriteLog(function, line, 4, TEXT("%S: %S, the call is abandoned"), function, e.what());
}

}  // namespace

VtConfig::VtConfig()
    : bShowSelectLanguage(1), bPatchFilter(1), bNotice(0), bUpdate(1), bAutoRun(1),
      bCheckAutoRun(1), bHelpUs(1), nRunFreq(2), nLanguage(0), nBootTimeHelper(0), bUSBSafe(1),
      bUSBShowPopup(1), bUSBDeskband(1), nAutoCleanSize(500), nAutoCleanTime(3600),
      bAutoCleanNoticeOnce(1), DoNotDisturb(1), CreateLog(1), LogLevel(12), versionStyle(0),
      bPreDownload(1), PreDownloadNumber(20), bFirstUse(1), bShowPCSlowTip(1), IEHomePage(0),
      HomeAutoScan(0), nPopMsgQueryTime(18), nPopMsgQueryCircleTime(14400), nAutoUpdate(0),
      enableproxy(0), nToolCount(0), Guide(0), ClickTidewellNow(0), ClickGatewarden(0),
      ShowToolMoved(1), bShowTidewellNow(1) {
  strConfigPath = BuildConfigPath();
}

VtConfig::~VtConfig() = default;
VtConfig::VtConfig(const VtConfig& other) = default;
VtConfig& VtConfig::operator=(const VtConfig& other) = default;

vt::WString VtConfig::GetConfigPath() { return BuildConfigPath(); }

void VtConfig::ScramblePassword(vt::WString& password) {
  for (size_t i = 0; i < password.size(); ++i) {
    password[i] = static_cast<WCHAR>(password[i] ^ kPasswordKey[i % 32]);
  }
}

void VtConfig::LoadConfig() try {
  strConfigPath = GetConfigPath();
  const vt::WString& file = strConfigPath;

  ReadInt(kVtConfig, TEXT("bShowSelectLanguage"), bShowSelectLanguage, file);
  ReadInt(kVtConfig, TEXT("bNotice"), bNotice, file);
  ReadInt(kVtConfig, TEXT("bPatchFilter"), bPatchFilter, file);
  ReadInt(kVtConfig, TEXT("bUpdate"), bUpdate, file);
  ReadInt(kVtConfig, TEXT("bAutoRun"), bAutoRun, file);
  ReadInt(kVtConfig, TEXT("bCheckAutoRun"), bCheckAutoRun, file);
  ReadInt(kVtConfig, TEXT("bHelpUs"), bHelpUs, file);
  ReadInt(kVtConfig, TEXT("bUSBSafe"), bUSBSafe, file);
  ReadInt(kVtConfig, TEXT("bUSBShowPopup"), bUSBShowPopup, file);
  ReadInt(kVtConfig, TEXT("bUSBDeskband"), bUSBDeskband, file);
  ReadInt(kVtConfig, TEXT("nAutoCleanSize"), nAutoCleanSize, file);
  ReadInt(kVtConfig, TEXT("nAutoCleanTime"), nAutoCleanTime, file);
  ReadInt(kVtConfig, TEXT("bAutoCleanNoticeOnce"), bAutoCleanNoticeOnce, file);
  ReadInt(kVtConfig, TEXT("nRunFreq"), nRunFreq, file);
  ReadInt(kVtConfig, TEXT("nLanguage"), nLanguage, file);
  ReadInt(kVtConfig, TEXT("nBootTimeHelper"), nBootTimeHelper, file);
  ReadInt(kVtConfig, TEXT("DoNotDisturb"), DoNotDisturb, file);
  ReadInt(kVtConfig, TEXT("versionStyle"), versionStyle, file);
  ReadInt(kVtConfig, TEXT("bPreDownload"), bPreDownload, file);
  ReadInt(kVtConfig, TEXT("PreDownloadNumber"), PreDownloadNumber, file);
  ReadInt(kVtConfig, TEXT("bFirstUse"), bFirstUse, file);
  ReadInt(kVtConfig, TEXT("bShowPCSlowTip"), bShowPCSlowTip, file);
  ReadInt(kVtConfig, TEXT("nPopMsgQueryTime"), nPopMsgQueryTime, file);
  ReadInt(kVtConfig, TEXT("nPopMsgQueryCircleTime"), nPopMsgQueryCircleTime, file);
  ReadInt(kVtConfig, TEXT("nAutoUpdate"), nAutoUpdate, file);
  ReadInt(kVtConfig, TEXT("IEHomePage"), IEHomePage, file);
  ReadInt(kVtConfig, TEXT("HomeAutoScan"), HomeAutoScan, file);

  ReadInt(kNetwork, TEXT("enableproxy"), enableproxy, file);
  if (enableproxy < 0 || enableproxy > 2) enableproxy = 0;
  if (enableproxy == 2) {
    ProxyHost = ReadString(kNetwork, TEXT("ProxyHost"), vt::WString(), kProxyTextUnits, file);
    ProxyPort = ReadString(kNetwork, TEXT("ProxyPort"), vt::WString(), kProxyTextUnits, file);
  }
  if (enableproxy == 1 || enableproxy == 2) {
    ProxyAuthName = ReadString(kNetwork, TEXT("ProxyAuthName"), vt::WString(), kProxyTextUnits, file);
    ProxyAuthPassword = ReadString(kNetwork, kProxyAuthPassword, vt::WString(), kProxyTextUnits, file);
    ScramblePassword(ProxyAuthPassword);
  }

  ReadInt(kSetting, TEXT("CreateLog"), CreateLog, file);
  ReadInt(kSetting, TEXT("LogLevel"), LogLevel, file);

  for (int slot = 1; slot <= 6; ++slot) {
    strTool[slot - 1] = ReadString(kHomeTool, ToolKey(slot).c_str(), strDefaultTool[slot - 1], 511, file);
  }
  nToolCount = 6;
  Guide = static_cast<int>(GetPrivateProfileIntW(kHomeTool, TEXT("Guide"), 0, file.c_str()));

  ReadInt(kVtConfig, TEXT("bShowTidewellNow"), bShowTidewellNow, file);
  ReadInt(kUseFlag, TEXT("ClickTidewellNow"), ClickTidewellNow, file);
  ReadInt(kUseFlag, TEXT("ClickGatewarden"), ClickGatewarden, file);
  ReadInt(kUseFlag, TEXT("ShowToolMoved"), ShowToolMoved, file);

  UpdateConfig();
} catch (const std::exception& e) {
  // The fields read so far hold the file's values, the others their earlier ones: as if the
  // rest of the keys were missing from the file.
  LogFailure("VtConfig::LoadConfig", __LINE__, e);
}

void VtConfig::SaveConfig() try {
  const vt::WString& file = strConfigPath;
  WriteInt(kVtConfig, TEXT("bNotice"), bNotice, file);
  WriteInt(kVtConfig, TEXT("bPatchFilter"), bPatchFilter, file);
  WriteInt(kVtConfig, TEXT("bUpdate"), bUpdate, file);
  SaveAutoRunConfig(bAutoRun);
  WriteInt(kVtConfig, TEXT("bCheckAutoRun"), bCheckAutoRun, file);
  WriteInt(kVtConfig, TEXT("bHelpUs"), bHelpUs, file);
  WriteInt(kVtConfig, TEXT("bUSBSafe"), bUSBSafe, file);
  WriteInt(kVtConfig, TEXT("bUSBShowPopup"), bUSBShowPopup, file);
  WriteInt(kVtConfig, TEXT("bUSBDeskband"), bUSBDeskband, file);
  WriteInt(kVtConfig, TEXT("nAutoCleanSize"), nAutoCleanSize, file);
  WriteInt(kVtConfig, TEXT("nAutoCleanTime"), nAutoCleanTime, file);
  WriteInt(kVtConfig, TEXT("bAutoCleanNoticeOnce"), bAutoCleanNoticeOnce, file);
  WriteInt(kVtConfig, TEXT("nRunFreq"), nRunFreq, file);
  WriteInt(kVtConfig, TEXT("nLanguage"), nLanguage, file);
  WriteInt(kVtConfig, TEXT("nBootTimeHelper"), nBootTimeHelper, file);
  WriteInt(kVtConfig, TEXT("DoNotDisturb"), DoNotDisturb, file);
  WriteInt(kVtConfig, TEXT("bPreDownload"), bPreDownload, file);
  WriteInt(kVtConfig, TEXT("PreDownloadNumber"), PreDownloadNumber, file);
  WriteString(kVtConfig, TEXT("bFirstUse"), TEXT("0"), file);
  WriteInt(kVtConfig, TEXT("bShowPCSlowTip"), bShowPCSlowTip, file);
  WriteInt(kVtConfig, TEXT("nAutoUpdate"), nAutoUpdate, file);

  WriteInt(kNetwork, TEXT("enableproxy"), enableproxy, file);
  WriteString(kNetwork, TEXT("ProxyHost"), ProxyHost, file);
  WriteString(kNetwork, TEXT("ProxyPort"), ProxyPort, file);
  WriteString(kNetwork, TEXT("ProxyAuthName"), ProxyAuthName, file);
  vt::WString scrambled = ProxyAuthPassword;
  ScramblePassword(scrambled);
  if (!StorePassword(scrambled, file)) {
    WriteLog("VtConfig::SaveConfig", __LINE__, 4,
             TEXT("VtConfig::SaveConfig: the proxy password cannot be stored as it is; the stored ")
             TEXT("password is kept"));
  }

  WriteString(kHomeTool, TEXT("Count"), TEXT("6"), file);
  // The host may set the count itself; only the six slots exist.
  const int count = nToolCount < 0 ? 0 : (nToolCount > 6 ? 6 : nToolCount);
  for (int slot = 1; slot <= count; ++slot) {
    WriteString(kHomeTool, ToolKey(slot).c_str(), strTool[slot - 1], file);
  }
  WriteInt(kHomeTool, TEXT("Guide"), Guide, file);
  WriteInt(kVtConfig, TEXT("bShowTidewellNow"), bShowTidewellNow, file);
  WriteInt(kUseFlag, TEXT("ClickTidewellNow"), ClickTidewellNow, file);
  WriteInt(kUseFlag, TEXT("ClickGatewarden"), ClickGatewarden, file);
  WriteInt(kUseFlag, TEXT("ShowToolMoved"), ShowToolMoved, file);
} catch (const std::exception& e) {
  // The keys written so far stay written, the others as they were: as after failed writes.
  LogFailure("VtConfig::SaveConfig", __LINE__, e);
}

void VtConfig::SaveHomeAutoScan(unsigned long value) {
  try {
    WriteInt(kVtConfig, TEXT("HomeAutoScan"), static_cast<int>(value), strConfigPath);
  } catch (const std::exception& e) {
    LogFailure("VtConfig::SaveHomeAutoScan", __LINE__, e);
  }
}

void VtConfig::SaveAutoRunConfig(int value) {
  try {
    WriteInt(kVtConfig, TEXT("bAutoRun"), value, strConfigPath);
    bAutoRun = value;
  } catch (const std::exception& e) {
    LogFailure("VtConfig::SaveAutoRunConfig", __LINE__, e);
  }
}

void VtConfig::RestoreToDefault() try {
  VtConfig fresh;
  fresh.strVersion = strVersion;
  fresh.strVersionTime = strVersionTime;
  fresh.bShowSelectLanguage = bShowSelectLanguage;
  fresh.bFirstUse = bFirstUse;
  fresh.nLanguage = nLanguage;
  for (int i = 0; i < 6; ++i) fresh.strTool[i] = strDefaultTool[i];
  fresh.Guide = 0;
  fresh.nAutoUpdate = 0;
  fresh.bNotice = 0;
  *this = fresh;
} catch (const std::exception& e) {
  LogFailure("VtConfig::RestoreToDefault", __LINE__, e);
}

void VtConfig::UpdateConfig() {
  try {
    vt::WString version, time;
    if (ReadVersionInfo(version, time, nullptr)) {
      strVersion.swap(version);
      strVersionTime.swap(time);
    }
  } catch (const std::exception& e) {
    LogFailure("VtConfig::UpdateConfig", __LINE__, e);
  }
}

int VtConfig::PushTools(vt::WString tool) {
  if (tool.empty() || nToolCount >= 6 || nToolCount < 0) return 0;
  // Moved, not copied: the id was copied for the call on the host's side, and a move into the
  // slot allocates nothing, so nothing here can fail.
  strTool[nToolCount] = std::move(tool);
  ++nToolCount;
  return nToolCount;
}

void VtConfig::ClearTools() { nToolCount = 0; }
