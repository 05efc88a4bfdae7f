/*
 * Counts the callbacks inside under a lock, and keeps a manual-reset event set only while that
 * count is zero. Close marks the gate closing, waits for that event, then clears the manager, so
 * Enter returns null from then on.
 */
#include "store/kernel_gate.h"

using namespace win32;

KernelCallbackGate::KernelCallbackGate(CVeltoStoreMgr* manager)
    : m_pManager(manager),
      m_nInside(0),
      m_nClosing(0),
      m_nChannelDownOwed(0),
      m_hIdle(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      m_hRoom(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

KernelCallbackGate::~KernelCallbackGate() {
  if (m_hIdle != nullptr) CloseHandle(m_hIdle);
  if (m_hRoom != nullptr) CloseHandle(m_hRoom);
}

CVeltoStoreMgr* KernelCallbackGate::Enter() {
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  if (m_pManager == nullptr || Closing()) return nullptr;
  // Only the first entrant resets the idle event; Leave sets it again when the count falls back to
  // zero.
  if (m_nInside++ == 0 && m_hIdle != nullptr) ResetEvent(m_hIdle);
  return m_pManager;
}

void KernelCallbackGate::Leave() {
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  if (--m_nInside == 0 && m_hIdle != nullptr) SetEvent(m_hIdle);
}

void KernelCallbackGate::Close() {
  InterlockedExchange(&m_nClosing, 1);
  // A callback waiting for room in the main window gives up: the window's owner is going.
  if (m_hRoom != nullptr) SetEvent(m_hRoom);
  // Closing is set before this wait, so Enter refuses newcomers and the count can only fall.
  if (m_hIdle != nullptr) WaitForSingleObject(m_hIdle, INFINITE);
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  m_pManager = nullptr;
}
