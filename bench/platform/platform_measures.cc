/*
 * Measures the platform's own costs for comparison: the CPU a process spends while a thread idles
 * in a message loop or on pending pipe operations, how long a posted message takes to wake a
 * waiting thread, and how fast 4,096-byte overlapped pipe operations move data between two
 * processes. Each two-process measure runs this same program again through StartSelf with a
 * --velto-role argument, which RunChildRole in the copy turns into the matching writer or echo
 * routine. Helper threads set a ready event once their window or pending operation exists, and the
 * caller waits on it before measuring.
 */
#include "bench/platform/platform_measures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text.h"

using namespace win32;

namespace bench {

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// CPU of the whole process, kernel plus user, in milliseconds: FILETIME counts 100-ns units, so
// 25,000,000 units give 2,500 ms. Returns 0 if the times cannot be read.
double ProcessCpuMs() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  auto units = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(units(kernel) + units(user)) / 10000.0;
}

// Idles the calling thread for `seconds` and reports what the process spent meanwhile.
IdleCost MeasureIdle(double seconds) {
  IdleCost cost;
  const double cpu_before = ProcessCpuMs();
  const double wall_before = NowSeconds();
  // The seconds are cut to whole milliseconds (3.0 gives 3000), and the CPU reading is
  // process-wide, so it includes the helper threads whose idling is being measured.
  Sleep(static_cast<DWORD>(seconds * 1000));
  cost.seconds = NowSeconds() - wall_before;
  cost.cpu_ms = ProcessCpuMs() - cpu_before;
  return cost;
}

LRESULT CALLBACK BenchProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A message-only window (HWND_MESSAGE parent) gives a thread a target for PostMessageW; the class
// is registered once per process by the static initialiser, even when several threads create
// windows.
HWND CreateBenchWindow() {
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = BenchProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = TEXT("VeltoBenchWindow");
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, TEXT("VeltoBenchWindow"), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

struct LoopThread {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HWND hwnd = nullptr;
};

// The window is created on this thread so posts to it queue here; ready is set only after hwnd is
// stored, and the loop ends at WM_QUIT.
DWORD WINAPI IdleLoop(LPVOID p) {
  auto* t = static_cast<LoopThread*>(p);
  t->hwnd = CreateBenchWindow();
  SetEvent(t->ready);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  DestroyWindow(t->hwnd);
  return 0;
}

vt::WString BenchPipeName(const char* stem) {
  std::string name = std::string("\\\\.\\pipe\\") + stem + "_" + std::to_string(GetCurrentProcessId()) +
                     "_" + std::to_string(GetTickCount());
  return vt::Utf8ToUtf16(name);
}

// Overlapped duplex byte pipe with unlimited instances, so IdlePipeWait can create two instances
// of one name.
HANDLE MakeServer(const vt::WString& name) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0,
                          0, 5000, nullptr);
}

HANDLE OpenClient(const vt::WString& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

struct PipeWaiter {
  HANDLE pipe;
  HANDLE stop;
  HANDLE ready;
  bool server;
};

void CALLBACK Ignore(DWORD, DWORD, LPOVERLAPPED) {}

// Leaves one operation pending (a connect on a server, a read on a client), then waits alertably,
// also on posted and sent messages; only the stop event, index 0, ends the loop, and any other
// wake-up just waits again.
DWORD WINAPI IdlePipeThread(LPVOID p) {
  auto* w = static_cast<PipeWaiter*>(p);
  OVERLAPPED ov{};
  char buffer[4096];
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (w->server) {
    ConnectNamedPipe(w->pipe, &ov);  // nobody comes
  } else {
    ReadFileEx(w->pipe, buffer, sizeof(buffer), &ov, Ignore);  // nothing is written
  }
  SetEvent(w->ready);
  HANDLE handles[2] = {w->stop, ov.hEvent};
  while (MsgWaitForMultipleObjectsEx(2, handles, INFINITE, QS_POSTMESSAGE | QS_SENDMESSAGE,
                                     MWMO_ALERTABLE) != WAIT_OBJECT_0) {
  }
  CloseHandle(w->pipe);  // ends the pending operation before `ov` and `buffer` go
  // An alertable zero wait lets a completion routine queued by the close run while `ov` and
  // `buffer` still exist.
  SleepEx(0, TRUE);
  CloseHandle(ov.hEvent);
  return 0;
}

// One operation in flight: waits alertably until its routine has run.
struct Flight {
  OVERLAPPED ov{};
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;
};

// The cast back is valid because ov is Flight's first member, so every OVERLAPPED given to an
// operation with Landed must be the one inside a Flight.
void CALLBACK Landed(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
  Flight* f = reinterpret_cast<Flight*>(ov);
  f->done = true;
  f->error = error;
  f->bytes = bytes;
}

// Completion routines run only while the issuing thread waits alertably; the loop covers wake-ups
// for other routines.
void AwaitFlight(Flight& f) {
  while (!f.done) SleepEx(INFINITE, TRUE);
}

// Child role pipe-writer: one WriteFileEx of at most 4,096 bytes at a time, each awaited before
// the next; returns 2 if the pipe cannot be opened, 3 if a write cannot be issued, 4 if one
// completes with an error, 0 after all bytes.
int PipeWriterChild(const std::string& name, uint64_t bytes) {
  HANDLE pipe = OpenClient(vt::Utf8ToUtf16(name));
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  std::vector<char> chunk(4096, 'v');
  uint64_t left = bytes;
  while (left > 0) {
    const DWORD n = static_cast<DWORD>(std::min<uint64_t>(left, chunk.size()));
    Flight f;
    if (!WriteFileEx(pipe, chunk.data(), n, &f.ov, Landed)) return 3;
    AwaitFlight(f);
    if (f.error != ERROR_SUCCESS) return 4;
    left -= n;
  }
  CloseHandle(pipe);
  return 0;
}

}  // namespace

