// Lock helpers shared by the store manager and the IPC library.
#pragma once

#include "platform/win32.h"

// A lock interface: two operations, no virtual destructor (owners delete the concrete type).
class CAutoLockTrait {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;

 protected:
  ~CAutoLockTrait() = default;
};

// A re-entrant critical section. If its initialisation failed, every operation does nothing,
// so that a lock that could not be made never takes the process down.
class CCSWrap : public CAutoLockTrait {
 public:
  static constexpr win32::DWORD kSpinCount = 4000;

  CCSWrap() {
    m_bInitialized = win32::InitializeCriticalSectionAndSpinCount(&m_cs, kSpinCount) != 0;
  }
  void Lock() override {
    if (m_bInitialized) win32::EnterCriticalSection(&m_cs);
  }
  void Unlock() override {
    if (m_bInitialized) win32::LeaveCriticalSection(&m_cs);
  }
  virtual ~CCSWrap() {
    if (m_bInitialized) win32::DeleteCriticalSection(&m_cs);
  }

  bool IsInitialized() const { return m_bInitialized; }

  CCSWrap(const CCSWrap&) = delete;
  CCSWrap& operator=(const CCSWrap&) = delete;

 protected:
  win32::CRITICAL_SECTION m_cs;
  bool m_bInitialized;
};

// Scoped guard: holds the lock from construction to destruction, so the region is left on
// every path out of the scope, exceptions included.
template <class LockType>
class CAutoLockWrap {
 public:
  explicit CAutoLockWrap(LockType* lock) : m_pLock(lock) {
    if (m_pLock != nullptr) m_pLock->Lock();
  }
  ~CAutoLockWrap() {
    if (m_pLock != nullptr) m_pLock->Unlock();
  }
  CAutoLockWrap(const CAutoLockWrap&) = delete;
  CAutoLockWrap& operator=(const CAutoLockWrap&) = delete;

 private:
  LockType* m_pLock;
};
