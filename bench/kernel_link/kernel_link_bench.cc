// The kernel link's figures, through the library as a UI uses it, against the kernel service
// running as its own process (started from this program's folder by EnableVtKernel):
//   - the median round trip of SendKrnMsg (the service's Diagnostics module answers once, then
//     ends the request);
//   - the rate at which messages pushed by the service reach a listener on the UI thread;
//   - next to them, the plain pipe loop and the plain ping-pong of the platform's own figures,
//     from the same run;
//   - with --idle-uis=N: N UI processes connected and subscribed, doing nothing, and what they
//     and the service cost meanwhile (CPU over ten seconds, the service's memory per UI).
// A plain program on both targets (run the windows one under Wine: scripts/wine-run). Besides
// its own lines it prints "figure" lines for scripts/bench.sh.
//
//   kernel_link_bench [--round-trips=N] [--pushes=N] [--idle-uis=N] [--round-trips-only=1]
//
// --round-trips-only leaves out everything but the round trips, for profiling them (perf stat
// counts the context switches and system calls of one exchange).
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

HWND MakeMainFrame(CVeltoStoreMgr* manager) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &MainFrame;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);
  HWND frame = CreateWindowExW(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  manager->SetMainFrame(frame);
  return frame;
}

bool Stats(CVeltoStoreMgr* manager, VeltoEngine::DiagStats* stats) {
  CMsg answer;
  if (Sent(manager, TEXT("Stats"), std::string(), &answer) != 1) return false;
  return stats->ParseFromArray(answer.GetPayload(), static_cast<int>(answer.GetPayloadSize()));
}

uint64_t CpuMicroseconds(HANDLE process) {
  FILETIME created, ended, kernelTime, userTime;
  if (!GetProcessTimes(process, &created, &ended, &kernelTime, &userTime)) return 0;
  const auto units = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return (units(kernelTime) + units(userTime)) / 10;
}