// Value of the first --name=value argument; an absent argument and an empty value both give an
// empty string.
std::string ArgumentOf(int argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return std::string();
}

// CreateProcessW may modify the command line, hence the writable copy; the path is quoted for
// spaces and no handles are inherited. The caller owns *process and must close it.
bool StartSelf(const std::string& arguments, HANDLE* process) {
  WCHAR self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  vt::WString line = TEXT("\"") + vt::WString(self) + TEXT("\" ") + vt::Utf8ToUtf16(arguments);
  std::vector<WCHAR> writable(line.begin(), line.end());
  writable.push_back(0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  *process = info.hProcess;
  return true;
}

// -1 when there is no --velto-role, so the caller goes on as the parent; 1 for an unknown role.
// --velto-bytes is read as decimal and is 0 when absent.
int RunChildRole(int argc, char** argv) {
  const std::string role = ArgumentOf(argc, argv, "velto-role");
  if (role.empty()) return -1;
  const uint64_t bytes = std::strtoull(ArgumentOf(argc, argv, "velto-bytes").c_str(), nullptr, 10);
  if (role == "pipe-writer") return PipeWriterChild(ArgumentOf(argc, argv, "velto-pipe"), bytes);
  if (role == "baseline-writer") {
    WriteChildBaseline(ArgumentOf(argc, argv, "velto-endpoint"), bytes);
    return 0;
  }
  if (role == "baseline-echo") {
    EchoChildBaseline(ArgumentOf(argc, argv, "velto-endpoint"));
    return 0;
  }
  return 1;
}

IdleCost IdleMessageLoop(double seconds) {
  LoopThread t;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, IdleLoop, &t, 0, &id);
  // Measuring starts only once the loop thread has its window, so t.hwnd is set before WM_QUIT is
  // posted to it.
  WaitForSingleObject(t.ready, INFINITE);
  const IdleCost cost = MeasureIdle(seconds);
  PostMessageW(t.hwnd, WM_QUIT, 0, 0);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(t.ready);
  return cost;
}

IdleCost IdlePipeWait(double seconds) {
  const vt::WString name = BenchPipeName("velto_bench_idle");
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // One instance connected (its client reads), one listening (its server waits for a client).
  HANDLE connected_server = MakeServer(name);
  // Opened before the second instance exists, so this client connects to connected_server.
  HANDLE client = OpenClient(name);
  HANDLE listening = MakeServer(name);
  PipeWaiter waiters[2] = {{listening, stop, CreateEventW(nullptr, TRUE, FALSE, nullptr), true},
                           {client, stop, CreateEventW(nullptr, TRUE, FALSE, nullptr), false}};
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = CreateThread(nullptr, 0, IdlePipeThread, &waiters[i], 0, nullptr);
    WaitForSingleObject(waiters[i].ready, INFINITE);
  }
  const IdleCost cost = MeasureIdle(seconds);
  SetEvent(stop);
  WaitForMultipleObjects(2, threads, TRUE, INFINITE);
  for (int i = 0; i < 2; ++i) {
    CloseHandle(threads[i]);
    CloseHandle(waiters[i].ready);
  }
  // The listening instance and the client were closed by their threads; only this handle is left.
  CloseHandle(connected_server);
  CloseHandle(stop);
  return cost;
}

