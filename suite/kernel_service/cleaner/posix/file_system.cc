// The cleaner's file system on posix: lstat-style looks only (fstatat with
// AT_SYMLINK_NOFOLLOW, open with O_NOFOLLOW), and removals that reach a file's folder from the
// place's root one folder at a time with openat, so that no link on the way is ever passed.
#include "suite/kernel_service/cleaner/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

namespace kernel {
namespace cleaner {
namespace {

// Each folder opened refuses a final link and anything that is not a folder, and the descriptor is
// not passed on to child processes.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whole seconds scaled to nanoseconds plus the nanosecond part: 2 s and 500 ns give 2000000500.
int64_t Stamp(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000LL + time.tv_nsec; }

std::string ErrorText(int error) { return std::strerror(error); }

// An unset variable and an empty one both give the empty string.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : std::string();
}

// A folder descriptor closed when it goes.
class Folder {
 public:
  // Owns at most one descriptor, and -1 means none. It cannot be copied, so each descriptor is
  // closed once.
  explicit Folder(int fd = -1) : m_fd(fd) {}
  ~Folder() {
    if (m_fd >= 0) close(m_fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // Closes the descriptor it holds before taking the next, so a descent holds one folder at a
  // time.
  void Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// One listed entry, with facts taken without following a link, or the errno fstatat returned.
struct Entry {
  std::string name;
  struct stat facts {};
  int error = 0;  // from fstatat; 0 when `facts` holds
};

// Lists the folder `path` without following a link to it. `identity` is the folder's own
// (device, inode), for telling a folder seen twice (a bind mount looping back).
bool ListFolder(const std::string& path, std::vector<Entry>* entries, std::pair<dev_t, ino_t>* identity,
                std::string* why) {
  const int fd = open(path.c_str(), kDirectoryFlags);
  if (fd < 0) {
    *why = errno == ENOENT ? "vanished" : ErrorText(errno);
    return false;
  }
  // The identity comes from the opened descriptor itself, so it describes the folder actually
  // listed.
  struct stat own {};
  if (fstat(fd, &own) != 0) {
    *why = ErrorText(errno);
    close(fd);
    return false;
  }
  *identity = {own.st_dev, own.st_ino};
  // On success the DIR takes over fd and closedir closes it; fd is closed by hand only when
  // fdopendir fails.
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    *why = ErrorText(errno);
    close(fd);
    return false;
  }
  // At the end and on an error, readdir returns null alike and only errno tells them apart, so
  // errno is cleared before each call and read after the loop.
  errno = 0;
  while (dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    Entry one;
    one.name = entry->d_name;
    // Looked at relative to the listed folder's descriptor and without following a link. A failure
    // stays on the entry and does not end the listing.
    if (fstatat(dirfd(listing), entry->d_name, &one.facts, AT_SYMLINK_NOFOLLOW) != 0) one.error = errno;
    entries->push_back(std::move(one));
    errno = 0;
  }
  const int readError = errno;
  closedir(listing);
  if (readError != 0) {
    *why = ErrorText(readError);
    return false;
  }
  return true;
}

// An empty folder, as for the root's own entries, gives the name alone, so relative paths never
// start with '/'.
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + '/' + name;
}

class Walker {
 public:
  Walker(const std::string& root, WalkVisitor& visitor) : m_root(root), m_visitor(visitor) {}

  // Lists the root once and records its identity, so a mount that loops back to the root is not
  // walked again. Each top-level entry is visited fully before root progress is reported. A stop
  // still returns true, because the root itself was listed.
  bool Run(std::string* why) {
    std::vector<Entry> top;
    std::pair<dev_t, ino_t> identity;
    if (!ListFolder(m_root, &top, &identity, why)) return false;
    m_seen.insert(identity);
    for (size_t i = 0; i < top.size(); ++i) {
      if (m_visitor.Stopped()) return true;
      Visit(std::string(), top[i]);
      m_visitor.OnRootProgress(i + 1, top.size());
    }
    return true;
  }

