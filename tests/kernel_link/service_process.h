// The kernel service as a test sees it from outside: its program beside the test program, the
// kernel channel's pipe, starting it, waiting until it serves, stopping it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/win32.h"

namespace kernel_test {

constexpr win32::DWORD kWaitMs = 10000;

// The kernel channel's pipe, as a UI opens it.
vt::WString KernelPipePath();
// Waits until the kernel channel is served (the service has started); false after `limitMs`.
bool WaitForKernelChannel(win32::DWORD limitMs = kWaitMs);
// Starts the service as its own process ("-s", each setting as --set key=value) and waits until
// it serves; false when it could not be started or did not come up.
bool StartKernelService(const std::vector<std::pair<std::string, std::string>>& settings);
// The same, keeping the service's process: its handle (the caller closes it, or hands it to
// KillKernelService), or null when it could not be started or did not come up.
win32::HANDLE StartKernelServiceProcess(const std::vector<std::pair<std::string, std::string>>& settings);
// Ends the service at once, as a crash would (TerminateProcess: SIGKILL on posix), waits until
// it has ended and closes `process`.
bool KillKernelService(win32::HANDLE process);
// Stops a running service (TidewellSvc --stop, which waits until it has ended); true when none
// runs afterwards.
bool StopKernelService();
// The service's log file (VELTO_SERVICE_LOG), as it is now; empty when there is none.
std::string ServiceLog();

}  // namespace kernel_test
