// The suite's settings: one flat set of switches, numbers and strings kept in config.ini in
// the shared settings folder. The host reads and changes the fields directly, then calls the
// save operations. Exported: the order and width of the fields are part of the interface.
#pragma once

#include "common/export.h"
#include "common/text.h"

class VELTO_STORE_API VtConfig {
 public:
  VtConfig();
  ~VtConfig();
  VtConfig(const VtConfig& other);
  VtConfig& operator=(const VtConfig& other);

  void LoadConfig();
  void SaveConfig();
  void SaveHomeAutoScan(unsigned long value);
  void SaveAutoRunConfig(int value);
  void RestoreToDefault();
  void UpdateConfig();
  int PushTools(vt::WString tool);
  void ClearTools();

  // Scrambles or unscrambles a proxy password in place (the operation is its own inverse).
  static void ScramblePassword(vt::WString& password);

  int bShowSelectLanguage;
  int bPatchFilter;
  int bNotice;
  int bUpdate;
  int bAutoRun;
  int bCheckAutoRun;
  int bHelpUs;
  int nRunFreq;
  int nLanguage;
  int nBootTimeHelper;
  int bUSBSafe;
  int bUSBShowPopup;
  int bUSBDeskband;
  int nAutoCleanSize;
  int nAutoCleanTime;
  int bAutoCleanNoticeOnce;
  int DoNotDisturb;
  vt::WString strVersion;
  vt::WString strVersionTime;
  int CreateLog;
  int LogLevel;
  int versionStyle;
  int bPreDownload;
  int PreDownloadNumber;
  int bFirstUse;
  int bShowPCSlowTip;
  int IEHomePage;
  int HomeAutoScan;
  int nPopMsgQueryTime;
  int nPopMsgQueryCircleTime;
  int nAutoUpdate;
  int enableproxy;
  vt::WString ProxyHost;
  vt::WString ProxyPort;
  vt::WString ProxyAuthName;
  vt::WString ProxyAuthPassword;
  vt::WString strTool[6];
  int nToolCount;
  int Guide;
  int ClickTidewellNow;
  int ClickGatewarden;
  int ShowToolMoved;
  int bShowTidewellNow;
  vt::WString strConfigPath;

 private:
  vt::WString GetConfigPath();
  static const vt::WString strDefaultTool[6];
};
