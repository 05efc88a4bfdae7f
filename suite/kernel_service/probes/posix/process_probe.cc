/*
 * Reports on this process and on other processes through Linux's /proc files, glibc's malloc
 * interface and pid descriptors. Each function stands alone and reads the system afresh on every
 * call.
 */
#include "suite/kernel_service/probes/process_probe.h"

#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fstream>
#include <string>

namespace kernel {
namespace probe {

bool ProcessOfSameUser(uint32_t processId) {
  // Pid 0 is never counted as the same user's process.
  if (processId == 0) return false;
  struct stat st {};
  // A process's /proc folder belongs to its effective user.
  if (stat(("/proc/" + std::to_string(processId)).c_str(), &st) != 0) return false;
  return st.st_uid == geteuid();
}

void SetUpAllocatorForLongRun() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // An arena limit the environment already sets wins: MALLOC_ARENA_MAX, or any GLIBC_TUNABLES text
  // containing arena_max, means mallopt is not called.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr || (tunables != nullptr && std::strstr(tunables, "arena_max"))) return;
  mallopt(M_ARENA_MAX, 2);
}

ProcessFigures OwnProcessFigures() {
  ProcessFigures figures;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      uint64_t kib = 0;
      status >> kib;
      figures.residentBytes = kib * 1024;
    } else if (key == "Threads:") {
      status >> figures.threads;
    }
    // Drops the rest of each line, up to 1 MiB, so only the first word of a line is ever compared
    // with the keys.
    status.ignore(1 << 20, '\n');
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++figures.handles;
    }
    closedir(fds);
    if (figures.handles > 0) --figures.handles;  // the listing's own descriptor
  }
  const struct mallinfo2 heap = mallinfo2();
  figures.heapBytes = heap.uordblks + heap.hblkhd;  // small blocks in use, and blocks mapped alone
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // Seconds and microseconds are summed separately, user and system together: 1.7 s user and 0.4
    // s system give 1 000 000 + 1 100 000 = 2 100 000.
    figures.cpuMicroseconds = static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
                              static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  return figures;
}

bool WaitForProcessExit(uint32_t processId, uint32_t limitMs) {
  if (processId == 0) return true;
  // A pid file descriptor becomes readable when the process ends: nothing to poll for.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
  if (fd >= 0) {
    pollfd watch{fd, POLLIN, 0};
    int ready;
    do {
      // A timeout (0) and a failed poll both end in false; only a readable descriptor reports the
      // exit.
      ready = poll(&watch, 1, static_cast<int>(limitMs));
    } while (ready < 0 && errno == EINTR);
    close(fd);
    return ready > 0;
  }
  // ESRCH from pidfd_open means no such process, so it has already ended.
  if (errno == ESRCH) return true;
  // A kernel without pid descriptors: look every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // EPERM still proves the process exists under another user; the loop ends once kill fails with
  // any other error.
  while (kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace probe
}  // namespace kernel
