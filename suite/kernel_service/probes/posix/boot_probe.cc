#include "suite/kernel_service/probes/boot_probe.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "suite/kernel_service/probes/system_probe.h"

namespace kernel {
namespace probe {
namespace {

// The boot's timestamps as systemd's manager keeps them (microseconds on the monotonic clock,
// the firmware's and loader's counted back from the kernel's start), read with busctl. The
// properties come back one a line: "t 123456".
bool ReadSystemdTimestamps(std::vector<uint64_t>* stamps, std::string* problem) {
  FILE* pipe = popen(
      "busctl --system --timeout=2 get-property org.freedesktop.systemd1 /org/freedesktop/systemd1 "
      "org.freedesktop.systemd1.Manager FirmwareTimestampMonotonic LoaderTimestampMonotonic "
      "KernelTimestampMonotonic InitRDTimestampMonotonic UserspaceTimestampMonotonic "
      "FinishTimestampMonotonic 2>/dev/null",
      "r");
  if (pipe == nullptr) {
    *problem = "busctl could not be started";
    return false;
  }
  std::string output;
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = pclose(pipe);
  std::istringstream lines(output);
  std::string type;
  uint64_t value = 0;
  stamps->clear();
  while (lines >> type >> value) {
    if (type != "t") break;
    stamps->push_back(value);
  }
  if (status != 0 || stamps->size() != 6) {
    *problem = "systemd's boot timestamps could not be read over D-Bus";
    return false;
  }
  return true;
}

}  // namespace

BootFigures ReadBootFigures() {
  BootFigures figures;
  figures.uptimeMs = UptimeMilliseconds();
  // The kernel's own record of the boot moment; the uptime counts from the same instant.
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      stat >> figures.bootTimeUnix;
      break;
    }
    stat.ignore(1 << 20, '\n');
  }
  if (figures.bootTimeUnix == 0) figures.bootTimeUnix = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(figures.uptimeMs / 1000);

  // This folder exists exactly when systemd booted the machine.
  struct stat booted {};
  if (::stat("/run/systemd/system", &booted) != 0 || !S_ISDIR(booted.st_mode)) {
    figures.durationsSource = "not recorded: the machine was not booted by systemd";
    return figures;
  }
  std::vector<uint64_t> stamps;
  if (!ReadSystemdTimestamps(&stamps, &figures.durationsSource)) return figures;
  const uint64_t firmware = stamps[0], loader = stamps[1], initrd = stamps[3], userspace = stamps[4],
                 finish = stamps[5];
  if (finish == 0) {
    figures.durationsSource = "not yet known: systemd has not finished starting the machine";
    return figures;
  }
  figures.durationsKnown = true;
  figures.firmwareMs = firmware > loader ? (firmware - loader) / 1000 : 0;
  figures.loaderMs = loader / 1000;
  figures.kernelMs = (initrd != 0 ? initrd : userspace) / 1000;
  figures.initrdMs = initrd != 0 && userspace > initrd ? (userspace - initrd) / 1000 : 0;
  figures.userspaceMs = finish > userspace ? (finish - userspace) / 1000 : 0;
  figures.totalMs = figures.firmwareMs + figures.loaderMs + figures.kernelMs + figures.initrdMs + figures.userspaceMs;
  figures.durationsSource = "systemd";
  return figures;
}

}  // namespace probe
}  // namespace kernel
