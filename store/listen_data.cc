/*
 * Ties each listener's registration with the store manager to its lifetime, under its possibly cut
 * name; every handler slot does nothing by default.
 */
#include "store/listen_data.h"

#include "store/store_mgr.h"

Velto_ListenData::Velto_ListenData(const vt::WChar* name) {
  vt::CopyTruncated(m_szName, sizeof(m_szName) / sizeof(m_szName[0]), name);
  if (CVeltoStoreMgr* manager = CVeltoStoreMgr::GetInstance()) manager->AddListenDataItem(m_szName, this);
}

Velto_ListenData::~Velto_ListenData() {
  // Removes the entry by the same cut name the constructor registered; with no manager instance,
  // nothing is removed.
  if (CVeltoStoreMgr* manager = CVeltoStoreMgr::GetInstance()) manager->DeleteListenDataItem(m_szName);
}

int Velto_ListenData::DoKernelMessage(win32::UINT, win32::UINT, win32::INT) { return 0; }
int Velto_ListenData::OnKernelHandle(void*) { return 0; }
int Velto_ListenData::OnWndMsg(win32::UINT, win32::UINT, win32::INT) { return 0; }
void Velto_ListenData::UpdateSystemConfig() {}
