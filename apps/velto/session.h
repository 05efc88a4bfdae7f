// velto's side of the kernel link, done as any UI on the library does it: the store manager, a
// main frame window on this (the UI) thread, the service started when none runs, the channel
// opened, a message loop that hands every kernel message to the manager, and everything closed
// again at the end. A service this session started is stopped when it ends; one that was
// already running is left alone.
#pragma once

#include <functional>
#include <string>

#include "platform/win32.h"
#include "store/store_mgr.h"

namespace velto {

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the kernel link, starting the service when none answers (`mayStart`). False, with
  // `error` set, when no service could be reached.
  bool Open(bool mayStart, std::string* error);
  // After the service was lost: starts it again and subscribes anew.
  bool Reconnect(std::string* error);

  CVeltoStoreMgr* Store() const { return m_pStore; }
  bool StartedService() const { return m_bStartedService; }
  // The service this session started stays when it ends (velto service start).
  void KeepService() { m_bStartedService = false; }

  enum class LoopEnd { kDone, kInterrupted, kChannelLost, kTimedOut };
  // Handles this thread's messages (kernel messages reach the listeners meanwhile) until
  // `done()` holds, Ctrl-C comes, the channel is lost or `limitMs` has passed. `onTick` runs
  // every `tickMs` (live progress); `done` is looked at after every batch of messages.
  LoopEnd Run(const std::function<bool()>& done, win32::DWORD limitMs = 0xFFFFFFFF,
              win32::DWORD tickMs = 0xFFFFFFFF, const std::function<void()>& onTick = {});

  bool Interrupted() const { return m_bInterrupted; }
  // After an interrupt was handled (the engines told to stop): the next one counts anew.
  void ForgetInterrupt() { m_bInterrupted = false; }
  bool ChannelLost() const { return m_bChannelLost; }
  void ForgetChannelLoss() { m_bChannelLost = false; }

  // Runs the service program with `argument` ("--stop", "--status") and waits for it; its exit
  // code, or -1 when it could not run.
  static int RunServiceProgram(const char* argument);

 private:
  static win32::LRESULT CALLBACK WndProc(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                         win32::LPARAM lParam);
  bool Connect(win32::DWORD limitMs);

  CVeltoStoreMgr* m_pStore;
  win32::HWND m_hWnd = nullptr;
  bool m_bOpen = false;
  bool m_bStartedService = false;
  bool m_bInterrupted = false;
  bool m_bChannelLost = false;
};

}  // namespace velto
