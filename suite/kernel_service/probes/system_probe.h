// What the SystemInformation engine asks the operating system: facts that do not change while
// the machine runs, and counters it samples twice to tell a rate. One interface, a posix and a
// windows implementation (probes/posix, probes/windows), chosen by the build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kernel {
namespace probe {

struct DiskSpace {
  std::string name;        // posix: the device; windows: "C:\"
  std::string mount;       // posix: the mount point; windows: the drive again
  std::string fileSystem;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;  // what this process's user may still write
};

struct StaticFacts {
  std::string osName;
  std::string osVersion;
  std::string architecture;
  std::string machineName;
  std::string cpuModel;
  uint32_t logicalCores = 0;
  uint64_t memoryTotalBytes = 0;
  std::string runtime;  // what runs the windows build when it is not Windows itself
};
StaticFacts ReadStaticFacts();

// The machine's disks, each file system once, with their space now.
std::vector<DiskSpace> ReadDisks();

struct MemoryFigures {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
};
MemoryFigures ReadMemory();

// Time all processors spent since boot, busy and in all, in the system's own units.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
bool ReadCpuTimes(CpuTimes* times);

uint32_t CountProcesses();
uint64_t UptimeMilliseconds();

// Bytes each network interface has received and sent since it came up.
struct InterfaceCounters {
  std::string name;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};
std::vector<InterfaceCounters> ReadInterfaceCounters();

}  // namespace probe
}  // namespace kernel
