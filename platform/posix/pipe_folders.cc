#include "platform/posix/pipe_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/posix/places.h"
#include "platform/posix/text_util.h"

namespace win32::detail {

SocketFolder::SocketFolder(SocketFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

SocketFolder& SocketFolder::operator=(SocketFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

SocketFolder::~SocketFolder() {
  if (fd_ >= 0) close(fd_);
}

std::string SocketFolder::PinnedPath(const std::string& file) const {
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + file;
}

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOwnFolderMode = 0755;  // the owner writes, everyone may reach the sockets

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The pipe folder without trailing slashes, and the folder it lies in.
struct Places {
  std::string base;
  std::string parent;
  std::string leaf;
};

Places PlacesNow() {
  Places p;
  p.base = PipeFolder();
  while (p.base.size() > 1 && p.base.back() == '/') p.base.pop_back();
  const size_t slash = p.base.rfind('/');
  if (slash == std::string::npos) {
    p.parent = ".";
    p.leaf = p.base;
  } else {
    p.parent = slash == 0 ? "/" : p.base.substr(0, slash);
    p.leaf = p.base.substr(slash + 1);
  }
  return p;
}

// A folder holding users' folders is steady for `owner` when no one else can remove or replace
// the owner's folder in it: it belongs to the super-user or to the owner, and when others may
// write in it, only an entry's owner may remove that entry (sticky bit). Servers and clients
// judge by this same rule, so that a client looks where the server went.
bool Steady(int fd, uid_t owner) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != owner) return false;
  return (st.st_mode & kOthersWrite) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// A user's folder is sound when it is theirs and no one else may write in it.
bool Sound(int fd, uid_t owner) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & kOthersWrite) == 0;
}

// Opens `name` in `parent` as a folder, never through a symbolic link. The caller's own folders
// are opened for reading (their mode can then be set through the descriptor); another user's only
// need to be searchable.
int OpenFolderAt(int parent, const std::string& name, bool own) {
  return openat(parent, name.c_str(), (own ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the caller's folder `fd` sound, if it is the caller's. Its mode is set exactly: a folder
// left with others' write or the sticky bit would let others in, or keep their files there.
bool MakeOwnSound(int fd, uid_t me) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) return false;
  if ((st.st_mode & 07777) == kOwnFolderMode) return true;
  return fchmod(fd, kOwnFolderMode) == 0;
}

std::string FallbackPrefix(const Places& p, uid_t owner) { return p.leaf + "-" + std::to_string(owner) + "-"; }

// Names in the folder `fd` that start with `prefix`, in order.
std::vector<std::string> NamesWithPrefix(int fd, const std::string& prefix) {
  std::vector<std::string> names;
  const int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The owner's sound fallback folders beside the pipe folder, in order.
void AddFallbacks(const Places& p, uid_t owner, std::vector<SocketFolder>* folders) {
  Fd parent(open(p.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0 || !Steady(parent.get(), owner)) return;
  for (const std::string& name : NamesWithPrefix(parent.get(), FallbackPrefix(p, owner))) {
    Fd folder(OpenFolderAt(parent.get(), name, false));
    if (folder.get() >= 0 && Sound(folder.get(), owner)) {
      folders->emplace_back(folder.release(), p.parent + "/" + name);
    }
  }
}

// The caller's folder beside the pipe folder: the first sound one there, or a new one.
DWORD OpenOwnFallback(const Places& p, uid_t me, SocketFolder* out) {
  Fd parent(open(p.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return ErrnoToWin32(errno);
  if (!Steady(parent.get(), me)) return ERROR_ACCESS_DENIED;
  const std::string prefix = FallbackPrefix(p, me);
  for (const std::string& name : NamesWithPrefix(parent.get(), prefix)) {
    Fd folder(OpenFolderAt(parent.get(), name, true));
    if (folder.get() >= 0 && MakeOwnSound(folder.get(), me)) {
      *out = SocketFolder(folder.release(), p.parent + "/" + name);
      return 0;
    }
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return ErrnoToWin32(errno);
    std::string name = prefix;
    for (unsigned char b : bytes) {
      char hex[3];
      std::snprintf(hex, sizeof(hex), "%02x", b);
      name += hex;
    }
    if (mkdirat(parent.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return ErrnoToWin32(errno);
    }
    Fd folder(OpenFolderAt(parent.get(), name, true));
    if (folder.get() >= 0 && MakeOwnSound(folder.get(), me)) {
      *out = SocketFolder(folder.release(), p.parent + "/" + name);
      return 0;
    }
  }
  return ERROR_ACCESS_DENIED;
}

}  // namespace

DWORD OpenOwnSocketFolder(SocketFolder* out) {
  const uid_t me = geteuid();
  const Places p = PlacesNow();
  bool created = false;
  const int made = MakeDirectories(p.base, &created);
  if (created) chmod(p.base.c_str(), 01777);  // every user makes their own folder here
  if (made == 0 || made == EEXIST) {
    Fd base(open(p.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (base.get() >= 0 && Steady(base.get(), me)) {
      const std::string name = std::to_string(me);
      mkdirat(base.get(), name.c_str(), 0700);  // or it is there already, or it cannot be: seen below
      Fd folder(OpenFolderAt(base.get(), name, true));
      if (folder.get() >= 0 && MakeOwnSound(folder.get(), me)) {
        *out = SocketFolder(folder.release(), p.base + "/" + name);
        return 0;
      }
    }
  }
  // The pipe folder, or this user's folder in it, was taken by someone else.
  return OpenOwnFallback(p, me, out);
}

std::vector<SocketFolder> TrustedSocketFolders() {
  std::vector<SocketFolder> folders;
  const uid_t me = geteuid();
  std::vector<uid_t> owners = {me};
  if (me != 0) owners.push_back(0);
  const Places p = PlacesNow();
  const int base_fd = open(p.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0 && errno == ENOENT) return folders;  // no one has served anything
  Fd base(base_fd);
  for (uid_t owner : owners) {
    if (base.get() >= 0 && Steady(base.get(), owner)) {
      Fd folder(OpenFolderAt(base.get(), std::to_string(owner), false));
      if (folder.get() >= 0 && Sound(folder.get(), owner)) {
        folders.emplace_back(folder.release(), p.base + "/" + std::to_string(owner));
        continue;
      }
    }
    // No sound folder of the owner in the pipe folder: if they serve, they serve from beside it.
    AddFallbacks(p, owner, &folders);
  }
  return folders;
}

}  // namespace win32::detail
