/*
 * Gives the rest of the service a small file system layer over the Win32 wide-character calls:
 * path joining and splitting, kind checks, folder listing, bounded reads, create-only writes,
 * folder creation, moves and removals. Paths arrive and leave as UTF-8 and are converted with Wide
 * and Narrow at each call. Failures are reported as a false return plus a `problem` text built by
 * Problem, which adds the system's message for the error code. Fingerprint and FindProgram are
 * read-only queries that report absence as a marker or an empty string instead of failing.
 */
#include "suite/kernel_service/probes/file_probe.h"

#include <windows.h>

#include <vector>

#include "common/text.h"

namespace kernel {
namespace probe {
namespace {

std::wstring Wide(const std::string& utf8) {
  const vt::WString wide = vt::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(const wchar_t* wide) { return vt::Utf16ToUtf8(wide); }

// FormatMessageW allocates the buffer itself and stores its pointer in `text`, so it must be freed
// with LocalFree. When the code has no message, the bare "error N" is kept.
std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result = "error " + std::to_string(error);
  if (length > 0 && text != nullptr) {
    std::wstring message(text, length);
    // System messages end in a line break, and trimming it keeps the message on the one line of
    // the surrounding problem text.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
      message.pop_back();
    }
    result = Narrow(message.c_str()) + " (" + result + ")";
  }
  if (text != nullptr) LocalFree(text);
  return result;
}

std::string Problem(const char* what, const std::string& path, DWORD error) {
  return std::string(what) + " " + path + ": " + ErrorText(error);
}

// The reparse flag is checked first, so a folder junction or a symbolic link to a folder is
// reported as a link, not as a folder.
PathKind KindOfAttributes(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kFile;
}

}  // namespace

char PathSeparator() { return '\\'; }

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // Adds a backslash only when the folder lacks a trailing separator: "C:\" and "a" give "C:\a",
  // while "C:\x" and "a" give "C:\x\a". An empty folder returns the name unchanged.
  return folder.back() == '\\' || folder.back() == '/' ? folder + name : folder + "\\" + name;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return std::string();
  // For "C:\foo" the last slash is at index 2, and the root keeps its backslash, because "C:"
  // alone means the drive's current folder, not its root.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\"
  return path.substr(0, slash);
}

PathKind KindOf(const std::string& path) {
  // Any failure to read attributes, not only absence, is reported as kMissing.
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return KindOfAttributes(attributes);
}

// FILE_FLAG_BACKUP_SEMANTICS lets the same open succeed on folders, so a present folder target
// also counts as present.
TargetState FollowTarget(const std::string& path) {
  // Opening with no access follows links to the end and touches nothing.
  HANDLE file = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return TargetState::kPresent;
  }
  // Name and path errors mean nothing is there. A resolve failure means the chain of links never
  // ends. Anything else, such as access denied or a sharing error, means the target may exist but
  // cannot be seen.
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return TargetState::kMissing;
    case ERROR_CANT_RESOLVE_FILENAME:
      return TargetState::kLinkLoop;
    default:
      return TargetState::kUnreachable;
  }
}

// The "*" pattern lists every entry in the folder. `items` is cleared first, so on failure it is
// left empty, not holding stale entries.
bool ListFolder(const std::string& path, std::vector<FolderItem>* items, std::string* problem) {
  items->clear();
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(Wide(JoinPath(path, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;  // an empty folder (a drive root)
    *problem = Problem("cannot read the folder", path, error);
    return false;
  }
  do {
    const std::string name = Narrow(found.cFileName);
    // `continue` in a do-while jumps to the FindNextFileW condition, so the dot entries are
    // skipped without ending the loop.
    if (name == "." || name == "..") continue;
    items->push_back(FolderItem{name, KindOfAttributes(found.dwFileAttributes)});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

// With `followLink` false, FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, so its own bytes
// are read and not those of its target.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* content, std::string* problem, bool followLink) {
  content->clear();
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *problem = Problem("cannot open", path, GetLastError());
    return false;
  }
  // Pipes, consoles and devices are refused before any read, so a read cannot block on a handle
  // that never ends.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    *problem = path + " is not a regular file";
    CloseHandle(file);
    return false;
  }
  LARGE_INTEGER size{};
  // The size is checked against `limit` before anything is allocated. A failure to learn the size
  // is reported the same way as an oversize file.
  if (!GetFileSizeEx(file, &size) || static_cast<uint64_t>(size.QuadPart) > limit) {
    *problem = path + " is larger than " + std::to_string(limit) + " bytes";
    CloseHandle(file);
    return false;
  }
  content->resize(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  // An empty file skips ReadFile, since `&(*content)[0]` on an empty string has no storage to
  // write to.
  const bool read = content->empty() || ReadFile(file, &(*content)[0], static_cast<DWORD>(content->size()), &got, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!read) {
    *problem = Problem("cannot read", path, error);
    return false;
  }
  // Shrinks to the bytes actually read, in case the file got shorter between the size query and
  // the read.
  content->resize(got);
  return true;
}

// CREATE_NEW fails if anything exists at `path`, so an existing file is never overwritten. The
// zero share mode keeps others out while it is written.
bool WriteNewFile(const std::string& path, const std::string& content, std::string* problem) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *problem = Problem("cannot create", path, GetLastError());
    return false;
  }
  DWORD written = 0;
  // A short write counts as a failure, and an empty content creates an empty file without calling
  // WriteFile.
  const bool ok = content.empty() || (WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                                      written == content.size());
  const DWORD error = GetLastError();
  // On any failure the partly written file is deleted, so the call leaves either the whole file or
  // nothing.
  if (!CloseHandle(file) || !ok) {
    *problem = Problem("cannot write", path, error);
    DeleteFileW(Wide(path).c_str());
    return false;
  }
  return true;
}

