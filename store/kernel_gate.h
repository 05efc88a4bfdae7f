// What the kernel channel's callbacks reach the manager through.
//
// The channel's threads (its agent thread and pool workers) call back into the manager; the
// manager may be destroyed while a channel still lives (the UI is to close the link first, but
// need not). Each callback holds a copy of the gate and runs only while the gate is open; the
// manager's destructor closes it, wakes the callbacks that wait for the main window, and waits
// until none is inside.
#pragma once

#include "common/lock.h"
#include "platform/win32.h"

class CVeltoStoreMgr;

class KernelCallbackGate {
 public:
  explicit KernelCallbackGate(CVeltoStoreMgr* manager);
  ~KernelCallbackGate();
  KernelCallbackGate(const KernelCallbackGate&) = delete;
  KernelCallbackGate& operator=(const KernelCallbackGate&) = delete;

  // Runs call(manager) unless the gate is closed.
  template <class Call>
  void Run(Call call) {
    CVeltoStoreMgr* manager = Enter();
    if (manager == nullptr) return;
    struct Leaving {
      KernelCallbackGate* gate;
      ~Leaving() { gate->Leave(); }
    } leaving{this};
    call(manager);
  }

  // Closes the gate and waits for the callbacks inside to leave (manager's destructor).
  void Close();
  bool Closing() const { return win32::InterlockedCompareExchange(&m_nClosing, 0, 0) != 0; }

  // Set when the main window may have room for another message (a WM_KRN_MESSAGE was taken
  // off its queue), and when the gate closes. Auto-reset: it wakes one waiter.
  win32::HANDLE RoomEvent() const { return m_hRoom; }
  void SignalRoom() { win32::SetEvent(m_hRoom); }

  // The loss of the channel could not be posted, the main window's queue being full of pushed
  // messages: the UI thread posts it once it has taken one of them (TakeOwedChannelDown).
  void OweChannelDown() { win32::InterlockedExchange(&m_nChannelDownOwed, 1); }
  // True once per owed loss: the caller posts it.
  bool TakeOwedChannelDown() { return win32::InterlockedExchange(&m_nChannelDownOwed, 0) != 0; }

 private:
  CVeltoStoreMgr* Enter();
  void Leave();

  CCSWrap m_lock;
  CVeltoStoreMgr* m_pManager;  // null once closed
  int m_nInside;
  mutable volatile win32::LONG m_nClosing;
  volatile win32::LONG m_nChannelDownOwed;
  win32::HANDLE m_hIdle;  // manual reset: set while nobody is inside
  win32::HANDLE m_hRoom;
};
