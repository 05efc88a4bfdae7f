// The plain posix way for comparison: a blocking stream socket between two processes, read and
// written 4,096 bytes at a time.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/platform/platform_measures.h"

namespace bench {
namespace {

// Builds an abstract socket address: sun_path[0] stays zero from the value-initialisation, the
// name follows and is cut to leave at least one trailing zero. Both ends pass sizeof(address), so
// the whole padded path is the name, and they meet only when both build it here from the same
// endpoint string.
sockaddr_un AddressOf(const std::string& endpoint) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name: nothing on disk.
  std::memcpy(address.sun_path + 1, endpoint.data(), std::min(endpoint.size(), sizeof(address.sun_path) - 2));
  return address;
}

constexpr size_t kPingBytes = 64;

// Loops because a stream read may return fewer bytes than asked; false on end of stream (0) or an
// error, with the buffer partly filled.
bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

const char* BaselineName() { return "blocking socket"; }

// Child role baseline-writer: writes `bytes` 4,096 at a time, the last write shorter (10,000 bytes
// go as 4,096, 4,096 and 1,808), then closes, which is the reader's end of stream.
void WriteChildBaseline(const std::string& endpoint, uint64_t bytes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = AddressOf(endpoint);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
  std::vector<char> chunk(4096, 'v');
  while (bytes > 0) {
    const size_t n = bytes < chunk.size() ? static_cast<size_t>(bytes) : chunk.size();
    const ssize_t sent = write(fd, chunk.data(), n);
    if (sent <= 0) break;
    bytes -= static_cast<uint64_t>(sent);
  }
  close(fd);
}

// Listens on an abstract name made from this process id, starts a writer child and reads until end
// of stream. Timing starts after accept, so child start-up is left out; megabytes are in units of
// 1,048,576 bytes, so 256 MiB gives 256.0. A setup failure returns an all-zero Throughput.
Throughput Baseline(uint64_t bytes) {
  Throughput t;
  const std::string endpoint = "velto-bench-" + std::to_string(getpid());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = AddressOf(endpoint);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 1) != 0) {
    close(listener);
    return t;
  }
  win32::HANDLE child = nullptr;
  if (!StartSelf("--velto-role=baseline-writer --velto-endpoint=" + endpoint +
                     " --velto-bytes=" + std::to_string(bytes),
                 &child)) {
    close(listener);
    return t;
  }
  const int fd = accept(listener, nullptr, nullptr);
  const double start = NowSeconds();
  std::vector<char> buffer(4096);
  uint64_t received = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    received += static_cast<uint64_t>(n);
  }
  t.seconds = NowSeconds() - start;
  t.megabytes = static_cast<double>(received) / (1024.0 * 1024.0);
  close(fd);
  close(listener);
  win32::WaitForSingleObject(child, win32::INFINITE);
  win32::CloseHandle(child);
  return t;
}

void EchoChildBaseline(const std::string& endpoint) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = AddressOf(endpoint);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
  char message[kPingBytes];
  while (ReadAll(fd, message, sizeof message) && WriteAll(fd, message, sizeof message)) {
  }
  close(fd);
}

// Times 64-byte write-then-read rounds with an echo child in microseconds; samples + 1000 rounds
// run and the first 1,000 are dropped as warm-up. Closing the connection ends the echo child's
// read loop before it is waited for.
Latency BaselinePingPong(int samples) {
  const std::string endpoint = "velto-bench-echo-" + std::to_string(getpid());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = AddressOf(endpoint);
  win32::HANDLE child = nullptr;
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0 ||
      !StartSelf("--velto-role=baseline-echo --velto-endpoint=" + endpoint, &child)) {
    close(listener);
    return Latency();
  }
  const int fd = accept(listener, nullptr, nullptr);
  char message[kPingBytes] = {};
  std::vector<double> rounds;
  for (int i = 0; i < samples + 1000; ++i) {  // the first thousand warm up
    const double start = NowSeconds();
    if (!WriteAll(fd, message, sizeof message) || !ReadAll(fd, message, sizeof message)) break;
    if (i >= 1000) rounds.push_back((NowSeconds() - start) * 1e6);
  }
  close(fd);
  close(listener);
  win32::WaitForSingleObject(child, win32::INFINITE);
  win32::CloseHandle(child);
  return LatencyOf(rounds);
}

}  // namespace bench
