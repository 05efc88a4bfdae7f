// The least a UI on the VeltoStore library does: a main frame window on its thread, the kernel
// service started and the channel opened, one listener, one message sent and one pushed message
// received through the message loop, everything closed again.
//
// It asks the service's Diagnostics module to push one message to this UI and to answer once
// (payloads are protocol-buffer messages; the few bytes here are written by hand so that the
// example needs nothing but the library). Exit code 0 when both came back.
#include <cstdio>

#include "store/listen_data.h"
#include "store/store_mgr.h"

using namespace win32;

namespace {

int g_pushed = 0;

class PushCounter : public Velto_ListenData {
 public:
  PushCounter() : Velto_ListenData(TEXT("example")) {}
  int OnKernelHandle(void* pMsg) override {
    const CMsg* message = static_cast<const CMsg*>(pMsg);
    if (vt::WString(message->szCommand) == TEXT("Pushed")) ++g_pushed;
    return 1;
  }
};

LRESULT CALLBACK MainFrame(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_KRN_MESSAGE) {
    CVeltoStoreMgr::GetInstance()->OnKernelHandle(reinterpret_cast<void*>(wParam));  // frees it
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Handles this thread's messages for up to `ms` or until `done`.
template <typename Done>
bool Pump(Done done, DWORD ms) {
  const DWORD start = GetTickCount();
  MSG msg;
  while (!done()) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (done()) break;
    if (GetTickCount() - start >= ms) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return true;
}

}  // namespace

int main() {
  CVeltoStoreMgr* store = CVeltoStoreMgr::GetInstance();
  WNDCLASSW wc{};
  wc.lpfnWndProc = &MainFrame;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = TEXT("MinimalVeltoUi");
  RegisterClassW(&wc);
  HWND frame = CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  store->SetMainFrame(frame);

  // Start the service (a running one is left as it is) and wait for its channel.
  bool started = false;
  if (store->InitKrnIPCClient() == 0) {
    store->EnableVtKernel();
    started = true;
    Pump([&] { return store->InitKrnIPCClient() != 0; }, 20000);
  }
  int result = 1;
  if (store->GetKernelSafeHandle() != nullptr) {
    auto* listener = new PushCounter;
    const char push[] = {0x08, 0x01, 0x10, 0x04};  // Push: count 1, size 4
    store->PostKrnMsg(TEXT("Diagnostics"), TEXT("Push"), const_cast<char*>(push), sizeof push, vt::WString());
    const char echo[] = {0x08, 0x01};  // Echo: answer once
    CMsg answer;
    const int answered = store->SendKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), const_cast<char*>(echo), sizeof echo, answer);
    Pump([] { return g_pushed > 0; }, 10000);
    std::printf("answered: %d, pushed messages heard: %d\n", answered, g_pushed);
    result = answered == 1 && g_pushed == 1 ? 0 : 1;
    if (started) store->SendKrnMsg(TEXT("Diagnostics"), TEXT("Stop"), nullptr, 0, answer);  // ours: stop it
    delete listener;
  } else {
    std::printf("the kernel service could not be reached\n");
  }
  store->CloseKernelHandle();
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  store->SetMainFrame(nullptr);
  DestroyWindow(frame);
  CVeltoStoreMgr::DestroyInstance();
  return result;
}
