/*
 * Forks children that drop to the user nobody, either to re-run this program on one disabled test
 * or to run a callback in place.
 */
#include "tests/support/other_user_posix.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "platform/win32.h"

namespace testing_support {
namespace {

// Only calls that are safe in the child of a threaded process.
bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

// Called before the fork, so the child itself never converts text or allocates.
std::string ThisProgram() {
  win32::WCHAR path[win32::MAX_PATH] = {};
  win32::GetModuleFileNameW(nullptr, path, win32::MAX_PATH);
  return vt::Utf16ToUtf8(path);
}

}  // namespace

bool CanActAsAnotherUser() { return geteuid() == 0; }

pid_t StartTestAsNobody(const std::string& test, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {ThisProgram(), "--gtest_brief=1", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=" + test};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The argv pointers point into `args`, which is built before the fork and stays untouched until
  // execv.
  for (auto& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The group set and group are dropped first, while still root, since after setuid they could
    // no longer be changed. A failed drop or exec exits with 127.
    if (BecomeNobody()) execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

int WaitForChild(pid_t child) {
  if (child < 0) return -1;
  int status = 0;
  // Retried when a signal interrupts the wait.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // For example, a child killed by signal 9 yields 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunAsNobody(const std::function<int()>& act) {
  const pid_t child = fork();
  // Only the low 8 bits of act's result survive as the exit status; _exit skips atexit handlers
  // and stdio flushing in the child.
  if (child == 0) _exit(BecomeNobody() ? act() : 127);
  return WaitForChild(child);
}

}  // namespace testing_support
