/*
 * Keeps the process information of each child test started through StartChildTest, in start order,
 * so tests can wait on, inspect or end them by index; the destructor ends any still running and
 * closes both handles of every one.
 */
#include "tests/kernel_link/ui_processes.h"

#include <gtest/gtest.h>

#include "tests/kernel_link/service_process.h"
#include "tests/support/child_process.h"

using namespace win32;

namespace kernel_test {

// A zero wait only asks whether the process has ended; a running one is terminated and waited for,
// so no child outlives the test.
UiProcesses::~UiProcesses() {
  for (PROCESS_INFORMATION& process : m_processes) {
    if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 9);
      WaitForSingleObject(process.hProcess, kWaitMs);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

bool UiProcesses::Start(const std::string& test, const std::string& extra) {
  PROCESS_INFORMATION process{};
  if (!testing_support::StartChildTest(test, extra, &process)) return false;
  m_processes.push_back(process);
  return true;
}

bool UiProcesses::AllSucceed(DWORD limitMs) {
  const DWORD start = GetTickCount();
  bool all = true;
  for (size_t i = 0; i < m_processes.size(); ++i) {
    const DWORD spent = GetTickCount() - start;
    // Clamps to zero once the shared budget is spent, so later processes are only polled: limit
    // 5000 and 6000 spent gives 0, not an unsigned wrap.
    const DWORD left = spent < limitMs ? limitMs - spent : 0;
    if (WaitForSingleObject(m_processes[i].hProcess, left) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "UI process " << i << " has not ended";
      all = false;
      // A process still running has no exit code to check.
      continue;
    }
    // 99 stays when the exit code cannot be read, so that counts as a failure.
    DWORD code = 99;
    GetExitCodeProcess(m_processes[i].hProcess, &code);
    if (code != 0) {
      ADD_FAILURE() << "UI process " << i << " ended with " << code;
      all = false;
    }
  }
  return all;
}

bool UiProcesses::Wait(DWORD limitMs) {
  const DWORD start = GetTickCount();
  for (const PROCESS_INFORMATION& process : m_processes) {
    const DWORD spent = GetTickCount() - start;
    // Unlike AllSucceed, stops at the first process that has not ended and reports nothing.
    if (WaitForSingleObject(process.hProcess, spent < limitMs ? limitMs - spent : 0) != WAIT_OBJECT_0) return false;
  }
  return true;
}

bool UiProcesses::Ended(size_t index) const {
  return WaitForSingleObject(m_processes.at(index).hProcess, 0) == WAIT_OBJECT_0;
}

bool UiProcesses::Succeeded(size_t index) const {
  DWORD code = 99;
  return Ended(index) && GetExitCodeProcess(m_processes.at(index).hProcess, &code) && code == 0;
}

// Leaves the handles open; the destructor closes them later.
bool UiProcesses::Kill(size_t index) {
  const HANDLE process = m_processes.at(index).hProcess;
  return TerminateProcess(process, 9) && WaitForSingleObject(process, kWaitMs) == WAIT_OBJECT_0;
}

}  // namespace kernel_test
