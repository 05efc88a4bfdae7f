/*
 * Supports the platform tests with message-only windows whose class procedure logs every message
 * into a Recorder, a thread that owns one such window and pumps its messages, and a helper that
 * runs a callable on a fresh thread and joins it. The Recorder reaches the window procedure as the
 * creation parameter and sits in GWLP_USERDATA from WM_NCCREATE on. WindowThread's constructor
 * returns only once the window exists. Stop sends WM_CLOSE, whose default handling destroys the
 * window, so that WM_NCDESTROY posts WM_QUIT and ends the thread's loop.
 */
#include "tests/platform/window_support.h"

#include <algorithm>

using namespace win32;

namespace platform_test {

// Widens each char to a WCHAR, so `stem` is taken as ASCII; the result is the stem, "_" and the
// decimal process id, e.g. "Stem_4321".
vt::WString UniqueName(const char* stem) {
  vt::WString name;
  for (const char* p = stem; *p; ++p) name.push_back(static_cast<WCHAR>(*p));
  name.push_back(u'_');
  for (char c : std::to_string(GetCurrentProcessId())) name.push_back(static_cast<WCHAR>(c));
  return name;
}

int Recorder::Count(UINT message) const {
  return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

int Recorder::IndexOf(UINT message) const {
  auto it = std::find(messages.begin(), messages.end(), message);
  return it == messages.end() ? -1 : static_cast<int>(it - messages.begin());
}

namespace {

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Stored before the lookup below so that WM_NCCREATE itself is recorded; messages before it find
  // null user data and go straight to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* recorder = reinterpret_cast<Recorder*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (recorder != nullptr) {
    recorder->messages.push_back(message);
    LRESULT result = 0;
    // A hook returning true answers with *result, skipping both the quit posting and
    // DefWindowProcW.
    if (recorder->hook && recorder->hook(hwnd, message, wparam, lparam, &result)) return result;
    if (message == WM_NCDESTROY && recorder->quit_on_destroy) PostQuitMessage(0);
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void RegisterTestClass(const WCHAR* class_name) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = class_name;
  RegisterClassW(&wc);
}

const WCHAR* TestClass() {
  // Function-local statics: the name is built and the class registered once, on the first call,
  // even with several threads calling.
  static const vt::WString name = UniqueName("VeltoConformanceWindow");
  static const bool registered = (RegisterTestClass(name.c_str()), true);
  (void)registered;
  return name.c_str();
}

HWND CreateTestWindow(Recorder* recorder, const WCHAR* class_name) {
  // HWND_MESSAGE makes the window message-only; `recorder` becomes lpCreateParams at WM_NCCREATE.
  // The window belongs to the calling thread, whose loop must deliver its posted messages.
  return CreateWindowExW(0, class_name != nullptr ? class_name : TestClass(), nullptr, 0, 0, 0, 0,
                         0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), recorder);
}

WindowThread::WindowThread(Recorder* recorder) : recorder_(recorder) {
  // Set before the thread starts so that the window's WM_NCDESTROY ends Main's message loop.
  recorder_->quit_on_destroy = true;
  TestClass();
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, Main, this, 0, &id_);
  // Ensures hwnd_ is assigned before the constructor returns and hwnd() is read.
  WaitForSingleObject(ready_, INFINITE);
}

WindowThread::~WindowThread() {
  Stop();
  CloseHandle(thread_);
  CloseHandle(ready_);
}

void WindowThread::Stop() {
  // SendMessageW runs WM_CLOSE on the window's thread. A second Stop finds no window and returns
  // as soon as the ended thread's handle is signalled.
  if (IsWindow(hwnd_)) SendMessageW(hwnd_, WM_CLOSE, 0, 0);
  WaitForSingleObject(thread_, INFINITE);
}

DWORD WINAPI WindowThread::Main(LPVOID p) {
  auto* self = static_cast<WindowThread*>(p);
  self->hwnd_ = CreateTestWindow(self->recorder_);
  SetEvent(self->ready_);
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on error; either ends the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

namespace {
DWORD WINAPI RunBody(LPVOID p) {
  (*static_cast<const std::function<void()>*>(p))();
  return 0;
}
}  // namespace

void RunOnNewThread(const std::function<void()>& body) {
  HANDLE thread = CreateThread(nullptr, 0, RunBody, const_cast<std::function<void()>*>(&body), 0,
                               nullptr);
  // On failure ASSERT_NE returns from this function, so there is no wait or close on a null
  // handle.
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace platform_test
