// What the client and server channel calls share: a channel's pipe path and longest name, the
// window class registration of the threads behind a channel, and the background thread that
// closing a channel waits for.
#pragma once

#include <cstddef>

#include "common/text.h"
#include "platform/win32.h"

namespace ipc {

// A channel name makes "\\.\Pipe\<name>" in 128 units: at most 118 characters.
constexpr size_t kMaxChannelNameLength = 118;

inline vt::WString PipePathOf(const vt::WString& channel) { return vt::WString(TEXT("\\\\.\\Pipe\\")) + channel; }

// Registers the window class unless it exists. Another thread may register it at the same
// moment: a class that exists by then is as good. False (GetLastError set) on failure.
inline bool EnsureWindowClass(win32::HINSTANCE instance, const vt::WString& name, win32::WNDPROC proc) {
  using namespace win32;  // constants are macros on one target
  WNDCLASSW wc{};
  if (GetClassInfoW(instance, name.c_str(), &wc)) return true;
  wc = WNDCLASSW{};
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.lpszClassName = name.c_str();
  return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The thread that owns `window`, opened with every right a close needs to wait on it; null when
// the window is gone. The window must still be on that thread once the thread is open:
// otherwise the id may already name another thread, which a close would wait for in vain.
inline win32::HANDLE OpenWindowThread(win32::HWND window) {
  using namespace win32;
  constexpr DWORD kThreadAllAccess = 0x1F03FF;  // every right, as before Vista widened the mask
  if (!IsWindow(window)) return nullptr;
  const DWORD threadId = GetWindowThreadProcessId(window, nullptr);
  HANDLE thread = threadId != 0 ? OpenThread(kThreadAllAccess, FALSE, threadId) : nullptr;
  if (thread != nullptr && GetWindowThreadProcessId(window, nullptr) != threadId) {
    CloseHandle(thread);
    thread = nullptr;
  }
  return thread;
}

// Closes the window (sent, so that it runs on its thread now) and waits for its thread to end.
inline void CloseWindowAndJoin(win32::HWND window, win32::HANDLE thread) {
  using namespace win32;
  SendMessageW(window, WM_CLOSE, reinterpret_cast<WPARAM>(window), 0);
  if (thread != nullptr && thread != INVALID_HANDLE_VALUE) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

}  // namespace ipc