// Creates each folder along the path in turn. "C:\a\b" tries "C:\a" and then "C:\a\b", and skips
// "C:" as a drive.
bool MakeFolders(const std::string& path, std::string* problem) {
  if (path.empty()) {
    *problem = "no folder named";
    return false;
  }
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '\\' && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (part.size() == 2 && part[1] == ':') continue;  // a drive
    // Already-exists and access-denied are passed over at each step, because an existing parent
    // the user cannot create, such as a protected root, still lets deeper folders be made. The
    // final check then decides.
    if (!CreateDirectoryW(Wide(part).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
        GetLastError() != ERROR_ACCESS_DENIED) {
      *problem = Problem("cannot create the folder", part, GetLastError());
      return false;
    }
  }
  // This check catches a file standing where the last folder should be, and a last step that was
  // refused.
  if (KindOf(path) != PathKind::kFolder) {
    *problem = path + " is not a folder";
    return false;
  }
  return true;
}

bool MovePath(const std::string& from, const std::string& to, std::string* problem) {
  // Without MOVEFILE_REPLACE_EXISTING nothing at `to` is replaced; a reparse point moves as
  // itself.
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_COPY_ALLOWED)) return true;
  // Both exists codes are reported as a plain clash at `to`, so the caller can tell a name
  // collision from other move errors.
  const DWORD error = GetLastError();
  *problem = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? to + " exists already"
                                                                          : Problem("cannot move", from, error);
  return false;
}

bool RemoveFile(const std::string& path, std::string* problem) {
  if (DeleteFileW(Wide(path).c_str())) return true;
  *problem = Problem("cannot remove", path, GetLastError());
  return false;
}

bool RemoveEmptyFolder(const std::string& path, std::string* problem) {
  if (RemoveDirectoryW(Wide(path).c_str())) return true;
  *problem = Problem("cannot remove the folder", path, GetLastError());
  return false;
}

// Joins attributes, the two halves of the size and the two halves of the last write time. A change
// in any of them changes the text, and an unreadable path gives "missing".
std::string Fingerprint(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return "missing";
  return std::to_string(data.dwFileAttributes) + ":" + std::to_string(data.nFileSizeHigh) + "." +
         std::to_string(data.nFileSizeLow) + ":" + std::to_string(data.ftLastWriteTime.dwHighDateTime) + "." +
         std::to_string(data.ftLastWriteTime.dwLowDateTime);
}

// A name with a separator or a drive colon is taken as a path and must be an existing non-folder.
// A bare name is searched for with ".exe" added when it has no extension. The result is empty when
// nothing is found.
std::string FindProgram(const std::string& program) {
  if (program.empty()) return std::string();
  const std::wstring wide = Wide(program);
  if (program.find_first_of("\\/:") != std::string::npos) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return program;
    return std::string();
  }
  std::vector<wchar_t> found(MAX_PATH);
  for (;;) {
    // SearchPathW returns the characters written, or, when the buffer is too small, the size it
    // needs including the terminator. That case grows the buffer and retries.
    const DWORD length = SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) return std::string();
    if (length < found.size()) return Narrow(found.data());
    found.resize(length + 1);
  }
}

std::string HomeFolder() {
  wchar_t buffer[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", buffer, MAX_PATH);
  // A length of MAX_PATH or more means the buffer was too small and holds nothing usable, so the
  // result is empty. An unset variable also gives empty.
  return length > 0 && length < MAX_PATH ? Narrow(buffer) : std::string();
}

}  // namespace probe
}  // namespace kernel
