/*
 * A Session binds the store manager singleton to a hidden message-only window on the calling
 * thread. It gives that window to the store as its main frame and has Ctrl-C posted to it as
 * kInterruptMessage. WndProc hands kernel messages to the store and turns channel-down and
 * interrupt messages into flags. Run pumps this thread's messages and reports which flag or limit
 * ended the loop. Open, Reconnect and Connect bring up the IPC client, starting the service when
 * allowed. The destructor undoes all of this in reverse and stops a service the session itself
 * started.
 */
#include "apps/velto/session.h"

#include <vector>

#include "apps/velto/console.h"
#include "common/text.h"

using namespace win32;

namespace velto {
namespace {

const WCHAR kWindowClass[] = TEXT("VeltoConsoleMainFrame");
constexpr UINT kInterruptMessage = WM_APP + 1;
// How long Connect keeps retrying after the service was started: 20 seconds.
constexpr DWORD kServiceStartLimitMs = 20000;
#ifdef _WIN32
const WCHAR kServiceProgram[] = TEXT("TidewellSvc.exe");
#else
const WCHAR kServiceProgram[] = TEXT("TidewellSvc");
#endif

}  // namespace

Session::Session() : m_pStore(CVeltoStoreMgr::GetInstance()) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &Session::WndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);
  m_hWnd = CreateWindowExW(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  // This must be set before the window is handed out below; until then WndProc finds null and
  // falls back to DefWindowProcW.
  SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  m_pStore->SetMainFrame(m_hWnd);
  RouteInterruptsTo(m_hWnd, kInterruptMessage);
}

Session::~Session() {
  // The handle is closed before the queue is drained, so no new kernel messages should join it.
  if (m_bOpen) m_pStore->CloseKernelHandle();
  // Kernel messages still queued for the window are the receiver's to free.
  MSG msg;
  while (PeekMessageW(&msg, m_hWnd, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  m_pStore->SetMainFrame(nullptr);
  DestroyWindow(m_hWnd);
  CVeltoStoreMgr::DestroyInstance();
  // Runs last, after the store singleton is gone, and only for a service this session started and
  // did not keep.
  if (m_bStartedService) RunServiceProgram("--stop");
}

LRESULT CALLBACK Session::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<Session*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_KRN_MESSAGE:
      self->m_pStore->OnKernelHandle(reinterpret_cast<void*>(wParam));  // dispatches and frees
      return 0;
    case WM_KRN_CHANNEL_DOWN:
      self->m_bChannelLost = true;
      return 0;
    case kInterruptMessage:
      self->m_bInterrupted = true;
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// The loop retries roughly every 50 ms. Unsigned tick differences stay correct across GetTickCount
// wrap-around. An interrupt ends the wait at once.
bool Session::Connect(DWORD limitMs) {
  // The service's pipe appears some time after its start; nothing signals it to another
  // process, so the attempt is repeated, handling messages (Ctrl-C) in between.
  const DWORD start = GetTickCount();
  for (;;) {
    if (m_pStore->InitKrnIPCClient() != 0) return true;
    if (GetTickCount() - start >= limitMs) return false;
    if (Run([] { return false; }, 50) == LoopEnd::kInterrupted) return false;
  }
}

bool Session::Open(bool mayStart, std::string* error) {
  // Set before any attempt, so the destructor closes the kernel handle even when opening fails.
  m_bOpen = true;
  if (m_pStore->InitKrnIPCClient() != 0) return true;
  if (!mayStart) {
    *error = "the kernel service is not running (velto service start)";
    return false;
  }
  m_pStore->EnableVtKernel();
  // From here on the session treats the service as its own, so its destructor will stop it.
  m_bStartedService = true;
  if (Connect(kServiceStartLimitMs)) return true;
  *error = m_bInterrupted ? "interrupted" : "the kernel service did not start (see its log, TidewellSvc.log)";
  return false;
}

bool Session::Reconnect(std::string* error) {
  m_bChannelLost = false;
  // Reconnect always marks the service as started by this session.
  m_pStore->EnableVtKernel();  // ends by itself when a service runs already
  m_bStartedService = true;
  m_pStore->CloseKernelHandle();  // the lost channel; Connect opens and subscribes anew
  if (Connect(kServiceStartLimitMs)) return true;
  *error = m_bInterrupted ? "interrupted" : "the kernel service could not be started again";
  return false;
}

// Each pass first empties the queue, then checks in a fixed order: an interrupt wins over `done`,
// and `done` wins over channel loss. Then the tick and the time limit are checked, and the loop
// sleeps until the next message, tick or deadline.
Session::LoopEnd Session::Run(const std::function<bool()>& done, DWORD limitMs, DWORD tickMs,
                              const std::function<void()>& onTick) {
  const DWORD start = GetTickCount();
  DWORD lastTick = start;
  MSG msg;
  for (;;) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (m_bInterrupted) return LoopEnd::kInterrupted;
    if (done()) return LoopEnd::kDone;
    if (m_bChannelLost) return LoopEnd::kChannelLost;
    const DWORD now = GetTickCount();
    if (onTick && now - lastTick >= tickMs) {
      onTick();
      lastTick = now;
    }
    // Checked after the tick, so a tick that falls due at the deadline still runs.
    if (limitMs != INFINITE && now - start >= limitMs) return LoopEnd::kTimedOut;
    DWORD wait = INFINITE;
    // For example, a 50 ms limit with 20 ms elapsed waits at most 30 ms; with no limit and no tick
    // the wait is INFINITE, and only a message wakes it.
    if (limitMs != INFINITE) wait = limitMs - (now - start);
    if (onTick && tickMs != INFINITE) {
      // Ticks are measured from the last tick, not from the start of the loop.
      const DWORD untilTick = tickMs - (now - lastTick);
      if (untilTick < wait) wait = untilTick;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
  }
}

int Session::RunServiceProgram(const char* argument) {
  // The path is quoted so that an executable directory containing spaces stays one argument.
  vt::WString line = TEXT("\"") + vt::ExecutableDirectory() + kServiceProgram + TEXT("\" ") + vt::Utf8ToUtf16(argument);
  // CreateProcessW may write into its command-line buffer, so it gets a writable, null-terminated
  // copy.
  std::vector<WCHAR> writable(line.begin(), line.end());
  writable.push_back(0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  // Stays 1 if the exit code cannot be read, which callers see as a failure.
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace velto
