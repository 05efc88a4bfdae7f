#include "suite/kernel_service/probes/boot_probe.h"

#include <windows.h>

namespace kernel {
namespace probe {

BootFigures ReadBootFigures() {
  BootFigures figures;
  figures.uptimeMs = GetTickCount64();
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // File time counts 100 ns steps from 1601; the Unix epoch is 11644473600 s later.
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const int64_t nowUnix = static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
  figures.bootTimeUnix = nowUnix - static_cast<int64_t>(figures.uptimeMs / 1000);
  figures.durationsSource =
      "not recorded where this service can read it: Windows keeps boot durations only in its "
      "Diagnostics-Performance event log";
  return figures;
}

}  // namespace probe
}  // namespace kernel
