// Shell services: the public documents folder, recursive folder creation, detached starts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

#include "platform/posix/kernel.h"
#include "platform/posix/places.h"
#include "platform/posix/text_util.h"

extern char** environ;

namespace win32 {

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = 0;
  if ((folder & 0xFF) != CSIDL_COMMON_DOCUMENTS) return E_INVALIDARG;
  const std::string native = detail::PublicDocumentsFolder();
  // Windows creates the public documents folder with the system; the emulation on first use.
  detail::MakeDirectories(native, nullptr);
  const std::u16string wide = detail::Win32Path(native);
  if (wide.size() >= MAX_PATH) return E_FAIL;
  detail::CopyOut(wide, path, MAX_PATH);
  return S_OK;
}

int SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
  if (path == nullptr || *path == 0) return static_cast<int>(ERROR_BAD_PATHNAME);
  const std::string native = detail::NativePath(path);
  if (native[0] != '/') return static_cast<int>(ERROR_BAD_PATHNAME);  // needs a full path
  bool created = false;
  const int err = detail::MakeDirectories(native, &created);
  if (err == 0) return static_cast<int>(ERROR_SUCCESS);
  if (err == EEXIST) return static_cast<int>(ERROR_ALREADY_EXISTS);
  if (err == ENOTDIR) return static_cast<int>(ERROR_FILE_EXISTS);
  return static_cast<int>(detail::ErrnoToWin32(err));
}

int SHCreateDirectory(HWND owner, LPCWSTR path) { return SHCreateDirectoryExW(owner, path, nullptr); }

namespace {
// Splits a command line the way Windows programs receive it: blanks separate arguments,
// double quotes group them.
std::vector<std::string> SplitParameters(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false, have = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have) out.push_back(current);
      current.clear();
      have = false;
    } else {
      current.push_back(c);
      have = true;
    }
  }
  if (have) out.push_back(current);
  return out;
}
}  // namespace

HINSTANCE ShellExecuteW(HWND, LPCWSTR, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT) {
  // Results at or below 32 are errors, as in Win32 (2: file not found).
  auto result = [](uintptr_t code) { return reinterpret_cast<HINSTANCE>(code); };
  if (file == nullptr || *file == 0) return result(2);
  std::string program = detail::NativePath(file);
  if (access(program.c_str(), F_OK) != 0 && program.size() > 4 &&
      strcasecmp(program.c_str() + program.size() - 4, ".exe") == 0) {
    // Programs have no extension here: "Prog.exe" names the program "Prog" beside it.
    program.resize(program.size() - 4);
  }
  if (access(program.c_str(), X_OK) != 0) return result(errno == ENOENT ? 2 : 5);

  std::vector<std::string> args{program};
  if (parameters != nullptr) {
    for (auto& a : SplitParameters(detail::Utf16ToUtf8(parameters, std::char_traits<char16_t>::length(parameters)))) {
      args.push_back(a);
    }
  }
  const std::string dir = directory != nullptr && *directory ? detail::NativePath(directory) : std::string();

  // Detached start without forking this (threaded) process: a shell in a new session starts
  // the program in the background with no terminal and exits, so the program is never our
  // child. "Hidden" needs nothing more here: there is no window to show.
  static const char kScript[] =
      "d=$1; shift; if [ -n \"$d\" ]; then cd \"$d\" || exit 127; fi; "
      "\"$@\" </dev/null >/dev/null 2>&1 &";
  std::vector<std::string> shell_args{"sh", "-c", kScript, "sh", dir};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : shell_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t shell = 0;
  const int rc = posix_spawn(&shell, "/bin/sh", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return result(8);
  int status = 0;
  while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return result(5);
  return result(42);
}

}  // namespace win32
