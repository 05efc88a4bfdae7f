/*
 * Locates the emulation's host folders and creates directory trees. Each folder is an environment
 * variable's value when it is set and non-empty, otherwise a fixed default path.
 */
#include "platform/posix/places.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace win32::detail {
namespace {
// An unset variable and one set to the empty string both give the fallback.
std::string FromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != 0) ? std::string(value) : std::string(fallback);
}
}  // namespace

std::string PublicDocumentsFolder() {
  return FromEnv("VELTO_PUBLIC_DOCUMENTS", "/var/tmp/velto/Public/Documents");
}
std::string RegistryFolder() { return FromEnv("VELTO_REGISTRY_DIR", "/var/tmp/velto/registry"); }
std::string PipeFolder() { return FromEnv("VELTO_PIPE_DIR", "/tmp/velto-pipes"); }

// Walks the path one '/' at a time and calls mkdir on each prefix. For "/a/b" it tries "/a" and
// then "/a/b"; the empty prefix before a leading slash is skipped. EEXIST on a prefix is passed
// over, and any other error stops the walk and is returned.
int MakeDirectories(const std::string& path, bool* created_last) {
  if (created_last != nullptr) *created_last = false;
  if (path.empty()) return ENOENT;
  std::string partial;
  size_t pos = 0;
  int last = 0;
  bool made = false;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0777) == 0) {
      made = true;
      last = 0;
    } else {
      last = errno;
      made = false;
      if (last != EEXIST) return last;
    }
  }
  // *created_last is true only when the mkdir of the full path itself succeeded.
  if (created_last != nullptr) *created_last = made;
  // When the full path already existed, the answer is EEXIST for a directory and ENOTDIR for
  // anything else.
  if (!made) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? EEXIST : ENOTDIR;
  }
  return 0;
}

}  // namespace win32::detail
