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

  // One walk over the listeners (see ForEachListener); walks nest when a listener's call
  // leads to another walk.
  struct ListenerWalk;
  // Calls `call` on each listener registered when the walk begins, in name order, skipping
  // any unregistered meanwhile (a listener that destroys itself or another from inside its
  // call). Listeners registered during the walk are first called by the next one. A manager
  // destroyed from inside a listener's call ends the walk there.
  template <class Call>
  void ForEachListener(const char* caller, Call call);

  void* m_hKrnChannel;
  void* m_hInitTaskRequest;
  std::map<vt::WString, Velto_ListenData*> m_mapListenData;
  VtConfig m_config;
  win32::HWND m_hMainFrame;
  vt::WString m_strUIName;
  PluginItemTable m_mapPluginItem;  // id -> owned PluginItem, in id order
  CCSWrap m_csResponse;
  ListenerWalk* m_pWalks;     // innermost walk in progress, or null; UI thread only
  bool m_bDestroyPending;     // DestroyInstance ran inside a walk: the outermost walk deletes
};
