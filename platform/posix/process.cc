// Processes: starting a program with a Windows command line, waiting for it and its exit code,
// and CPU times.
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/kernel.h"
#include "platform/posix/text_util.h"

// The parent's own environment, passed to the child when the caller gives no block.
extern char** environ;

namespace win32 {
namespace detail {
namespace {

// The kernel object behind a process handle. Waits see it as signalled once `finished` is set,
// which only the reaper thread does.
class ProcessObject : public KernelObject {
 public:
  bool IsSignaled() const override { return finished; }
  pid_t pid = 0;
  bool finished = false;           // dispatcher lock
  DWORD exit_code = STILL_ACTIVE;  // dispatcher lock
  bool terminated = false;         // dispatcher lock: TerminateProcess chose the exit code
  rusage usage{};                  // dispatcher lock, once finished
  // Set once at creation, before the object is shared, so it is read without the lock.
  uint64_t created = 0;            // FILETIME units
  uint64_t ended = 0;              // dispatcher lock
};

// 100-nanosecond units since 1601-01-01, the FILETIME clock.
uint64_t FileTimeNow() {
  // 11644473600 is the number of seconds from 1601-01-01 to the Unix epoch.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

// A timeval in 100-nanosecond units: 1 s 500000 µs gives 15000000.
uint64_t Units(const timeval& t) {
  return static_cast<uint64_t>(t.tv_sec) * 10000000ull + static_cast<uint64_t>(t.tv_usec) * 10;
}

// A null out pointer is skipped, so each time argument of the callers is optional.
void Put(uint64_t value, LPFILETIME out) {
  if (out == nullptr) return;
  out->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// Waits for the child in the background, so that its handle is signalled when it ends.
void* Reap(void* arg) {
  // Takes ownership of the heap-allocated shared_ptr made by CreateProcessW and frees the holder.
  // This keeps the object alive until the child has been reaped.
  auto* holder = static_cast<std::shared_ptr<ProcessObject>*>(arg);
  std::shared_ptr<ProcessObject> process = std::move(*holder);
  delete holder;
  int status = 0;
  rusage usage{};
  pid_t rc;
  // wait4 is retried on EINTR so that a signal to this thread does not leave the process
  // unsignalled.
  do {
    rc = wait4(process->pid, &status, 0, &usage);
  } while (rc < 0 && errno == EINTR);
  std::lock_guard<std::mutex> guard(DispatcherLock());
  // When TerminateProcess has already stored the caller's exit code, the status from wait4 does
  // not overwrite it. A failed wait4 gives exit code 1.
  if (!process->terminated) {
    // A program killed by a signal reports 128 + the signal, as shells do.
    process->exit_code = rc < 0             ? 1u
                         : WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                             : 128u + static_cast<DWORD>(WTERMSIG(status));
  }
  process->usage = usage;
  process->ended = FileTimeNow();
  process->finished = true;
  // Called under the dispatcher lock, after `finished` is set, so woken waiters see the process as
  // ended.
  WakeWaiters(process.get());
  return nullptr;
}

// Splits a command line as the Microsoft C runtime does: blanks separate arguments, double
// quotes group them, 2n backslashes before a quote give n and the quote acts, 2n+1 give n and
// a literal quote, other backslashes are literal.
std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
  // Example: "x y" z\"w gives two arguments, x y and z"w. Blanks end an argument only outside
  // quotes.
  std::vector<std::u16string> args;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size()) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == u'"') {
        arg.append(slashes / 2, u'\\');
        if (slashes % 2 == 1) {
          arg.push_back(u'"');
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(slashes, u'\\');
      // Backslashes not followed by a quote are kept as typed, even at the end of the line.
      if (i >= line.size()) break;
      if (!quoted && (line[i] == u' ' || line[i] == u'\t')) break;
      arg.push_back(line[i++]);
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// An environment block: "name=value" strings, each terminated, the block by an empty one.
template <class Unit>
std::vector<std::string> EnvironmentOf(const Unit* block) {
  // Each unit is widened to one UTF-16 unit and the entry is converted to UTF-8. A block whose
  // first unit is zero gives no entries.
  std::vector<std::string> out;
  while (*block) {
    std::u16string entry;
    for (; *block; ++block) entry.push_back(static_cast<char16_t>(*block));
    ++block;
    out.push_back(Utf16ToUtf8(entry.data(), entry.size()));
  }
  return out;
}

bool ReadProcStat(pid_t pid, uint64_t* user_ticks, uint64_t* kernel_ticks) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char buffer[1024];
  const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, f);
  std::fclose(f);
  // n is at most 1023, so the terminator always fits in the buffer.
  buffer[n] = 0;
  const char* p = std::strrchr(buffer, ')');  // after the program's name, which may hold blanks
  if (p == nullptr) return false;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return false;
  }
  *user_ticks = utime;
  *kernel_ticks = stime;
  return true;
}

}  // namespace
}  // namespace detail

