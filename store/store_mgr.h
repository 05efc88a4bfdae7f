// The library's outward face: one process-wide manager that owns the settings, the listener
// registry and the plugin table, and (with the kernel-link members) the channel to the kernel
// service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/export.h"
#include "common/lock.h"
#include "common/text.h"
#include "ipc/cmsg.h"
#include "settings/vt_config.h"
#include "store/plugin_config.h"

class Velto_ListenData;
class KernelCallbackGate;
namespace ipc {
class iarchive;
struct RequestHandleData;
}

// Window messages the manager posts to the UI's main window (never sent).
// wParam: a CMsg* copied from one message the kernel pushed to this UI. The receiver owns it:
// it passes it to OnKernelHandle, which dispatches and frees it.
constexpr win32::UINT WM_KRN_MESSAGE = 0x23A2;
constexpr win32::UINT WM_KRN_CONNECT_FAILED = 0x23A4;  // InitKrnIPCClient found no kernel
constexpr win32::UINT WM_KRN_CONNECTED = 0x23A5;       // InitKrnIPCClient opened the channel
constexpr win32::UINT WM_KRN_CHANNEL_DOWN = 0x23A6;    // the channel's pipe was lost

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

  // The kernel link. UI thread: InitKrnIPCClient, ReInitIPC, CloseKernelHandle,
  // EnableVtKernel, OnKernelHandle (with the wParam of each WM_KRN_MESSAGE).
  int InitKrnIPCClient();
  void ReInitIPC();
  void CloseKernelHandle();
  void EnableVtKernel();
  void OnKernelHandle(void* pMsg);

  // One message to a kernel module. PostKrnMsg: 1 once handed to the channel (the fifth
  // argument is ignored). SendKrnMsg: waits until the kernel ends the request; 1 when at least
  // one answer came, the last of them in `answer`. Either may run on any thread, but not
  // while CloseKernelHandle or ReInitIPC runs.
  int PostKrnMsg(vt::WString strTarget, vt::WString strCommand, void* pPayload, unsigned long dwPayloadSize,
                 vt::WString strReserved);
  int SendKrnMsg(vt::WString strTarget, vt::WString strCommand, void* pPayload, unsigned long dwPayloadSize,
                 CMsg& answer);

  // The engine commands (engine_commands.cc): each posts one fixed message to a kernel module
  // through PostKrnMsg and returns at once; with no kernel channel open they do nothing.
  // Progress and results come back, if at all, as kernel messages to the listeners.
  void DoExamCleanScan();
  void DoExamCleanScanStop();
  void DoExamCleanFixUp();
  void DoExamCleanFixupStop();
  void DoMonitorJunkScan();
  void DoMonitorJunkClean();
  void DoExamOptScan();
  void DoExamOptScanStop();
  void DoExamOptFixUp();
  void DoExamOptFixUpStop();
  void DoGetBootTime();
  void DoInitBootTime();
  void DoExamSysRepairScan();
  void DoGetNetFlowInfo();
  void DoGetDynamicSystemInfo();
  void DoGetStaticSystemInfo();
  void DoExamLeakScan();
  void DoExamLeakScanStop();
  void DoExamLeakFixUp();
  void DoExamLeakFixUpStop();
  void DoSetWindowUpdateStatus(int nState);
  void SetPreDownload(int bEnable, win32::DWORD dwNumber);
  // Asks the kernel to start `strFile` with `strParameters`. Arguments longer than the message
  // carries (259 and 1023 characters), or holding a 0 character, are refused with a log line:
  // cut short they could name another program or mean other arguments.
  void DoShellExecute(vt::WString strFile, vt::WString strParameters);
  void DoAutoRun(int nValue);
  void DoRestartWindow();
  void DoExitWindow();
  // The system's automatic-update setting, read from the registry (no kernel traffic): 0 when
  // "AUOptions" is 1 (updates switched off), else 1.
  int DoGetWindowUpdateStatus();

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

  // Bound into the kernel channel: onEnd of the InitTask request (and the first subscription,
  // with 0), onResponse of it, and the channel's onDisconnect.
  void InitResponseHandle(win32::ULONG_PTR endedRequestId);
  void HandleKrnResponse(ipc::iarchive* archive);
  void OnChannelDown();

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
  void ForEachListener(const char* caller, const std::function<void(Velto_ListenData*)>& call);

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

  // The kernel link's own state. The UI thread and the channel's agent thread both change the
  // two handles: m_csLink is held whenever either is read or changed, and never while waiting
  // for another thread, so that each handle is released exactly once.
  struct LinkSlot;
  void OnChannelDown(const std::shared_ptr<LinkSlot>& slot);
  // Posts an owed WM_KRN_CHANNEL_DOWN; it stays owed while the main window's queue is full.
  void TellOwedChannelDown();
  void* OpenKernelChannel(std::shared_ptr<LinkSlot>& slot);
  // Takes the channels lost earlier out of the list (UI thread closes them).
  std::vector<void*> TakeRetiredChannels();
  // Waits until no subscription is being sent on a channel (before one is closed).
  void WaitForLinkUsers();
  // A KrnMsg from this UI on the current channel: its request, or null.
  ipc::RequestHandleData* StartKrnRequest(const vt::WString& target, const vt::WString& command, const void* payload,
                        unsigned long size, int type);
  CCSWrap m_csLink;
  win32::LONG m_nInitTaskRequestId;            // id of m_hInitTaskRequest, 0 without one
  int m_nLinkUsers;                            // subscriptions being sent now
  win32::HANDLE m_hLinkIdle;                   // manual reset: set while m_nLinkUsers is 0
  std::shared_ptr<LinkSlot> m_pLinkSlot;       // of m_hKrnChannel
  std::vector<void*> m_vecRetiredChannels;     // lost or replaced, not yet closed
  std::shared_ptr<KernelCallbackGate> m_pGate;  // the callbacks reach this object through it
};
