// What the service asks the operating system about processes. One interface, a posix and a
// windows implementation (probes/posix, probes/windows), chosen by the build.
#pragma once

#include <cstdint>

namespace kernel {
namespace probe {

// True when process `processId` runs as the same user as this process; false when it does
// not, or when that cannot be told (the process has gone, or may not be looked at).
bool ProcessOfSameUser(uint32_t processId);

// This process's own figures, for the service's statistics and the soak test.
struct ProcessFigures {
  uint64_t residentBytes = 0;  // resident set (posix) or working set (windows)
  // Bytes the allocator has handed out and not had back; 0 where the platform does not tell.
  // Unlike the resident set, it does not count what the allocator keeps for reuse.
  uint64_t heapBytes = 0;
  uint32_t threads = 0;
  uint32_t handles = 0;  // open file descriptors (posix) or handles (windows)
  uint64_t cpuMicroseconds = 0;  // user and system time used so far
};
ProcessFigures OwnProcessFigures();

// Sets up the memory allocator for a process that runs for days with many threads. glibc gives
// threads up to eight arenas per core, and memory freed in an arena stays with it: under the
// service's changing load, freed memory spread over many arenas kept the resident set growing
// for minutes while what was in use stayed flat. Two arenas bound that. An arena count the
// user set (MALLOC_ARENA_MAX, GLIBC_TUNABLES) is kept. Nothing to do on windows, whose heap
// gives freed pages back itself.
void SetUpAllocatorForLongRun();

// Waits until process `processId` has ended, at most `limitMs`; true when it has (or never
// existed).
bool WaitForProcessExit(uint32_t processId, uint32_t limitMs);

}  // namespace probe
}  // namespace kernel