 private:
  // One entry of the folder `folder` (relative to the root), and everything below it.
  void Visit(const std::string& folder, const Entry& first) {
    // A stack of its own instead of recursion, so depth does not grow the call stack. Children are
    // pushed in reverse, so they come off in listing order, depth first.
    std::vector<std::pair<std::string, Entry>> pending;
    pending.emplace_back(folder, first);
    while (!pending.empty()) {
      if (m_visitor.Stopped()) return;
      std::pair<std::string, Entry> next = std::move(pending.back());
      pending.pop_back();
      const Entry& entry = next.second;
      const std::string relative = Join(next.first, entry.name);
      // ENOENT here means the entry went between readdir and fstatat.
      if (entry.error != 0) {
        m_visitor.OnUnreadable(relative, entry.error == ENOENT ? "vanished" : ErrorText(entry.error));
        continue;
      }
      if (S_ISREG(entry.facts.st_mode)) {
        FileFacts facts;
        facts.size = static_cast<uint64_t>(entry.facts.st_size);
        facts.modified = Stamp(entry.facts.st_mtim);
        facts.accessed = Stamp(entry.facts.st_atim);
        facts.identity = static_cast<uint64_t>(entry.facts.st_ino);
        // Owned means owned by the effective user, the one whose rights the process uses.
        facts.ownedByUser = entry.facts.st_uid == geteuid();
        m_visitor.OnFile(relative, entry.name, facts);
        continue;
      }
      if (!S_ISDIR(entry.facts.st_mode)) continue;  // links, sockets, pipes, devices: never ours
      // Enter gets the absolute path, so the visitor can compare it with other places' resolved
      // roots.
      const std::string full = Join(m_root, relative);
      if (!m_visitor.Enter(full)) continue;
      std::vector<Entry> children;
      std::pair<dev_t, ino_t> identity;
      std::string why;
      if (!ListFolder(full, &children, &identity, &why)) {
        m_visitor.OnUnreadable(relative, why);
        continue;
      }
      // A folder whose (device, inode) was seen before is dropped with its children, and it is not
      // reported as unreadable.
      if (!m_seen.insert(identity).second) continue;  // reached again: a mount looping back
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(relative, std::move(*it));
    }
  }

