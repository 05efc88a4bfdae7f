/*
 * Implements file_probe.h on posix with stat/lstat, open, readdir, link, rename and unlink,
 * turning each failure into text built from errno. Queries that must not follow links use lstat or
 * O_NOFOLLOW. ReadSmallFile opens without blocking and checks the opened descriptor before reading
 * from it. MovePath tries a hard link followed by unlink, then rename, then a copy followed by
 * unlink across devices, and it never replaces an existing target. The path helpers split and join
 * on '/' only.
 */
#include "suite/kernel_service/probes/file_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kernel {
namespace probe {
namespace {

// Gives, for example, "cannot open /x: No such file or directory".
std::string Problem(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Meant for lstat modes, so a link is reported as itself. A pipe, a device or a socket becomes
// kOther.
PathKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return PathKind::kFile;
  if (S_ISDIR(mode)) return PathKind::kFolder;
  if (S_ISLNK(mode)) return PathKind::kLink;
  return PathKind::kOther;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Copies a file or a link to `to` (which must not exist) for a move across devices.
bool CopyForMove(const std::string& from, const std::string& to, std::string* problem) {
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) {
    *problem = Problem("cannot look at", from, errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    // The buffer is sized from the link length lstat reported, with 256 spare bytes.
    std::string target(static_cast<size_t>(st.st_size) + 256, '\0');
    const ssize_t length = readlink(from.c_str(), &target[0], target.size());
    if (length < 0) {
      *problem = Problem("cannot read the link", from, errno);
      return false;
    }
    target.resize(static_cast<size_t>(length));
    if (symlink(target.c_str(), to.c_str()) != 0) {
      *problem = Problem("cannot make the link", to, errno);
      return false;
    }
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    *problem = "cannot move " + from + " to another device: not a file or a link";
    return false;
  }
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    *problem = Problem("cannot open", from, errno);
    return false;
  }
  // O_EXCL means an existing `to` is never overwritten. The permission bits, including setuid,
  // setgid and sticky, are taken from the source.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    *problem = Problem("cannot create", to, errno);
    close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    // A read interrupted by a signal is retried. A return of 0 is the end of the file and counts
    // as success; a negative return is a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (!WriteAll(out, buffer, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
  }
  // errno is saved here because close may change it.
  const int error = errno;
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) {
    // A partial copy is removed, so a failed move leaves only the original.
    unlink(to.c_str());
    *problem = Problem("cannot copy", from, error);
  }
  return ok;
}

}  // namespace

char PathSeparator() { return '/'; }

std::string JoinPath(const std::string& folder, const std::string& name) {
  // "" with "a" gives "a", "/" with "a" gives "/a", and "/x" with "a" gives "/x/a".
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "/a/b" gives "b", "/a/" gives "", and a path without a slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  // "/a" gives "/", "a/b" gives "a", and "b" gives "".
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

PathKind KindOf(const std::string& path) {
  struct stat st {};
  // Any lstat failure, a permission error included, is reported as kMissing.
  if (lstat(path.c_str(), &st) != 0) return PathKind::kMissing;
  return KindOfMode(st.st_mode);
}

TargetState FollowTarget(const std::string& path) {
  struct stat st {};
  // stat follows links. ENOTDIR means some component along the way is not a folder, which counts
  // as missing.
  if (stat(path.c_str(), &st) == 0) return TargetState::kPresent;
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
      return TargetState::kMissing;
    case ELOOP:
      return TargetState::kLinkLoop;
    default:
      return TargetState::kUnreachable;
  }
}

bool ListFolder(const std::string& path, std::vector<FolderItem>* items, std::string* problem) {
  items->clear();
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) {
    *problem = Problem("cannot read the folder", path, errno);
    return false;
  }
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Each item's kind comes from its own lstat. An item removed between readdir and lstat is
    // therefore listed as kMissing.
    items->push_back(FolderItem{name, KindOf(JoinPath(path, name))});
  }
  closedir(folder);
  return true;
}

