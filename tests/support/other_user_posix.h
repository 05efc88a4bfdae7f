// Tests that show what another local user can and cannot do run part of themselves as the user
// nobody. They need root (as the CI runs); a test without it skips. Posix only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

constexpr uid_t kNobody = 65534;

// True when this process may become another user.
bool CanActAsAnotherUser();

// Starts this program again as nobody, running only the disabled test `test`
// ("Suite.DISABLED_Name") with `extra` (--name=value) appended. Descriptors without
// close-on-exec stay open in it. Returns the child's process id, or -1.
pid_t StartTestAsNobody(const std::string& test, const std::vector<std::string>& extra);

// Waits for a child; its exit code, or 128 plus the signal that ended it, or -1.
int WaitForChild(pid_t child);

// Runs `act` as nobody in a forked child and returns its result (as an exit code, 0 to 255).
// After a fork of a threaded process only async-signal-safe calls are sound: `act` makes plain
// system calls on data prepared before.
int RunAsNobody(const std::function<int()>& act);

}  // namespace testing_support
