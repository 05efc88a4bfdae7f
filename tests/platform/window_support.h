// Helpers of the platform conformance tests: test windows that record what they receive, a
// thread that owns a window and runs its message loop, and running a body on a new thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/host.h"

namespace platform_test {

// A name unique to this test process (Wine's window manager and pipe names are shared by
// every program on the machine).
vt::WString UniqueName(const char* stem);

using testing_support::RunningOnWine;

// For EXPECT_PRED2: `value` is one of `allowed`.
inline bool OneOf(win32::DWORD value, const std::vector<win32::DWORD>& allowed) {
  for (win32::DWORD a : allowed) {
    if (a == value) return true;
  }
  return false;
}

// What a test window received. Written only by the window's owner thread; read by the test
// after it has synchronised with that thread (a returned send, or the thread's end).
struct Recorder {
  std::vector<win32::UINT> messages;
  // Called first for every message; return true and set *result to answer it.
  std::function<bool(win32::HWND, win32::UINT, win32::WPARAM, win32::LPARAM, win32::LRESULT*)> hook;
  bool quit_on_destroy = false;  // post WM_QUIT from WM_NCDESTROY (for WindowThread)
  int Count(win32::UINT message) const;
  // Index of the first `message` in `messages`, or -1.
  int IndexOf(win32::UINT message) const;
};

// The class of test windows, registered once for the executable's module.
const win32::WCHAR* TestClass();
// A message-only test window of the calling thread; `recorder` may be null.
win32::HWND CreateTestWindow(Recorder* recorder, const win32::WCHAR* class_name = nullptr);
// Registers one more class with the test window procedure (for enumeration tests).
void RegisterTestClass(const win32::WCHAR* class_name);

// A thread that owns one test window and retrieves its messages until the window is gone.
class WindowThread {
 public:
  explicit WindowThread(Recorder* recorder);
  ~WindowThread();
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;
  win32::HWND hwnd() const { return hwnd_; }
  win32::DWORD id() const { return id_; }
  win32::HANDLE handle() const { return thread_; }
  // Closes the window (on its thread) and waits for the thread to end.
  void Stop();

 private:
  static win32::DWORD WINAPI Main(win32::LPVOID self);
  Recorder* recorder_;
  win32::HANDLE ready_ = nullptr;
  win32::HANDLE thread_ = nullptr;
  win32::DWORD id_ = 0;
  win32::HWND hwnd_ = nullptr;
};

// Runs `body` on a new thread made by CreateThread and waits for it to end.
void RunOnNewThread(const std::function<void()>& body);

}  // namespace platform_test