// The child role of --idle-uis: a UI that connects, subscribes and then only waits for
// messages, until it is ended.
int IdleUi() {
  CVeltoStoreMgr* manager = CVeltoStoreMgr::GetInstance();
  MakeMainFrame(manager);
  if (manager->InitKrnIPCClient() == 0) return 1;
  Sent(manager, TEXT("WaitSubscribed"), std::string(), nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

// `count` idle UIs against the running service: the service's memory per UI, and the CPU the
// service and the UIs use over ten seconds of doing nothing.
void MeasureIdleUis(CVeltoStoreMgr* manager, int count) {
  VeltoEngine::DiagStats before;
  if (!Stats(manager, &before)) return;
  std::vector<HANDLE> children;
  for (int i = 0; i < count; ++i) {
    HANDLE child = nullptr;
    if (!bench::StartSelf("--velto-role=idle-ui", &child)) break;
    children.push_back(child);
  }
  // Until every UI has subscribed (the service counts them); a setup step, not measured.
  VeltoEngine::DiagStats connected;
  const DWORD start = GetTickCount();
  while (Stats(manager, &connected) && connected.subscriptions() < before.subscriptions() + children.size() &&
         GetTickCount() - start < 120000) {
    Sleep(100);
  }
  const uint32_t subscribed = connected.subscriptions() - before.subscriptions();
  uint64_t uisBefore = 0;
  for (HANDLE child : children) uisBefore += CpuMicroseconds(child);
  // Two questions back to back tell what one costs the service; it is taken off the window's.
  VeltoEngine::DiagStats first, idleStart, idleEnd;
  Stats(manager, &first);
  Stats(manager, &idleStart);
  const double windowSeconds = 10;
  Sleep(static_cast<DWORD>(windowSeconds * 1000));  // the window in which nothing happens
  Stats(manager, &idleEnd);
  uint64_t uisAfter = 0;
  for (HANDLE child : children) uisAfter += CpuMicroseconds(child);
  const double askingMs = (idleStart.cpu_microseconds() - first.cpu_microseconds()) / 1000.0;
  const double serviceCpuMs =
      std::max(0.0, (idleEnd.cpu_microseconds() - idleStart.cpu_microseconds()) / 1000.0 - askingMs);
  const double uisCpuMs = (uisAfter - uisBefore) / 1000.0;
  const double perUiKiB = subscribed > 0
      ? (static_cast<double>(idleEnd.memory_bytes()) - static_cast<double>(before.memory_bytes())) / 1024.0 / subscribed
      : 0;
  std::printf("  %u idle UIs subscribed (of %zu started): over %.0f s the service used %.1f ms of CPU, the UIs %.1f ms;"
              " service memory %+.1f KiB per UI (%.1f MB before, %.1f MB with them)\n",
              subscribed, children.size(), windowSeconds, serviceCpuMs, uisCpuMs, perUiKiB,
              before.memory_bytes() / 1e6, idleEnd.memory_bytes() / 1e6);
  bench::Figure("krn.idle_uis", subscribed, "UIs");
  bench::Figure("krn.idle_service_cpu_ms_per_10s", serviceCpuMs, "ms");
  bench::Figure("krn.idle_uis_cpu_ms_per_10s", uisCpuMs, "ms");
  bench::Figure("krn.idle_service_kib_per_ui", perUiKiB, "KiB");
  for (HANDLE child : children) {
    TerminateProcess(child, 0);
    WaitForSingleObject(child, INFINITE);
    CloseHandle(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::ArgumentOf(argc, argv, "velto-role") == "idle-ui") return IdleUi();
  const int child = bench::RunChildRole(argc, argv);
  if (child >= 0) return child;
  const std::string roundTripsArg = bench::ArgumentOf(argc, argv, "round-trips");
  const std::string pushesArg = bench::ArgumentOf(argc, argv, "pushes");
  const int roundTrips = roundTripsArg.empty() ? 1000 : std::atoi(roundTripsArg.c_str());
  const int idleUis = std::atoi(bench::ArgumentOf(argc, argv, "idle-uis").c_str());
  const bool roundTripsOnly = !bench::ArgumentOf(argc, argv, "round-trips-only").empty();
  const uint32_t pushes = pushesArg.empty() ? 20000 : static_cast<uint32_t>(std::atoi(pushesArg.c_str()));

  CVeltoStoreMgr* manager = CVeltoStoreMgr::GetInstance();
  HWND frame = MakeMainFrame(manager);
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
  bench::Figure("krn.round_trip_us", Median(trips), "us");
  for (uint32_t size : {0u, 4096u, 65536u}) {
    if (roundTripsOnly) break;
    const uint32_t count = size == 0 ? pushes : size == 4096 ? pushes / 2 : pushes / 20;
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
    if (all) bench::Figure("krn.push_" + std::to_string(size) + "_msg_per_s", counter.heard / seconds, "msg/s");
  }
  if (idleUis > 0) MeasureIdleUis(manager, idleUis);

  delete counterOwned;
  if (!wasRunning) Sent(manager, TEXT("Stop"), std::string(), nullptr);  // started here: stopped here
  manager->CloseKernelHandle();
  manager->SetMainFrame(nullptr);
  DestroyWindow(frame);
  CVeltoStoreMgr::DestroyInstance();

  if (roundTripsOnly) return 0;
  const uint64_t baselineBytes = 256ull << 20;
  const bench::Throughput plain = bench::Baseline(baselineBytes);
  std::printf("  plain pipe loop (%s, 4096-byte operations): %.1f MB/s\n", bench::BaselineName(),
              plain.MegabytesPerSecond());
  const bench::Latency ping = bench::BaselinePingPong(roundTrips * 10);
  std::printf("  plain ping-pong (%s, 64 bytes each way): median %.1f us over %d\n", bench::BaselineName(),
              ping.median_us, ping.samples);
  bench::Figure("baseline.ping_pong_us", ping.median_us, "us");
  return 0;
}
