// Files and folders on the host file system.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/kernel.h"
#include "platform/posix/pipes.h"
#include "platform/posix/text_util.h"

namespace win32 {
namespace detail {
namespace {

// The Win32 error for a name that is not there: a missing folder on the way is "path not
// found", a missing last part "file not found".
DWORD MissingNameError(const std::string& native) {
  // For "/a/b/c.txt" the parent is "/a/b/"; if stat of it fails, the folder is missing and the
  // answer is ERROR_PATH_NOT_FOUND. A name with no slash gives npos + 1 == 0, an empty parent, and
  // so ERROR_FILE_NOT_FOUND.
  const std::string parent = native.substr(0, native.find_last_of('/') + 1);
  struct stat st;
  return !parent.empty() && stat(parent.c_str(), &st) != 0 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
}

// stat(2) with Win32's errors.
bool StatPath(LPCWSTR path, struct stat* st) {
  if (path == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  const std::string native = NativePath(path);
  if (stat(native.c_str(), st) != 0) {
    // ENOTDIR means that a part of the path before the last is not a folder, which is reported as
    // a missing path.
    SetLastError(errno == ENOTDIR  ? ERROR_PATH_NOT_FOUND
                 : errno == ENOENT ? MissingNameError(native)
                                   : ErrnoToWin32(errno));
    return false;
  }
  return true;
}

DWORD AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // Only the owner's write bit decides read-only; a folder reports just FILE_ATTRIBUTE_DIRECTORY.
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

FILETIME FileTimeOf(const timespec& t) {
  // Seconds since 1970 are moved to FILETIME's 1601 epoch and counted in 100-nanosecond units: the
  // Unix epoch itself gives 11644473600 * 10000000 = 116444736000000000, which is then split into
  // low and high 32-bit halves.
  const uint64_t units = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull +
                         static_cast<uint64_t>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(units & 0xFFFFFFFFu), static_cast<DWORD>(units >> 32)};
}

// Wraps a host file descriptor for the handle table; the descriptor is closed when the object is
// destroyed, that is, when its last shared reference goes.
class FileObject : public KernelObject {
 public:
  explicit FileObject(int descriptor) : fd(descriptor) {}
  ~FileObject() override {
    if (fd >= 0) close(fd);
  }
  // Always signaled, so a wait on a file handle returns at once.
  bool IsSignaled() const override { return true; }
  int fd;
};

}  // namespace
}  // namespace detail

// Only access and disposition are used; share mode, security attributes, flags and template are
// ignored.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD, HANDLE) {
  if (path == nullptr || *path == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Pipe names go to the pipe layer and never reach the file system.
  if (detail::IsPipePath(path)) return detail::OpenPipeClient(path, access);
  const std::string native = detail::NativePath(path);
  // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
  int flags = O_CLOEXEC;
  const bool read = (access & GENERIC_READ) != 0;
  const bool write = (access & GENERIC_WRITE) != 0;
  // Access with neither GENERIC_READ nor GENERIC_WRITE, such as 0, opens read-only.
  flags |= (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  // The stat before open refuses folders with ERROR_ACCESS_DENIED and records whether the file
  // existed, which decides the last-error value set after a successful open.
  const bool existed = stat(native.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const int fd = open(native.c_str(), flags, 0666);
  if (fd < 0) {
    DWORD error = detail::ErrnoToWin32(errno);
    if (errno == EEXIST) error = ERROR_FILE_EXISTS;
    // For a creating disposition ENOENT can only come from a missing folder on the way; for
    // OPEN_EXISTING and TRUNCATE_EXISTING, MissingNameError tells which part is missing.
    if (errno == ENOENT && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING) {
      error = ERROR_PATH_NOT_FOUND;
    }
    if (errno == ENOENT && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
      error = detail::MissingNameError(native);
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // Win32 reports ERROR_ALREADY_EXISTS after a successful open of an existing file with
  // CREATE_ALWAYS or OPEN_ALWAYS, and clears the error otherwise.
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  // From here on the handle's object owns the descriptor.
  return detail::InsertHandle(std::make_shared<detail::FileObject>(fd));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, void* overlapped) {
  auto object = detail::LookupHandleAs<detail::FileObject>(file);
  if (!object) {
    BOOL piped;
    // A handle that is not a file may be a pipe; SyncPipeTransfer returns true when it handled the
    // call and leaves that call's result in piped.
    if (detail::SyncPipeTransfer(file, false, buffer, bytes_to_read, bytes_read, overlapped, &piped)) {
      return piped;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Cleared first, so every failure path after this reports zero bytes.
  if (bytes_read != nullptr) *bytes_read = 0;
  if (buffer == nullptr && bytes_to_read != 0) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  size_t total = 0;
  // Reads repeat until the count is reached or the end of the file, retrying on EINTR; at the end
  // of the file the call still succeeds with a shorter count, 0 included.
  while (total < bytes_to_read) {
    const ssize_t n = read(object->fd, static_cast<char*>(buffer) + total, bytes_to_read - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(detail::ErrnoToWin32(errno));
      return FALSE;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (bytes_read != nullptr) *bytes_read = static_cast<DWORD>(total);
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               void* overlapped) {
  auto object = detail::LookupHandleAs<detail::FileObject>(file);
  if (!object) {
    BOOL piped;
    if (detail::SyncPipeTransfer(file, true, const_cast<LPVOID>(buffer), bytes_to_write, bytes_written,
                                 overlapped, &piped)) {
      return piped;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (bytes_written != nullptr) *bytes_written = 0;
  size_t total = 0;
  // Writes repeat until every byte is written, retrying on EINTR, so a partial write is continued
  // rather than reported to the caller.
  while (total < bytes_to_write) {
    const ssize_t n = write(object->fd, static_cast<const char*>(buffer) + total, bytes_to_write - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(detail::ErrnoToWin32(errno));
      return FALSE;
    }
    total += static_cast<size_t>(n);
  }
  if (bytes_written != nullptr) *bytes_written = static_cast<DWORD>(total);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  auto object = detail::LookupHandleAs<detail::FileObject>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  struct stat st;
  // The size comes from fstat of the open descriptor, so it includes writes already made through
  // this handle.
  if (fstat(object->fd, &st) != 0) {
    SetLastError(detail::ErrnoToWin32(errno));
    return FALSE;
  }
  if (size != nullptr) size->QuadPart = st.st_size;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position,
                      DWORD move_method) {
  auto object = detail::LookupHandleAs<detail::FileObject>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // FILE_BEGIN and FILE_CURRENT map to SEEK_SET and SEEK_CUR; any other method value is treated as
  // FILE_END.
  const int whence = move_method == FILE_BEGIN ? SEEK_SET : move_method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  const off_t at = lseek(object->fd, static_cast<off_t>(distance.QuadPart), whence);
  if (at < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // Win32's answer to a position before the start
    return FALSE;
  }
  if (new_position != nullptr) new_position->QuadPart = at;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  // A size of 0x100000005 bytes puts 1 in *size_high and returns 5.
  if (size_high != nullptr) *size_high = static_cast<DWORD>(size.QuadPart >> 32);
  // The error is cleared so that a caller can tell a real low half of 0xFFFFFFFF from
  // INVALID_FILE_SIZE by checking GetLastError.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFFu);
}

BOOL DeleteFileW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const std::string native = detail::NativePath(path);
  struct stat st;
  // A folder is refused with ERROR_ACCESS_DENIED before unlink is tried on it.
  if (stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(native.c_str()) != 0) {
    SetLastError(detail::ErrnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  if (path == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // The new folder gets the rights 0777 less the process umask; ENOENT here means that a parent
  // folder is missing.
  if (mkdir(detail::NativePath(path).c_str(), 0777) != 0) {
    const int err = errno;
    SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : detail::ErrnoToWin32(err));
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // rmdir fails on a folder that is not empty, and that host error is passed through ErrnoToWin32.
  if (rmdir(detail::NativePath(path).c_str()) != 0) {
    SetLastError(detail::ErrnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  struct stat st;
  if (!detail::StatPath(path, &st)) return INVALID_FILE_ATTRIBUTES;
  return detail::AttributesOf(st);
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  // Only the standard level is filled, and info must point to a WIN32_FILE_ATTRIBUTE_DATA.
  if (level != GetFileExInfoStandard || info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (!detail::StatPath(path, &st)) return FALSE;
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  data->dwFileAttributes = detail::AttributesOf(st);
  // st_ctim is the host's time of the last status change, used here as the creation time.
  data->ftCreationTime = detail::FileTimeOf(st.st_ctim);
  data->ftLastAccessTime = detail::FileTimeOf(st.st_atim);
  data->ftLastWriteTime = detail::FileTimeOf(st.st_mtim);
  // Folders report size 0; the 64-bit size is split into its two 32-bit halves.
  const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing_path, LPCWSTR new_path, DWORD flags) {
  struct stat st;
  // Stating the source first gives a missing source its file or path error before any rename is
  // tried.
  if (!detail::StatPath(existing_path, &st)) return FALSE;
  if (new_path == nullptr || *new_path == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string from = detail::NativePath(existing_path);
  const std::string to = detail::NativePath(new_path);
  int rc;
  // Without MOVEFILE_REPLACE_EXISTING, renameat2 with RENAME_NOREPLACE fails with EEXIST instead
  // of overwriting an existing target, and that errno goes through ErrnoToWin32.
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    rc = rename(from.c_str(), to.c_str());
  } else {
    rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  }
  if (rc != 0) {
    const int err = errno;
    // The source is there (checked above), so a missing name is the target's folder.
    SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                 : err == EISDIR                 ? ERROR_ACCESS_DENIED
                 : err == EXDEV                  ? ERROR_NOT_SAME_DEVICE
                                                 : detail::ErrnoToWin32(err));
    return FALSE;
  }
  return TRUE;
}

DWORD GetTempPathW(DWORD buffer_units, LPWSTR buffer) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used when set and not empty; a slash is appended when missing, so "/tmp" becomes
  // "/tmp/".
  std::string path = (tmp != nullptr && *tmp) ? tmp : "/tmp";
  if (path.back() != '/') path.push_back('/');
  const std::u16string wide = detail::Win32Path(path);
  // Win32: when the buffer is too small, the result is the size needed, terminator included.
  if (buffer == nullptr || buffer_units <= wide.size()) return static_cast<DWORD>(wide.size() + 1);
  return detail::CopyOut(wide, buffer, buffer_units);
}

DWORD GetLongPathNameW(LPCWSTR short_path, LPWSTR long_path, DWORD buffer_units) {
  if (short_path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Host file systems have no short names: the long form is the path itself, once it exists.
  struct stat st;
  if (stat(detail::NativePath(short_path).c_str(), &st) != 0) {
    SetLastError(detail::ErrnoToWin32(errno));
    return 0;
  }
  const std::u16string path(short_path);
  // A missing or small buffer is handled as in GetTempPathW; on success the length without the
  // terminator is returned.
  if (long_path == nullptr || buffer_units <= path.size()) return static_cast<DWORD>(path.size() + 1);
  // When both pointers name the same buffer the text is already in place, so nothing is copied.
  if (long_path != short_path) detail::CopyOut(path, long_path, buffer_units);
  return static_cast<DWORD>(path.size());
}

}  // namespace win32
