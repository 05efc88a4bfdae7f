// The kernel link's figures, through the library as a UI uses it, against the kernel service
// running as its own process (started from this program's folder by EnableVtKernel):
//   - the median round trip of SendKrnMsg (the service's Diagnostics module answers once, then
//     ends the request);
//   - the rate at which messages pushed by the service reach a listener on the UI thread;
//   - next to them, the plain pipe loop of the platform's own figures, from the same run.
// A plain program on both targets (run the windows one under Wine: scripts/wine-run).
//
//   kernel_link_bench [--round-trips=N] [--pushes=N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/platform/platform_measures.h"
#include "ipc/channel_common.h"
#include "protocol/EngineMessages.pb.h"
#include "store/krn_msg.h"
#include "store/listen_data.h"
#include "store/store_mgr.h"

using namespace win32;

namespace {

const WCHAR kWindowClass[] = TEXT("VeltoKernelBenchMainFrame");

std::string Serialized(const google::protobuf::MessageLite& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

// Counts the "Pushed" messages that reach it.
class Counter : public Velto_ListenData {
 public:
  Counter() : Velto_ListenData(TEXT("bench")) {}
  int OnKernelHandle(void* pMsg) override {
    const CMsg* message = static_cast<const CMsg*>(pMsg);
    if (vt::WString(message->szCommand) == TEXT("Pushed")) {
      ++heard;
      bytes += message->GetPayloadSize();
    }
    return 1;
  }
  uint64_t heard = 0;
  uint64_t bytes = 0;
};

LRESULT CALLBACK MainFrame(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_KRN_MESSAGE) {
    CVeltoStoreMgr::GetInstance()->OnKernelHandle(reinterpret_cast<void*>(wParam));
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Handles this thread's messages until `done` holds or `limitMs` has passed.
template <typename Done>
bool Pump(Done done, DWORD limitMs) {
  const DWORD start = GetTickCount();
  MSG msg;
  for (;;) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (done()) return true;
    const DWORD spent = GetTickCount() - start;
    if (spent >= limitMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, limitMs - spent, QS_ALLINPUT);
  }
}

bool WaitForService(DWORD limitMs) {
  const vt::WString pipe = ipc::PipePathOf(KRN_UI_protocol::kKernelChannelName);
  const DWORD start = GetTickCount();
  while (!WaitNamedPipeW(pipe.c_str(), 1)) {
    if (GetLastError() == ERROR_SEM_TIMEOUT) return true;
    if (GetTickCount() - start > limitMs) return false;
    Sleep(10);  // nothing to wait on until the name exists
  }
  return true;
}

int Sent(CVeltoStoreMgr* manager, const WCHAR* command, const std::string& payload, CMsg* answer) {
  CMsg local;
  return manager->SendKrnMsg(TEXT("Diagnostics"), command, const_cast<char*>(payload.data()),
                             static_cast<unsigned long>(payload.size()), answer != nullptr ? *answer : local);
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int child = bench::RunChildRole(argc, argv);
  if (child >= 0) return child;
  const std::string roundTripsArg = bench::ArgumentOf(argc, argv, "round-trips");
  const std::string pushesArg = bench::ArgumentOf(argc, argv, "pushes");
  const int roundTrips = roundTripsArg.empty() ? 100 : std::atoi(roundTripsArg.c_str());
  const uint32_t pushes = pushesArg.empty() ? 20000 : static_cast<uint32_t>(std::atoi(pushesArg.c_str()));

  CVeltoStoreMgr* manager = CVeltoStoreMgr::GetInstance();
  WNDCLASSW wc{};
  wc.lpfnWndProc = &MainFrame;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);
  HWND frame = CreateWindowExW(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  manager->SetMainFrame(frame);
  auto* counterOwned = new Counter;  // unregisters itself before the manager goes
  Counter& counter = *counterOwned;

  const bool wasRunning = WaitForService(0);
  if (!wasRunning) manager->EnableVtKernel();
  if (!WaitForService(20000) || manager->InitKrnIPCClient() == 0) {
    std::fprintf(stderr, "kernel_link_bench: the kernel service could not be reached\n");
    return 1;
  }
  Sent(manager, TEXT("WaitSubscribed"), std::string(), nullptr);

  // SendKrnMsg round trip: one answer, then the end.
  VeltoEngine::DiagEcho echo;
  echo.set_count(1);
  const std::string echoBytes = Serialized(echo);
  std::vector<double> trips;
  for (int i = 0; i < roundTrips; ++i) {
    const double start = bench::NowSeconds();
    if (Sent(manager, TEXT("Echo"), echoBytes, nullptr) != 1) break;
    trips.push_back((bench::NowSeconds() - start) * 1e6);
  }

  // Pushed messages reaching the listener on this (the UI) thread.
  std::printf("kernel link, %s:\n", wasRunning ? "service already running" : "service started by EnableVtKernel");
  std::printf("  SendKrnMsg round trip: median %.1f us over %zu\n", Median(trips), trips.size());
  for (uint32_t size : {0u, 4096u}) {
    const uint32_t count = size == 0 ? pushes : pushes / 2;
    VeltoEngine::DiagPush push;
    push.set_count(count);
    push.set_size(size);
    counter.heard = 0;
    counter.bytes = 0;
    const double start = bench::NowSeconds();
    const std::string bytes = Serialized(push);
    manager->PostKrnMsg(TEXT("Diagnostics"), TEXT("Push"), const_cast<char*>(bytes.data()),
                        static_cast<unsigned long>(bytes.size()), vt::WString());
    const bool all = Pump([&] { return counter.heard >= count; }, 120000);
    const double seconds = bench::NowSeconds() - start;
    std::printf("  pushes of %u filler bytes to the UI thread: %llu/%u in %.3f s = %.0f msg/s, %.1f MB/s%s\n", size,
                static_cast<unsigned long long>(counter.heard), count, seconds, counter.heard / seconds,
                counter.bytes / seconds / 1e6, all ? "" : " (incomplete)");
  }

  delete counterOwned;
  if (!wasRunning) Sent(manager, TEXT("Stop"), std::string(), nullptr);  // started here: stopped here
  manager->CloseKernelHandle();
  manager->SetMainFrame(nullptr);
  DestroyWindow(frame);
  CVeltoStoreMgr::DestroyInstance();

  const uint64_t baselineBytes = 256ull << 20;
  const bench::Throughput plain = bench::Baseline(baselineBytes);
  std::printf("  plain pipe loop (%s, 4096-byte operations): %.1f MB/s\n", bench::BaselineName(),
              plain.MegabytesPerSecond());
  return 0;
}
