/*
 * Reads machine facts and counters from /proc, /etc/os-release, uname, sysconf and statvfs,
 * opening the files afresh on each call and keeping no state. CPU times, uptime and interface byte
 * counts are running totals, so a rate needs two calls. Trimmed and FieldOf parse the
 * key-separator-value lines that os-release, cpuinfo and meminfo share. kVirtualFileSystems
 * filters the mount table down to disks.
 */
#include "suite/kernel_service/probes/system_probe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

namespace kernel {
namespace probe {
namespace {

// File systems that hold no data of their own: the kernel's views, memory, and containers'
// plumbing. Whatever else is mounted counts as a disk.
const std::set<std::string> kVirtualFileSystems = {
    "autofs",     "binfmt_misc", "bpf",    "cgroup",  "cgroup2", "configfs", "debugfs", "devpts",   "devtmpfs",
    "efivarfs",   "fusectl",     "hugetlbfs", "mqueue", "nsfs",  "proc",     "pstore",  "ramfs",    "rpc_pipefs",
    "securityfs", "selinuxfs",   "sysfs",  "tmpfs",   "tracefs", "fuse.gvfsd-fuse", "fuse.portal", "squashfs"};

std::string Trimmed(const std::string& text) {
  // Strips blanks, tabs and double quotes at both ends, plus a trailing newline, so "Some OS" in
  // quotes yields Some OS; text made only of these gives an empty string.
  const size_t first = text.find_first_not_of(" \t\"");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\"\n");
  return text.substr(first, last - first + 1);
}

// The value after "key:" on the first line that starts with `key` in a "key: value" file.
std::string FieldOf(const std::string& file, const std::string& key, char separator) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The line is split at its first separator, so a value may hold more separators; lines without
    // one are skipped, and a missing file gives an empty result.
    const size_t at = line.find(separator);
    if (at == std::string::npos) continue;
    if (Trimmed(line.substr(0, at)) == key) return Trimmed(line.substr(at + 1));
  }
  return std::string();
}

uint64_t MeminfoBytes(const std::string& key) {
  std::istringstream value(FieldOf("/proc/meminfo", key, ':'));
  uint64_t kib = 0;
  value >> kib;
  // meminfo counts in kB: "MemTotal: 16384 kB" gives 16384 × 1024 = 16777216 bytes; a missing key
  // or file gives 0.
  return kib * 1024;
}

// /proc/mounts escapes blanks and backslashes in paths as octal.
std::string Unoctal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      // Three octal digits after a backslash make one byte: "/mnt/my\040disk" becomes "/mnt/my
      // disk".
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

StaticFacts ReadStaticFacts() {
  StaticFacts facts;
  utsname names{};
  if (uname(&names) == 0) {
    facts.osVersion = names.release;
    facts.architecture = names.machine;
    facts.machineName = names.nodename;
    facts.osName = names.sysname;
  }
  const std::string pretty = FieldOf("/etc/os-release", "PRETTY_NAME", '=');
  // With os-release present, the name reads like "Some OS (Linux)": the pretty name, then the
  // kernel's name.
  if (!pretty.empty()) facts.osName = pretty + " (" + facts.osName + ")";
  facts.cpuModel = FieldOf("/proc/cpuinfo", "model name", ':');
  if (facts.cpuModel.empty()) facts.cpuModel = FieldOf("/proc/cpuinfo", "Model", ':');        // ARM boards
  if (facts.cpuModel.empty()) facts.cpuModel = FieldOf("/proc/cpuinfo", "Processor", ':');
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  facts.logicalCores = online > 0 ? static_cast<uint32_t>(online) : 0;
  facts.memoryTotalBytes = MeminfoBytes("MemTotal");
  return facts;
}

std::vector<DiskSpace> ReadDisks() {
  std::vector<DiskSpace> disks;
  std::set<dev_t> seen;  // bind mounts show one file system many times
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mount, type;
    if (!(fields >> device >> mount >> type)) continue;
    if (kVirtualFileSystems.count(type) != 0) continue;
    mount = Unoctal(mount);
    struct stat st {};
    struct statvfs space {};
    if (stat(mount.c_str(), &st) != 0 || statvfs(mount.c_str(), &space) != 0 || space.f_blocks == 0) continue;
    // The first mount point met for a device is the one reported.
    if (!seen.insert(st.st_dev).second) continue;
    DiskSpace disk;
    disk.name = Unoctal(device);
    disk.mount = mount;
    disk.fileSystem = type;
    // Sizes are counted in f_frsize units: 1000000 blocks of 4096 bytes give 4096000000; f_bavail
    // leaves out blocks kept for root.
    disk.totalBytes = static_cast<uint64_t>(space.f_blocks) * space.f_frsize;
    disk.freeBytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    disks.push_back(disk);
  }
  return disks;
}

MemoryFigures ReadMemory() {
  MemoryFigures memory;
  memory.totalBytes = MeminfoBytes("MemTotal");
  memory.availableBytes = MeminfoBytes("MemAvailable");
  // A missing MemAvailable reads as 0; the clamp keeps available from exceeding total.
  if (memory.availableBytes > memory.totalBytes) memory.availableBytes = memory.totalBytes;
  return memory;
}

bool ReadCpuTimes(CpuTimes* times) {
  std::ifstream stat("/proc/stat");
  std::string label;
  // The first line of /proc/stat must be the aggregate cpu line.
  if (!(stat >> label) || label != "cpu") return false;
  // user nice system idle iowait irq softirq steal (guest time is inside user already)
  uint64_t value[8] = {};
  for (uint64_t& field : value) {
    if (!(stat >> field)) field = 0;
  }
  // With user 100, system 50, idle 800, iowait 50 and the rest 0, total is 1000, idle 850 and busy
  // 150. Once a read fails, every later field stays 0.
  const uint64_t idle = value[3] + value[4];
  times->total = 0;
  for (uint64_t field : value) times->total += field;
  times->busy = times->total - idle;
  return times->total > 0;
}

uint32_t CountProcesses() {
  uint32_t count = 0;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const char* name = entry->d_name;
      bool digits = *name != 0;
      // A name counts only when it is non-empty and made wholly of digits, as process folders are.
      for (const char* c = name; *c != 0; ++c) digits = digits && std::isdigit(static_cast<unsigned char>(*c));
      if (digits) ++count;
    }
    closedir(proc);
  }
  return count;
}

uint64_t UptimeMilliseconds() {
  std::ifstream uptime("/proc/uptime");
  double seconds = 0;
  uptime >> seconds;
  // The first number of /proc/uptime is seconds: 12.5 gives 12500; an unreadable file gives 0.
  return static_cast<uint64_t>(seconds * 1000.0);
}

std::vector<InterfaceCounters> ReadInterfaceCounters() {
  std::vector<InterfaceCounters> interfaces;
  std::ifstream dev("/proc/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    InterfaceCounters counters;
    counters.name = Trimmed(line.substr(0, colon));
    // received: bytes packets errs drop fifo frame compressed multicast; then sent: bytes ...
    std::istringstream fields(line.substr(colon + 1));
    uint64_t skip = 0;
    fields >> counters.bytesIn;
    // Skips the seven received fields between received bytes and sent bytes.
    for (int i = 0; i < 7; ++i) fields >> skip;
    fields >> counters.bytesOut;
    // An interface is kept only when every number up to the sent bytes was read.
    if (fields) interfaces.push_back(counters);
  }
  return interfaces;
}

}  // namespace probe
}  // namespace kernel
