// When the machine last booted, and how long the boot took where the system records it. One
// interface, a posix and a windows implementation, chosen by the build.
#pragma once

#include <cstdint>
#include <string>

namespace kernel {
namespace probe {

struct BootFigures {
  int64_t bootTimeUnix = 0;  // seconds since 1970, UTC
  uint64_t uptimeMs = 0;
  bool durationsKnown = false;
  uint64_t firmwareMs = 0;
  uint64_t loaderMs = 0;
  uint64_t kernelMs = 0;
  uint64_t initrdMs = 0;
  uint64_t userspaceMs = 0;
  uint64_t totalMs = 0;
  std::string durationsSource;  // where they came from, or why there are none
};

BootFigures ReadBootFigures();

}  // namespace probe
}  // namespace kernel
