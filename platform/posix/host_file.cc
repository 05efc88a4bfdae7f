#include "platform/posix/host_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace win32::detail {
namespace {

int WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The file a path finally names, through any symbolic links (the path itself when it does not
// exist yet or cannot be resolved).
std::string ResolvedTarget(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The temporary file a writer of `name` in `folder` begins with: ".<name>.velto-<pid>-<n>".
std::string TempPrefix(const std::string& name) { return "." + name + ".velto-"; }

// Removes the temporary files of `name` that writers which have ended left behind (a writer
// killed in the middle of its write). Those of live processes are theirs to finish.
void RemoveDeadWritersFiles(const std::string& folder, const std::string& name) {
  const std::string prefix = TempPrefix(name);
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    if (file.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(file.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || *end != '-' || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlink((folder + file).c_str());
  }
  closedir(dir);
}

int RewriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = WriteAll(fd, bytes);
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

int ReadWholeFile(const std::string& path, std::string* bytes) {
  bytes->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return EISDIR;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    bytes->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

int ReplaceWholeFile(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string target = ResolvedTarget(path);
  struct stat st;
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return EISDIR;
  // A read-only file stays unchanged, although the folder would let us replace it.
  if (exists && access(target.c_str(), W_OK) != 0) return errno;

  const size_t slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string temp =
      folder + TempPrefix(name) + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));

  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) return RewriteInPlace(target, bytes);
    return err;
  }
  if (exists) {
    // Keep who may read and write the file; ownership is kept where we are allowed to.
    // (failures here leave the new file with default rights, which is still a valid file)
    if (fchmod(fd, st.st_mode & 07777) != 0) {
    }
    if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
  }
  int err = WriteAll(fd, bytes);
  // On disk before the name moves, so that a machine that stops just after the rename does not
  // come back with the new name on an empty file.
  if (err == 0 && fdatasync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return err;
  }
  SyncFolder(folder.empty() ? std::string(".") : folder);  // the rename itself; best effort
  RemoveDeadWritersFiles(folder, name);
  return 0;
}

}  // namespace win32::detail