// A pseudo-handle of -1 that names this process. The functions below test for it before looking up
// the handle table.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
  // A missing info pointer fails, and so does a call with neither an application name nor a
  // command line.
  if (info == nullptr || (application == nullptr && command_line == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::u16string> wide_args;
  if (command_line != nullptr) wide_args = detail::SplitCommandLine(command_line);
  std::string program;
  if (application != nullptr) {
    // The application name, when given, chooses the program; the command line then only supplies
    // the arguments.
    program = detail::NativePath(application);
  } else if (!wide_args.empty()) {
    program = detail::NativePath(wide_args[0].c_str());
  }
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // With no command line, argv[0] is the program's path in Windows form.
  if (wide_args.empty()) wide_args.push_back(detail::Win32Path(program));

  std::vector<std::string> args;
  for (const auto& a : wide_args) args.push_back(detail::Utf16ToUtf8(a.data(), a.size()));
  std::vector<char*> argv;
  // argv points into `args`, which must stay alive until the spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (environment != nullptr) {
    constexpr DWORD kUnicodeEnvironment = 0x00000400;  // CREATE_UNICODE_ENVIRONMENT
    // CREATE_UNICODE_ENVIRONMENT decides whether the block is read as 16-bit or 8-bit units.
    env_strings = (flags & kUnicodeEnvironment) ? detail::EnvironmentOf(static_cast<const WCHAR*>(environment))
                                                : detail::EnvironmentOf(static_cast<const char*>(environment));
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string directory;
  if (current_directory != nullptr) {
    directory = detail::NativePath(current_directory);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  }
  pid_t pid = 0;
  // A program name that contains a slash is run as that exact path; a bare name is searched in
  // PATH.
  const int rc = program.find('/') != std::string::npos
                     ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env)
                     : posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A missing program or folder maps to ERROR_FILE_NOT_FOUND; other spawn errors map through
    // ErrnoToWin32.
    SetLastError(rc == ENOENT || rc == ENOTDIR ? ERROR_FILE_NOT_FOUND : detail::ErrnoToWin32(rc));
    return FALSE;
  }

  auto process = std::make_shared<detail::ProcessObject>();
  process->pid = pid;
  process->created = detail::FileTimeNow();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t reaper;
  // A heap copy of the shared_ptr goes to the thread, which deletes it. On failure it is freed
  // here.
  auto* arg = new std::shared_ptr<detail::ProcessObject>(process);
  if (pthread_create(&reaper, &attr, detail::Reap, arg) != 0) {
    delete arg;
    // Without a reaper the handle would never be signalled: wait here instead.
    detail::Reap(new std::shared_ptr<detail::ProcessObject>(process));
  }
  pthread_attr_destroy(&attr);
  // Both handles refer to the same object. A wait on either one ends when the process ends.
  info->hProcess = detail::InsertHandle(process);
  // The primary thread has no handle of its own here; this one is signalled with the process.
  info->hThread = detail::InsertHandle(process);
  info->dwProcessId = static_cast<DWORD>(pid);
  // The thread id is a fresh number; it does not name any host thread.
  info->dwThreadId = detail::AllocateThreadId();
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  if (exit_code == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  // The calling process is always still running.
  if (process == GetCurrentProcess()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  auto object = detail::LookupHandleAs<detail::ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  *exit_code = object->exit_code;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  // Only the low 8 bits of the code can reach the host's exit status.
  if (process == GetCurrentProcess()) _exit(static_cast<int>(exit_code & 0xFF));
  auto object = detail::LookupHandleAs<detail::ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(detail::DispatcherLock());
    if (object->finished) {
      SetLastError(ERROR_ACCESS_DENIED);  // as Windows answers for a process that has ended
      return FALSE;
    }
    // `terminated` is set before the kill, so the reaper keeps this exit code and does not use 128
    // + SIGKILL.
    object->terminated = true;
    object->exit_code = exit_code;
  }
  // The signal is sent outside the lock. The handle becomes signalled only when the reaper
  // collects the child.
  kill(object->pid, SIGKILL);
  return TRUE;
}

BOOL GetProcessTimes(HANDLE process, LPFILETIME creation_time, LPFILETIME exit_time,
                     LPFILETIME kernel_time, LPFILETIME user_time) {
  if (process == GetCurrentProcess()) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Initialised on the first call, so the creation time reported is when the process first
    // asked, not its real start.
    static const uint64_t started = detail::FileTimeNow();  // the first question stands in
    detail::Put(started, creation_time);
    detail::Put(0, exit_time);
    detail::Put(detail::Units(usage.ru_stime), kernel_time);
    detail::Put(detail::Units(usage.ru_utime), user_time);
    return TRUE;
  }
  auto object = detail::LookupHandleAs<detail::ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  detail::Put(object->created, creation_time);
  // `ended` stays 0 until the reaper runs, so a running process reports a zero exit time.
  detail::Put(object->ended, exit_time);
  if (object->finished) {
    detail::Put(detail::Units(object->usage.ru_stime), kernel_time);
    detail::Put(detail::Units(object->usage.ru_utime), user_time);
    return TRUE;
  }
  uint64_t user = 0, kernel = 0;
  // A running child's times come from /proc. Failure to read them reports ERROR_ACCESS_DENIED.
  if (!detail::ReadProcStat(object->pid, &user, &kernel)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Converts clock ticks to 100-ns units. At 100 ticks per second, tick is 100000, so 250 ticks
  // give 25000000 units, or 2.5 s.
  const uint64_t tick = 10000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  detail::Put(kernel * tick, kernel_time);
  detail::Put(user * tick, user_time);
  return TRUE;
}

}  // namespace win32