bool ReadSmallFile(const std::string& path, size_t limit, std::string* content, std::string* problem, bool followLink) {
  content->clear();
  // O_NONBLOCK: a pipe put where a file was expected must not hold the reader; it is then
  // refused below as not a regular file.
  const int fd = open(path.c_str(), O_RDONLY | (followLink ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *problem = Problem("cannot open", path, errno);
    return false;
  }
  struct stat st {};
  // fstat on the opened descriptor checks the very file that is then read, not whatever the path
  // names later.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *problem = path + " is not a regular file";
    close(fd);
    return false;
  }
  // The size known at open is checked before any read. Growth during the read is caught further
  // down.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    *problem = path + " is larger than " + std::to_string(limit) + " bytes";
    close(fd);
    return false;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *problem = Problem("cannot read", path, errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    content->append(buffer, static_cast<size_t>(got));
    if (content->size() > limit) {  // grew while being read
      *problem = path + " is larger than " + std::to_string(limit) + " bytes";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

bool WriteNewFile(const std::string& path, const std::string& content, std::string* problem) {
  // O_EXCL makes an existing file a failure. The mode 0644 is still narrowed by the umask.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *problem = Problem("cannot create", path, errno);
    return false;
  }
  const bool written = WriteAll(fd, content.data(), content.size());
  const int error = errno;
  if (close(fd) != 0 || !written) {
    *problem = Problem("cannot write", path, written ? errno : error);
    unlink(path.c_str());
    return false;
  }
  return true;
}

bool MakeFolders(const std::string& path, std::string* problem) {
  if (path.empty()) {
    *problem = "no folder named";
    return false;
  }
  // Creates each prefix at every '/' and at the end: "/a/b" makes "/a", then "/a/b". Starting at 1
  // skips the root. EEXIST is accepted, so prefixes that already exist pass.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *problem = Problem("cannot create the folder", part, errno);
      return false;
    }
  }
  struct stat st {};
  // An EEXIST for a file in place of the folder surfaces here. stat follows links, so a link to a
  // folder is accepted.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *problem = path + " is not a folder";
    return false;
  }
  return true;
}

bool MovePath(const std::string& from, const std::string& to, std::string* problem) {
  struct stat st {};
  // lstat makes even a dangling link at `to` count as existing.
  if (lstat(to.c_str(), &st) == 0) {
    *problem = to + " exists already";
    return false;
  }
  // A hard link refuses an existing name, so nothing is replaced even in a race; a folder or
  // a file system without hard links goes by rename after the check above.
  if (link(from.c_str(), to.c_str()) == 0) {
    // If the original cannot be removed, the new name is dropped so the item is not left under two
    // names.
    if (unlink(from.c_str()) == 0) return true;
    const int error = errno;
    unlink(to.c_str());
    *problem = Problem("cannot remove", from, error);
    return false;
  }
  // The name appeared after the check above.
  if (errno == EEXIST) {
    *problem = to + " exists already";
    return false;
  }
  // link fails for a folder, or on a file system without hard links, and rename then does the
  // move. EXDEV from either one leads to the copy below.
  if (errno != EXDEV) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno != EXDEV) {
      *problem = Problem("cannot move", from, errno);
      return false;
    }
  }
  // CopyForMove refuses a folder, so a folder cannot cross devices. If the original cannot be
  // removed, the copy is removed instead.
  if (!CopyForMove(from, to, problem)) return false;
  if (unlink(from.c_str()) != 0) {
    const int error = errno;
    unlink(to.c_str());
    *problem = Problem("cannot remove", from, error);
    return false;
  }
  return true;
}

bool RemoveFile(const std::string& path, std::string* problem) {
  if (unlink(path.c_str()) == 0) return true;
  *problem = Problem("cannot remove", path, errno);
  return false;
}

bool RemoveEmptyFolder(const std::string& path, std::string* problem) {
  if (rmdir(path.c_str()) == 0) return true;
  *problem = Problem("cannot remove the folder", path, errno);
  return false;
}

std::string Fingerprint(const std::string& path) {
  struct stat st {};
  // Any lstat failure prints as "missing".
  if (lstat(path.c_str(), &st) != 0) return "missing";
  // Kind, size, modification time in seconds and nanoseconds, and inode, for example
  // "1:120:15.250:42" for a regular file. A file replaced by another of the same size gets a
  // different inode.
  std::string print = std::to_string(static_cast<int>(KindOfMode(st.st_mode))) + ":" + std::to_string(st.st_size) + ":" +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                      std::to_string(st.st_ino);
  // The link text is added, so a link pointed elsewhere shows up even when its length is the same.
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length > 0) print += ":" + std::string(target, static_cast<size_t>(length));
  }
  return print;
}

std::string FindProgram(const std::string& program) {
  if (program.empty()) return std::string();
  // A name containing '/' is taken as a path. It is only checked to be a regular file, not to be
  // executable.
  if (program.find('/') != std::string::npos) {
    struct stat st {};
    return stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to this list.
  const std::string folders = path != nullptr && *path != 0 ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t colon = folders.find(':', start);
    const std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty element in PATH stands for the current folder, so "a::b" also searches ".".
    const std::string candidate = JoinPath(folder.empty() ? "." : folder, program);
    struct stat st {};
    // Only a regular file the process may execute (access checks the real user) is returned.
    // Otherwise the search goes on to the next folder.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return std::string();
    start = colon + 1;
  }
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  // Empty when HOME is unset; the user database is not consulted.
  return home != nullptr ? home : std::string();
}

}  // namespace probe
}  // namespace kernel