  const std::string m_root;
  WalkVisitor& m_visitor;
  std::set<std::pair<dev_t, ino_t>> m_seen;
};

// Splits on '/' and keeps empty parts: "a//b" gives "a", "", "b", and "" gives one empty part.
// RemoveIfUnchanged rejects both.
std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = relative.find('/', start);
    parts.push_back(relative.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Turns an errno into a status and keeps its text as the detail. ENOTDIR becomes the status the
// caller passes, which depends on where it arose.
RemoveStatus StatusOfOpenError(int error, RemoveStatus notFolder, std::string* detail) {
  *detail = ErrorText(error);
  switch (error) {
    case ENOENT:
      return RemoveStatus::kGone;
    case ELOOP:
      return RemoveStatus::kLink;
    case ENOTDIR:
      return notFolder;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case ETXTBSY:
      return RemoveStatus::kDenied;
    default:
      return RemoveStatus::kError;
  }
}

// Whether the folder open as `fd` resolves to `root` or below it.
bool ResolvesInside(int fd, const std::string& root, std::string* resolved) {
  // The /proc/self/fd link names the path the open folder has now, however it was reached.
  // readlink does not add a terminator, so exactly n bytes are taken, and a failure or empty
  // result counts as not inside.
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0) return false;
  resolved->assign(buffer, static_cast<size_t>(n));
  if (*resolved == root) return true;
  // The root must be followed by '/', so the root "/tmp/a" holds "/tmp/a/b" but not "/tmp/ab".
  const std::string prefix = root.back() == '/' ? root : root + '/';
  return resolved->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Native paths are already UTF-8 bytes here, so the conversions return their input and paths
// compare byte for byte.
std::string ToUtf8(const NativePath& path) { return path; }
NativePath FromUtf8(const std::string& text) { return text; }
std::string DisplayPath(const NativePath& path) { return path; }
bool SamePath(const NativePath& a, const NativePath& b) { return a == b; }

// Wall-clock time in the same units as the file stamps, since `oldest` is compared with them.
int64_t NowStamp() {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return Stamp(now);
}

// One day in nanoseconds: 86400 s times 10^9.
int64_t DayStamp() { return 86400LL * 1000000000LL; }

// realpath makes the path absolute and resolves every link in it, a final link included; the stat
// that follows checks the resolved path.
bool ResolvePlace(const NativePath& configured, NativePath* resolved, std::string* why) {
  if (configured.empty()) {
    *why = "no folder set";
    return false;
  }
  char* real = realpath(configured.c_str(), nullptr);
  if (real == nullptr) {
    *why = errno == ENOENT ? "does not exist" : ErrorText(errno);
    return false;
  }
  resolved->assign(real);
  std::free(real);
  struct stat facts {};
  if (stat(resolved->c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
    *why = "is not a folder";
    return false;
  }
  return true;
}

// Called with no flags: names compare case-sensitively, and '*' and '?' also match a leading dot.
bool NameMatches(const NativePath& name, const NativePath& pattern) {
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

bool Walk(const NativePath& root, WalkVisitor& visitor, std::string* why) { return Walker(root, visitor).Run(why); }

RemoveStatus RemoveIfUnchanged(const NativePath& root, const NativePath& relative, const FileFacts& expected,
                               std::string* detail) {
  // Every component must be a plain name, so the path can neither climb above the root nor name
  // the root itself.
  const std::vector<std::string> parts = Components(relative);
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") {
      *detail = "not a path below the place";
      return RemoveStatus::kOutside;
    }
  }
  // The root itself is opened without following a final link.
  Folder folder(open(root.c_str(), kDirectoryFlags));
  if (folder.Get() < 0) return StatusOfOpenError(errno, RemoveStatus::kLink, detail);
  // Down to the file's folder, refusing a link at each step.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Each step opens one name relative to the folder held so far, so a component that has become
    // a link fails instead of being passed through.
    const int next = openat(folder.Get(), parts[i].c_str(), kDirectoryFlags);
    if (next < 0) {
      const int error = errno;
      struct stat facts {};
      // On ENOTDIR the name is looked at without following it, so a link there is reported as a
      // link rather than as a changed path.
      if (error == ENOTDIR && fstatat(folder.Get(), parts[i].c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(facts.st_mode)) {
        *detail = "the folder " + parts[i] + " is now a link";
        return RemoveStatus::kLink;
      }
      return StatusOfOpenError(error, RemoveStatus::kChanged, detail);
    }
    folder.Reset(next);
  }
  std::string resolved;
  // Even with no link on the way, the folder reached must still resolve at or below the root.
  if (!ResolvesInside(folder.Get(), root, &resolved)) {
    *detail = "its folder resolves to " + (resolved.empty() ? std::string("an unknown place") : resolved);
    return RemoveStatus::kOutside;
  }
  const std::string& name = parts.back();
  struct stat facts {};
  // The file is looked at through the folder's descriptor without following it, so a file replaced
  // by a link is seen as a link.
  if (fstatat(folder.Get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
    return StatusOfOpenError(errno, RemoveStatus::kChanged, detail);
  }
  if (!S_ISREG(facts.st_mode)) {
    *detail = S_ISLNK(facts.st_mode) ? "now a link" : "no longer a regular file";
    return RemoveStatus::kChanged;
  }
  // The identity check is skipped only when the scan recorded 0; the posix walk records every
  // file's inode.
  if (static_cast<uint64_t>(facts.st_size) != expected.size || Stamp(facts.st_mtim) != expected.modified ||
      (expected.identity != 0 && static_cast<uint64_t>(facts.st_ino) != expected.identity)) {
    *detail = "size or modification time differ from the scan's";
    return RemoveStatus::kChanged;
  }
  // With flags 0, unlinkat removes only a non-folder entry, by name in the folder held open.
  if (unlinkat(folder.Get(), name.c_str(), 0) != 0) return StatusOfOpenError(errno, RemoveStatus::kChanged, detail);
  detail->clear();
  return RemoveStatus::kRemoved;
}

DefaultPlaces SystemDefaultPlaces() {
  DefaultPlaces places;
  // TMPDIR wins when it is set and not empty; otherwise /tmp.
  const std::string temp = Environment("TMPDIR");
  places.temp = temp.empty() ? "/tmp" : temp;
  std::string home = Environment("HOME");
  if (home.empty()) {
    // Without HOME, the home folder comes from the effective user's password entry.
    if (const passwd* user = getpwuid(geteuid())) home = user->pw_dir != nullptr ? user->pw_dir : "";
  }
  // The XDG base folders, where set to absolute paths (relative ones are to be ignored).
  std::string cache = Environment("XDG_CACHE_HOME");
  // A relative XDG value counts as unset. With no home either, the place stays empty, and
  // ResolvePlace then reports that no folder is set.
  if (cache.empty() || cache[0] != '/') cache = home.empty() ? std::string() : home + "/.cache";
  std::string data = Environment("XDG_DATA_HOME");
  if (data.empty() || data[0] != '/') data = home.empty() ? std::string() : home + "/.local/share";
  places.cache = cache;
  // Thumbnails lie inside the cache folder. The cache walk leaves that folder to the thumbnails
  // place, and with no pattern set every file there counts.
  places.thumbnails = cache.empty() ? std::string() : cache + "/thumbnails";
  places.trash = data.empty() ? std::string() : data + "/Trash";
  return places;
}

}  // namespace cleaner
}  // namespace kernel
