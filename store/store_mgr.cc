#include "store/store_mgr.h"

#include <new>

#include "settings/client_info.h"
#include "store/listen_data.h"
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
  delete instance;
  m_pInstance = nullptr;
}

CVeltoStoreMgr::CVeltoStoreMgr()
    : m_hKrnChannel(nullptr), m_hInitTaskRequest(nullptr), m_hMainFrame(nullptr) {
  EnsureReportStarted();  // once per process, whatever happens to managers later
  m_config.LoadConfig();
  m_strUIName = TEXT("DOZAZOZU") + vt::Decimal(GetCurrentProcessId());
  m_hInitTaskRequest = nullptr;
  ReadPluginConfig();
  if (m_config.bAutoRun != 0) ReportIncCount(kAutoRunReportId);
}

CVeltoStoreMgr::~CVeltoStoreMgr() {
  m_mapListenData.clear();  // the listeners belong to the UI: neither destroyed nor told
  ClearPluginConfig();
}

void CVeltoStoreMgr::SetMainFrame(HWND hWnd) { m_hMainFrame = hWnd; }

VtConfig* CVeltoStoreMgr::GetVtConfig() { return &m_config; }

void* CVeltoStoreMgr::GetKernelSafeHandle() { return m_hKrnChannel; }

void CVeltoStoreMgr::AddListenDataItem(vt::WString strName, Velto_ListenData* pListener) {
  m_mapListenData.emplace(std::move(strName), pListener);  // the first registration wins
}

void CVeltoStoreMgr::DeleteListenDataItem(vt::WString strName) { m_mapListenData.erase(strName); }

void CVeltoStoreMgr::UpdateSystemConfig() {
  for (auto& entry : m_mapListenData) entry.second->UpdateSystemConfig();
}

void CVeltoStoreMgr::ReadPluginConfig() { m_mapPluginItem.Read(); }

void CVeltoStoreMgr::ClearPluginConfig() { m_mapPluginItem.Clear(); }

int CVeltoStoreMgr::GetPluginItemEnableStatus(unsigned int id) { return m_mapPluginItem.GetEnableStatus(id); }

vt::WString CVeltoStoreMgr::GetPluginItemFilePath(unsigned int id) { return m_mapPluginItem.GetFilePath(id); }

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
