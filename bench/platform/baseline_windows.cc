// The plain Windows way for comparison: a blocking named pipe (no overlapped I/O) between two
// processes, read and written 4,096 bytes at a time with ReadFile/WriteFile.
#include <string>
#include <vector>

#include "bench/platform/platform_measures.h"
#include "common/text.h"

using namespace win32;

namespace bench {

const char* BaselineName() { return "blocking named pipe"; }

// Child role baseline-writer: opens the parent's pipe and writes `bytes` in chunks of at most
// 4,096, taking off what each WriteFile reports; closing the handle ends the parent's read loop.
void WriteChildBaseline(const std::string& endpoint, uint64_t bytes) {
  HANDLE pipe = CreateFileW(vt::Utf8ToUtf16(endpoint).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return;
  std::vector<char> chunk(4096, 'v');
  while (bytes > 0) {
    const DWORD n = bytes < chunk.size() ? static_cast<DWORD>(bytes) : static_cast<DWORD>(chunk.size());
    DWORD written = 0;
    if (!WriteFile(pipe, chunk.data(), n, &written, nullptr) || written == 0) break;
    bytes -= written;
  }
  CloseHandle(pipe);
}

// One inbound byte-mode instance with default buffer sizes, named after this process id so that
// simultaneous runs differ. Reading stops when ReadFile fails or returns nothing, once the child
// has written everything and closed; time and megabytes (1,048,576-byte units) count from the
// connection on.
Throughput Baseline(uint64_t bytes) {
  Throughput t;
  const std::string name = "\\\\.\\pipe\\velto_bench_plain_" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(vt::Utf8ToUtf16(name).c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 5000, nullptr);
  if (server == INVALID_HANDLE_VALUE) return t;
  HANDLE child = nullptr;
  if (!StartSelf("--velto-role=baseline-writer --velto-endpoint=" + name + " --velto-bytes=" + std::to_string(bytes),
                 &child)) {
    CloseHandle(server);
    return t;
  }
  ConnectNamedPipe(server, nullptr);  // blocks until the child opens (or it came first)
  const double start = NowSeconds();
  std::vector<char> buffer(4096);
  uint64_t received = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(server, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) || n == 0) break;
    received += n;
  }
  t.seconds = NowSeconds() - start;
  t.megabytes = static_cast<double>(received) / (1024.0 * 1024.0);
  WaitForSingleObject(child, INFINITE);
  CloseHandle(child);
  CloseHandle(server);
  return t;
}

namespace {

constexpr DWORD kPingBytes = 64;

// Loops over ReadFile until all `size` bytes are in; false on failure or a zero-byte read, as when
// the other end has closed.
bool ReadAll(HANDLE pipe, char* data, DWORD size) {
  while (size > 0) {
    DWORD n = 0;
    if (!ReadFile(pipe, data, size, &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

// A single WriteFile; anything short of the whole message counts as failure.
bool WriteAll(HANDLE pipe, const char* data, DWORD size) {
  DWORD n = 0;
  return WriteFile(pipe, data, size, &n, nullptr) && n == size;
}

}  // namespace

// Child role baseline-echo: sends back each 64-byte message until a read or write fails.
void EchoChildBaseline(const std::string& endpoint) {
  HANDLE pipe = CreateFileW(vt::Utf8ToUtf16(endpoint).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return;
  char message[kPingBytes];
  while (ReadAll(pipe, message, kPingBytes) && WriteAll(pipe, message, kPingBytes)) {
  }
  CloseHandle(pipe);
}

// Duplex pipe with 4,096-byte buffers; of the samples + 1000 timed rounds only those after the
// first 1,000 are kept, in microseconds. A setup failure gives an empty Latency.
Latency BaselinePingPong(int samples) {
  const std::string name = "\\\\.\\pipe\\velto_bench_echo_" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(vt::Utf8ToUtf16(name).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 5000, nullptr);
  if (server == INVALID_HANDLE_VALUE) return Latency();
  HANDLE child = nullptr;
  if (!StartSelf("--velto-role=baseline-echo --velto-endpoint=" + name, &child)) {
    CloseHandle(server);
    return Latency();
  }
  ConnectNamedPipe(server, nullptr);
  char message[kPingBytes] = {};
  std::vector<double> rounds;
  for (int i = 0; i < samples + 1000; ++i) {  // the first thousand warm up
    const double start = NowSeconds();
    if (!WriteAll(server, message, kPingBytes) || !ReadAll(server, message, kPingBytes)) break;
    if (i >= 1000) rounds.push_back((NowSeconds() - start) * 1e6);
  }
  CloseHandle(server);  // the child's read fails and it ends
  WaitForSingleObject(child, INFINITE);
  CloseHandle(child);
  return LatencyOf(rounds);
}

}  // namespace bench
