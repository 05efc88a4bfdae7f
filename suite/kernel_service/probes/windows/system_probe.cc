/*
 * Reads machine facts for this platform: operating system name and version, architecture, cores,
 * host name, processor model, memory, fixed disks, system CPU times, process count, uptime and
 * network byte counters. Each reader fills only what its system call returns, so failed queries
 * leave defaults or empty lists. ReadStaticFacts takes its memory total from ReadMemory.
 */
#include "suite/kernel_service/probes/system_probe.h"

#include <winsock2.h>
#include <ws2ipdef.h>  // before iphlpapi.h: it declares the interface table of 64-bit counters
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <vector>

#include "common/text.h"

namespace kernel {
namespace probe {
namespace {

std::string Narrow(const wchar_t* wide) { return vt::Utf16ToUtf8(wide); }

// A text value under HKEY_LOCAL_MACHINE, from the 64-bit view where there is one.
std::string MachineText(const wchar_t* key, const wchar_t* name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &opened) != ERROR_SUCCESS) return std::string();
  std::vector<wchar_t> value(512);
  // `size` is in bytes: 512 wide characters give 1024.
  DWORD type = 0, size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  const LONG result = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::string();
  // Registry text need not end in a null, so one is placed after the data read, clamped to the
  // last element: 40 bytes put it at index 20.
  value[std::min<size_t>(size / sizeof(wchar_t), value.size() - 1)] = 0;
  std::string text = Narrow(value.data());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Spaces are trimmed from both ends, and a value of only spaces gives an empty string.
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

// The OS name falls back to "Windows" when the registry gives none. The version, runtime, host
// name and processor model stay empty when their lookups fail.
StaticFacts ReadStaticFacts() {
  StaticFacts facts;
  facts.osName = MachineText(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
  if (facts.osName.empty()) facts.osName = "Windows";
  // RtlGetVersion tells the truth whatever the program's manifest says (GetVersionEx does not).
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  // RtlGetVersion is looked up at run time and returns 0 on success. Only then is the
  // "major.minor.build" version set.
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionCall>(
      reinterpret_cast<void*>(ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (rtlGetVersion != nullptr && rtlGetVersion(&version) == 0) {
    facts.osVersion = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + "." +
                      std::to_string(version.dwBuildNumber);
  }
  using WineVersionCall = const char*(__cdecl*)();
  auto wineVersion = reinterpret_cast<WineVersionCall>(
      reinterpret_cast<void*>(ntdll != nullptr ? GetProcAddress(ntdll, "wine_get_version") : nullptr));
  // The runtime is set only when ntdll exports wine_get_version.
  if (wineVersion != nullptr) facts.runtime = std::string("Wine ") + wineVersion();
  SYSTEM_INFO system{};
  // The native call reports the machine's own architecture, even to a 32-bit process running under
  // emulation.
  GetNativeSystemInfo(&system);
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: facts.architecture = "x64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: facts.architecture = "x86"; break;
    case PROCESSOR_ARCHITECTURE_ARM: facts.architecture = "ARM"; break;
    case 12: facts.architecture = "ARM64"; break;  // PROCESSOR_ARCHITECTURE_ARM64
    default: facts.architecture = "unknown"; break;
  }
  // dwNumberOfProcessors counts logical processors.
  facts.logicalCores = system.dwNumberOfProcessors;
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(name, &length)) facts.machineName = Narrow(name);
  facts.cpuModel = MachineText(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"ProcessorNameString");
  facts.memoryTotalBytes = ReadMemory().totalBytes;
  return facts;
}

// Lists fixed drives only. Drives whose space cannot be read, or that report a total of zero, are
// left out.
std::vector<DiskSpace> ReadDisks() {
  std::vector<DiskSpace> disks;
  std::vector<wchar_t> drives(512);
  // The result is a list of root strings, each ending in a null, with one more null at the end. A
  // length at or above the buffer size means the list did not fit, and nothing is returned.
  const DWORD length = GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data());
  if (length == 0 || length >= drives.size()) return disks;
  // Each step moves past one root and its null. The loop stops at the empty string that ends the
  // list.
  for (const wchar_t* drive = drives.data(); *drive != 0; drive += wcslen(drive) + 1) {
    if (GetDriveTypeW(drive) != DRIVE_FIXED) continue;
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(drive, &available, &total, &free) || total.QuadPart == 0) continue;
    DiskSpace disk;
    disk.name = Narrow(drive);
    disk.mount = disk.name;
    wchar_t fileSystem[MAX_PATH + 1] = {};
    if (GetVolumeInformationW(drive, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH + 1)) {
      disk.fileSystem = Narrow(fileSystem);
    }
    disk.totalBytes = total.QuadPart;
    // The free space is what the calling user may use, which per-user quotas can make smaller than
    // the disk's total free space.
    disk.freeBytes = available.QuadPart;
    disks.push_back(disk);
  }
  return disks;
}

MemoryFigures ReadMemory() {
  MemoryFigures memory;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    memory.totalBytes = status.ullTotalPhys;
    memory.availableBytes = status.ullAvailPhys;
  }
  return memory;
}

// The times are sums since the system started, in 100 ns units.
bool ReadCpuTimes(CpuTimes* times) {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return false;
  // Kernel time includes the idle time.
  times->total = FileTimeValue(kernel) + FileTimeValue(user);
  const uint64_t idleTime = FileTimeValue(idle);
  // With kernel 800 (idle 500 included) and user 200, total is 1000 and busy is 500. Busy is
  // clamped at 0 if idle ever exceeds the total.
  times->busy = times->total > idleTime ? times->total - idleTime : 0;
  // Returns false when the call fails or the total is zero.
  return times->total > 0;
}

uint32_t CountProcesses() {
  uint32_t count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) ++count;
  CloseHandle(snapshot);
  return count;
}

uint64_t UptimeMilliseconds() { return GetTickCount64(); }

std::vector<InterfaceCounters> ReadInterfaceCounters() {
  std::vector<InterfaceCounters> interfaces;
  MIB_IF_TABLE2* table = nullptr;
  // GetIfTable2 allocates the table, and FreeMibTable must release it.
  if (GetIfTable2(&table) != NO_ERROR || table == nullptr) return interfaces;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    // Filter interfaces (the lower layers of one adapter) repeat their adapter's counters.
    if (row.InterfaceAndOperStatusFlags.FilterInterface) continue;
    InterfaceCounters counters;
    // The interface's alias is used when set, otherwise its description.
    counters.name = Narrow(row.Alias[0] != 0 ? row.Alias : row.Description);
    counters.bytesIn = row.InOctets;
    counters.bytesOut = row.OutOctets;
    interfaces.push_back(counters);
  }
  // Counters were copied into `interfaces` first, so nothing refers to the table after it is
  // freed.
  FreeMibTable(table);
  return interfaces;
}

}  // namespace probe
}  // namespace kernel