namespace {
// ack is auto-reset, so each wait consumes the one signal of one received message; posted_at is
// atomic because the poster writes it and the receiver reads it.
struct Receiver {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HWND hwnd = nullptr;
  std::atomic<double> posted_at{0};
  std::vector<double> latencies;  // written by the receiver, read after it ended
};

DWORD WINAPI ReceiveAndTime(LPVOID p) {
  auto* r = static_cast<Receiver*>(p);
  r->hwnd = CreateBenchWindow();
  SetEvent(r->ready);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_USER) {
      r->latencies.push_back(NowSeconds() - r->posted_at.load());
      SetEvent(r->ack);
    }
  }
  DestroyWindow(r->hwnd);
  return 0;
}
}  // namespace

// One message in flight at a time: each post waits for the ack. The receiver stores seconds,
// turned into microseconds only after its thread has ended.
Latency PostToWake(int samples) {
  Receiver r;
  HANDLE thread = CreateThread(nullptr, 0, ReceiveAndTime, &r, 0, nullptr);
  WaitForSingleObject(r.ready, INFINITE);
  for (int i = 0; i < samples; ++i) {
    Sleep(1);  // the receiver is asleep in GetMessageW again
    r.posted_at.store(NowSeconds());
    PostMessageW(r.hwnd, WM_USER, 0, 0);
    WaitForSingleObject(r.ack, INFINITE);
  }
  PostMessageW(r.hwnd, WM_QUIT, 0, 0);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(r.ready);
  CloseHandle(r.ack);
  for (double& seconds : r.latencies) seconds *= 1e6;
  return LatencyOf(r.latencies);
}

// Sorts a copy; the median is the element at size/2 (the upper one for an even count) and p99 the
// one at size*99/100, capped at the last. With 2,000 samples these are indices 1,000 and 1,980;
// with 50, p99 is index 49, the maximum. Empty input gives zero figures.
Latency LatencyOf(std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  Latency l;
  l.samples = static_cast<int>(samples_us.size());
  if (!samples_us.empty()) {
    l.median_us = samples_us[samples_us.size() / 2];
    l.p99_us = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
    l.max_us = samples_us.back();
  }
  return l;
}

// Prints "figure <key> <value> <unit>" with six significant digits and flushes at once, so a
// script reading the output through a pipe sees each line as it is printed.
void Figure(const std::string& key, double value, const char* unit) {
  std::printf("figure %s %.6g %s\n", key.c_str(), value, unit);
  std::fflush(stdout);
}

Throughput OverlappedPipe(uint64_t bytes) {
  Throughput t;
  const vt::WString name = BenchPipeName("velto_bench_flow");
  HANDLE server = MakeServer(name);
  if (server == INVALID_HANDLE_VALUE) return t;
  OVERLAPPED connect{};
  connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The connect is left pending before the child starts, so the child's open finds a listening
  // instance and the event signals once it is in.
  ConnectNamedPipe(server, &connect);
  HANDLE child = nullptr;
  if (!StartSelf("--velto-role=pipe-writer --velto-pipe=" + vt::Utf16ToUtf8(name) +
                     " --velto-bytes=" + std::to_string(bytes),
                 &child)) {
    CloseHandle(server);
    CloseHandle(connect.hEvent);
    return t;
  }
  WaitForSingleObject(connect.hEvent, INFINITE);
  const double start = NowSeconds();
  std::vector<char> buffer(4096);
  uint64_t received = 0;
  for (;;) {
    Flight f;
    if (!ReadFileEx(server, buffer.data(), 4096, &f.ov, Landed)) break;
    AwaitFlight(f);
    // Ends when a read fails or brings nothing, as happens after the writer has closed its end.
    if (f.error != ERROR_SUCCESS || f.bytes == 0) break;
    received += f.bytes;
  }
  t.seconds = NowSeconds() - start;
  t.megabytes = static_cast<double>(received) / (1024.0 * 1024.0);
  WaitForSingleObject(child, INFINITE);
  CloseHandle(child);
  CloseHandle(server);
  CloseHandle(connect.hEvent);
  return t;
}

}  // namespace bench
