#include "store/store_mgr.h"

#include <exception>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "settings/client_info.h"
#include "store/kernel_gate.h"
#include "store/listen_data.h"
#include "suite/log/log.h"
#include "suite/report/data_report.h"

using namespace win32;

CVeltoStoreMgr* CVeltoStoreMgr::m_pInstance = nullptr;

namespace {
const DWORD kAutoRunReportId = 0x5000007;
}

CVeltoStoreMgr* CVeltoStoreMgr::GetInstance() {
  if (m_pInstance == nullptr) {
    // A constructor that throws releases the memory and leaves no instance behind.
    m_pInstance = new (std::nothrow) CVeltoStoreMgr();
  }
  return m_pInstance;
}

void CVeltoStoreMgr::DestroyInstance() {
  CVeltoStoreMgr* instance = m_pInstance;
  if (instance == nullptr) return;
  m_pInstance = nullptr;
  if (instance->m_pWalks != nullptr) {
    // Called from inside a listener: the walks in progress still stand on this object. The
    // outermost one deletes it once it has unwound; no listener is called meanwhile.
    instance->m_bDestroyPending = true;
    return;
  }
  delete instance;
}

CVeltoStoreMgr::CVeltoStoreMgr()
    : m_hKrnChannel(nullptr),
      m_hInitTaskRequest(nullptr),
      m_hMainFrame(nullptr),
      m_pWalks(nullptr),
      m_bDestroyPending(false),
      m_nInitTaskRequestId(0),
      m_nLinkUsers(0),
      m_hLinkIdle(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      m_pGate(std::make_shared<KernelCallbackGate>(this)) {
  EnsureReportStarted();  // once per process, whatever happens to managers later
  m_config.LoadConfig();
  m_strUIName = TEXT("DOZAZOZU") + vt::Decimal(GetCurrentProcessId());
  m_hInitTaskRequest = nullptr;
  ReadPluginConfig();
  if (m_config.bAutoRun != 0) ReportIncCount(kAutoRunReportId);
}

CVeltoStoreMgr::~CVeltoStoreMgr() {
  // A kernel channel the UI left open calls back no more from here on.
  m_pGate->Close();
  m_mapListenData.clear();  // the listeners belong to the UI: neither destroyed nor told
  ClearPluginConfig();
  if (m_hLinkIdle != nullptr) CloseHandle(m_hLinkIdle);
}

void CVeltoStoreMgr::SetMainFrame(HWND hWnd) {
  // Read by the kernel channel's workers while the UI may change it.
  InterlockedExchangePointer(reinterpret_cast<LPVOID volatile*>(&m_hMainFrame), hWnd);
}

VtConfig* CVeltoStoreMgr::GetVtConfig() { return &m_config; }

void* CVeltoStoreMgr::GetKernelSafeHandle() { return m_hKrnChannel; }

// ---- listeners ---------------------------------------------------------------------------

struct CVeltoStoreMgr::ListenerWalk {
  std::set<vt::WString> removed;  // names unregistered since this walk began
  bool stopped;                   // the removals could not be noted: call nobody more
  ListenerWalk* outer;
};

void CVeltoStoreMgr::ForEachListener(const char* caller, const std::function<void(Velto_ListenData*)>& call) {
  std::vector<std::pair<vt::WString, Velto_ListenData*>> listeners(m_mapListenData.begin(),
                                                                   m_mapListenData.end());
  ListenerWalk walk{{}, false, m_pWalks};
  m_pWalks = &walk;
  struct Unwind {  // leaves the walk on every path, a listener's exception included
    CVeltoStoreMgr* manager;
    ListenerWalk* walk;
    ~Unwind() {
      manager->m_pWalks = walk->outer;
      if (manager->m_pWalks == nullptr && manager->m_bDestroyPending) delete manager;
    }
  } unwind{this, &walk};
  for (const auto& entry : listeners) {
    if (m_bDestroyPending || walk.stopped) break;
    if (walk.removed.count(entry.first) != 0) continue;  // gone, or replaced, since the walk began
    try {
      call(entry.second);
    } catch (const std::exception& e) {
      WriteLog(caller, __LINE__, 8, TEXT("listener %s threw: %S"), entry.first.c_str(), e.what());
    } catch (...) {
      if (!std::current_exception()) throw;  // a thread being ended unwinds through here
      WriteLog(caller, __LINE__, 8, TEXT("listener %s threw an unknown exception"), entry.first.c_str());
    }
  }
}

void CVeltoStoreMgr::AddListenDataItem(vt::WString strName, Velto_ListenData* pListener) {
  if (pListener == nullptr) {
    WriteLog("CVeltoStoreMgr::AddListenDataItem", __LINE__, 4, TEXT("refused a null listener under the name %s"),
             strName.c_str());
    return;
  }
  try {
    m_mapListenData.emplace(std::move(strName), pListener);  // the first registration wins
  } catch (const std::exception& e) {
    WriteLog("CVeltoStoreMgr::AddListenDataItem", __LINE__, 8, TEXT("listener not registered: %S"), e.what());
  }
}

void CVeltoStoreMgr::DeleteListenDataItem(vt::WString strName) {
  auto it = m_mapListenData.find(strName);
  if (it == m_mapListenData.end()) return;
  m_mapListenData.erase(it);
  try {
    for (ListenerWalk* walk = m_pWalks; walk != nullptr; walk = walk->outer) walk->removed.insert(strName);
  } catch (const std::exception& e) {
    // Without the note a walk in progress could call the listener after it has gone: stop them.
    WriteLog("CVeltoStoreMgr::DeleteListenDataItem", __LINE__, 8, TEXT("walks in progress stopped: %S"), e.what());
    for (ListenerWalk* walk = m_pWalks; walk != nullptr; walk = walk->outer) walk->stopped = true;
  }
}

void CVeltoStoreMgr::UpdateSystemConfig() {
  try {
    ForEachListener("CVeltoStoreMgr::UpdateSystemConfig",
                    [](Velto_ListenData* listener) { listener->UpdateSystemConfig(); });
  } catch (const std::exception& e) {
    WriteLog("CVeltoStoreMgr::UpdateSystemConfig", __LINE__, 8, TEXT("listeners not told: %S"), e.what());
  }
}

void CVeltoStoreMgr::ReadPluginConfig() { m_mapPluginItem.Read(); }

void CVeltoStoreMgr::ClearPluginConfig() { m_mapPluginItem.Clear(); }

int CVeltoStoreMgr::GetPluginItemEnableStatus(unsigned int id) { return m_mapPluginItem.GetEnableStatus(id); }

vt::WString CVeltoStoreMgr::GetPluginItemFilePath(unsigned int id) {
  try {
    return m_mapPluginItem.GetFilePath(id);
  } catch (const std::exception& e) {
    WriteLog("CVeltoStoreMgr::GetPluginItemFilePath", __LINE__, 8, TEXT("path of item %u not returned: %S"), id,
             e.what());
    return vt::WString();
  }
}

int CVeltoStoreMgr::ReportStateEx(unsigned long id, const vt::WString text) {
  return RD_WS(static_cast<DWORD>(id), text.c_str(), 0);
}
int CVeltoStoreMgr::ReportState(unsigned long id, unsigned long state) {
  return RD_WW(static_cast<DWORD>(id), static_cast<DWORD>(state), 0);
}
int CVeltoStoreMgr::ReportValueEx(unsigned long id, const vt::WString text) {
  return RD_WS(static_cast<DWORD>(id), text.c_str(), 0);
}
int CVeltoStoreMgr::ReportValue(unsigned long id, unsigned long value) {
  return RD_WW(static_cast<DWORD>(id), static_cast<DWORD>(value), 0);
}
int CVeltoStoreMgr::ReportIncCount(unsigned long id, unsigned long count) {
  return RD_WW(static_cast<DWORD>(id), static_cast<DWORD>(count), 0);
}
int CVeltoStoreMgr::ReportIncCount(unsigned long id) { return RD_W(static_cast<DWORD>(id), 0); }
