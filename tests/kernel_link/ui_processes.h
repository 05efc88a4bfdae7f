// Other UIs, each a process of its own: this test program started again, running one of its
// disabled tests (the child's part) as a UI on the library.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace kernel_test {

class UiProcesses {
 public:
  UiProcesses() = default;
  ~UiProcesses();  // kills those still running: a failed test leaves none behind
  UiProcesses(const UiProcesses&) = delete;
  UiProcesses& operator=(const UiProcesses&) = delete;

  // Starts one more, running `test` ("Suite.DISABLED_Name") with `extra` arguments.
  bool Start(const std::string& test, const std::string& extra);
  // Waits until every one has ended, at most `limitMs` in all; true when all ended with 0.
  bool AllSucceed(win32::DWORD limitMs);
  // Waits until every one has ended, at most `limitMs` in all; true when all have.
  bool Wait(win32::DWORD limitMs);
  // Whether process `index` has ended, and whether it ended with 0.
  bool Ended(size_t index) const;
  bool Succeeded(size_t index) const;
  // Ends process `index` at once, as a crash would, and waits until it has ended.
  bool Kill(size_t index);
  size_t Size() const { return m_processes.size(); }

 private:
  std::vector<win32::PROCESS_INFORMATION> m_processes;
};

}  // namespace kernel_test
