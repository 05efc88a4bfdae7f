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
  uint32_t threads = 0;
  uint32_t handles = 0;  // open file descriptors (posix) or handles (windows)
  uint64_t cpuMicroseconds = 0;  // user and system time used so far
};
ProcessFigures OwnProcessFigures();

// Waits until process `processId` has ended, at most `limitMs`; true when it has (or never
// existed).
bool WaitForProcessExit(uint32_t processId, uint32_t limitMs);

}  // namespace probe
}  // namespace kernel
