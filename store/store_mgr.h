// The library's outward face: one process-wide manager that owns the settings, the listener
// registry and the plugin table, and (with the kernel-link members) the channel to the kernel
// service.
#pragma once

#include <map>

#include "common/export.h"
#include "common/lock.h"
#include "common/text.h"
#include "settings/vt_config.h"
#include "store/plugin_config.h"

class Velto_ListenData;

class VELTO_STORE_API CVeltoStoreMgr {
 public:
  static CVeltoStoreMgr* GetInstance();
  static void DestroyInstance();
  ~CVeltoStoreMgr();

  void SetMainFrame(win32::HWND hWnd);
  VtConfig* GetVtConfig();
  void* GetKernelSafeHandle();

  void AddListenDataItem(vt::WString strName, Velto_ListenData* pListener);
  void DeleteListenDataItem(vt::WString strName);
  void UpdateSystemConfig();

  int GetPluginItemEnableStatus(unsigned int id);
  vt::WString GetPluginItemFilePath(unsigned int id);

  int ReportStateEx(unsigned long id, const vt::WString text);
  int ReportState(unsigned long id, unsigned long state);
  int ReportValueEx(unsigned long id, const vt::WString text);
  int ReportValue(unsigned long id, unsigned long value);
  int ReportIncCount(unsigned long id, unsigned long count);
  int ReportIncCount(unsigned long id);

  static CVeltoStoreMgr* m_pInstance;

 protected:
  void ReadPluginConfig();
  void ClearPluginConfig();

 private:
  CVeltoStoreMgr();
  CVeltoStoreMgr(const CVeltoStoreMgr&) = delete;
  CVeltoStoreMgr& operator=(const CVeltoStoreMgr&) = delete;

  void* m_hKrnChannel;
  void* m_hInitTaskRequest;
  std::map<vt::WString, Velto_ListenData*> m_mapListenData;
  VtConfig m_config;
  win32::HWND m_hMainFrame;
  vt::WString m_strUIName;
  PluginItemTable m_mapPluginItem;  // id -> owned PluginItem, in id order
  CCSWrap m_csResponse;
};
