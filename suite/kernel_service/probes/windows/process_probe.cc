/*
 * Gives process facts on this platform: whether another process runs as the same user, this
 * process's own memory, handles, threads and CPU time, and waiting for a process to end. Each
 * figure is filled only when its system call succeeds, so a failed query leaves that field at its
 * default.
 */
#include "suite/kernel_service/probes/process_probe.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

namespace kernel {
namespace probe {
namespace {

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<BYTE> UserOf(HANDLE process) {
  std::vector<BYTE> sid;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return sid;
  DWORD size = 0;
  // The first call passes no buffer, only to learn the size needed. A size of zero means the token
  // could not be queried.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (IsValidSid(user)) {
      const DWORD length = GetLengthSid(user);
      sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + length);
    }
  }
  CloseHandle(token);
  return sid;
}

}  // namespace

// Compares raw SID bytes. An empty own SID gives false, so two unreadable tokens never count as
// one user. Process 0 and a process that cannot be opened also give false.
bool ProcessOfSameUser(uint32_t processId) {
  if (processId == 0) return false;
  HANDLE other = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (other == nullptr) return false;
  const std::vector<BYTE> theirs = UserOf(other);
  CloseHandle(other);
  const std::vector<BYTE> mine = UserOf(GetCurrentProcess());
  return !mine.empty() && mine == theirs;
}

// Does nothing on this platform.
void SetUpAllocatorForLongRun() {}

ProcessFigures OwnProcessFigures() {
  ProcessFigures figures;
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) figures.residentBytes = memory.WorkingSetSize;
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) figures.handles = handles;
  // The snapshot lists threads of all processes, so only those owned by this process id are
  // counted.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == self) ++figures.threads;
    }
    CloseHandle(snapshot);
  }
  FILETIME created, ended, kernelTime, userTime;
  if (GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernelTime, &userTime)) {
    const auto units = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // Kernel plus user time, divided by 10 to turn 100 ns units into microseconds: 25,000,000
    // units become 2,500,000 µs.
    figures.cpuMicroseconds = (units(kernelTime) + units(userTime)) / 10;  // 100 ns units
  }
  return figures;
}

bool WaitForProcessExit(uint32_t processId, uint32_t limitMs) {
  if (processId == 0) return true;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  // Invalid-parameter from OpenProcess is taken as the process being already gone, so the wait
  // succeeds. Any other failure, such as access denied, returns false.
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  const bool ended = WaitForSingleObject(process, limitMs) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

}  // namespace probe
}  // namespace kernel
