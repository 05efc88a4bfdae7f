// The cleaner's file system on windows: walks with FindFirstFileW that never enter nor count a
// reparse point (symbolic links, junctions, mount points), long paths through the "\\?\"
// prefix, and removals by handle: the file opened as itself (not what a reparse point names),
// checked, and deleted through that same handle, while its folder, checked to resolve inside
// the place, is held open so that it cannot be moved away meanwhile.
#include "suite/kernel_service/cleaner/file_system.h"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <utility>
#include <vector>

#include "common/text.h"

namespace kernel {
namespace cleaner {
namespace {

// The long-path prefixes that GetFinalPathNameByHandleW puts in front of a path; DisplayPath
// removes them.
const wchar_t kLongPrefix[] = L"\\\\?\\";
const wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";

// Gives "error <code>", followed by the system's message when there is one, with trailing newlines
// and spaces trimmed. The buffer FormatMessageW allocates is freed with LocalFree.
std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  std::string result = "error " + std::to_string(error);
  if (!message.empty()) result += ": " + vt::Utf16ToUtf8(message);
  return result;
}

// Owns one handle. INVALID_HANDLE_VALUE and null both count as none, since the calls that fill it
// report failure in either way.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
  ~Handle() {
    if (Valid()) CloseHandle(m_handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool Valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
  HANDLE Get() const { return m_handle; }

 private:
  HANDLE m_handle;
};

// Joins a FILETIME's two halves into one count of 100 ns ticks, the units NowStamp and DayStamp
// use too.
int64_t Stamp(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// An empty folder gives the name alone, so relative paths never start with a backslash.
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  return folder.back() == L'\\' ? folder + name : folder + L'\\' + name;
}

// The path a handle's file or folder resolves to, reparse points followed ("\\?\" form).
bool FinalPath(HANDLE handle, std::wstring* path) {
  // Starts with MAX_PATH characters. When the path does not fit, the call returns the size needed,
  // so one retry with n + 1 is made; failing again gives false.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    if (n < buffer.size()) {
      path->assign(buffer.data(), n);
      while (path->size() > 7 && path->back() == L'\\') path->pop_back();  // not a drive's own "\\?\C:\"
      return true;
    }
    buffer.resize(n + 1);
  }
  return false;
}

// Equal to the root, or longer and starting with the root plus one backslash, compared without
// case: root "C:\a" holds "C:\a\b" but not "C:\ab".
bool Inside(const std::wstring& path, const std::wstring& root) {
  if (SamePath(path, root)) return true;
  const std::wstring prefix = root.back() == L'\\' ? root : root + L'\\';
  return path.size() > prefix.size() && SamePath(path.substr(0, prefix.size()), prefix);
}

// Not-found errors mean gone, and access, sharing, lock and write-protect errors mean denied;
// anything else is an error. The error's text becomes the detail.
RemoveStatus StatusOfError(DWORD error, std::string* detail) {
  *detail = ErrorText(error);
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return RemoveStatus::kGone;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return RemoveStatus::kDenied;
    default:
      return RemoveStatus::kError;
  }
}

class Walker {
 public:
  Walker(const std::wstring& root, WalkVisitor& visitor) : m_root(root), m_visitor(visitor) {}

  // Lists the root, then visits each top-level entry fully before reporting root progress. A stop
  // still returns true, because the root itself was listed.
  bool Run(std::string* why) {
    std::vector<WIN32_FIND_DATAW> top;
    if (!List(m_root, &top, why)) return false;
    for (size_t i = 0; i < top.size(); ++i) {
      if (m_visitor.Stopped()) return true;
      Visit(std::wstring(), top[i]);
      m_visitor.OnRootProgress(i + 1, top.size());
    }
    return true;
  }

 private:
  // Lists with the "*" pattern. An error part way through fails the whole folder; only
  // ERROR_NO_MORE_FILES ends a listing normally.
  static bool List(const std::wstring& folder, std::vector<WIN32_FIND_DATAW>* entries, std::string* why) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Join(folder, L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return true;  // nothing in it, not even "." (a drive's root)
      *why = error == ERROR_PATH_NOT_FOUND ? "vanished" : ErrorText(error);
      return false;
    }
    do {
      if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0) continue;
      entries->push_back(data);
    } while (FindNextFileW(find, &data));
    // The error is read before FindClose, so the close cannot replace it.
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
      *why = ErrorText(error);
      return false;
    }
    return true;
  }

  void Visit(const std::wstring& folder, const WIN32_FIND_DATAW& first) {
    std::vector<std::pair<std::wstring, WIN32_FIND_DATAW>> pending;
    pending.emplace_back(folder, first);
    while (!pending.empty()) {
      if (m_visitor.Stopped()) return;
      std::pair<std::wstring, WIN32_FIND_DATAW> next = std::move(pending.back());
      pending.pop_back();
      const WIN32_FIND_DATAW& entry = next.second;
      const std::wstring relative = Join(next.first, entry.cFileName);
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;  // never followed nor counted
      // Anything that is neither a reparse point nor a folder counts as a file. Its identity stays
      // 0 and its ownership true, so removal skips the identity check and the temporary rules look
      // only at time.
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        FileFacts facts;
        facts.size = (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        facts.modified = Stamp(entry.ftLastWriteTime);
        facts.accessed = Stamp(entry.ftLastAccessTime);
        m_visitor.OnFile(relative, entry.cFileName, facts);
        continue;
      }
      // The full path keeps the root's resolved "\\?\" form, the same form other places' roots
      // were resolved to, so Enter can compare them.
      const std::wstring full = Join(m_root, relative);
      if (!m_visitor.Enter(full)) continue;
      std::vector<WIN32_FIND_DATAW> children;
      std::string why;
      if (!List(full, &children, &why)) {
        m_visitor.OnUnreadable(relative, why);
        continue;
      }
      // Pushed in reverse so children come off in listing order; depth grows this list, not the
      // call stack.
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(relative, *it);
    }
  }

  const std::wstring m_root;
  WalkVisitor& m_visitor;
};

// A shell folder by CSIDL, or empty when the shell returns anything but S_OK.
std::wstring FolderPath(int csidl) {
  wchar_t buffer[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer) != S_OK) return std::wstring();
  return buffer;
}

// The recycle bin folder of this process's user: "<system drive>\$Recycle.Bin\<user's SID>".
std::wstring RecycleBinFolder() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::wstring();
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::wstring();
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return std::wstring();
  std::wstring text = sid;
  LocalFree(sid);
  wchar_t drive[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"SystemDrive", drive, MAX_PATH);
  // When SystemDrive is unset or does not fit, C: is used.
  const std::wstring root = n > 0 && n < MAX_PATH ? std::wstring(drive, n) : std::wstring(L"C:");
  return root + L"\\$Recycle.Bin\\" + text;
}

// Splits on backslashes and keeps empty parts, which RemoveIfUnchanged rejects.
std::vector<std::wstring> Components(const std::wstring& relative) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = relative.find(L'\\', start);
    parts.push_back(relative.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Native paths are UTF-16, and both directions go through the common text helpers.
std::string ToUtf8(const NativePath& path) { return vt::Utf16ToUtf8(path); }
NativePath FromUtf8(const std::string& text) { return vt::Utf8ToUtf16(text); }

// The UNC form keeps its leading double backslash: "\\?\UNC\srv\share" shows as "\\srv\share", and
// "\\?\C:\x" as "C:\x".
std::string DisplayPath(const NativePath& path) {
  if (path.compare(0, 8, kLongUncPrefix) == 0) return ToUtf8(L"\\\\" + path.substr(8));
  if (path.compare(0, 4, kLongPrefix) == 0) return ToUtf8(path.substr(4));
  return ToUtf8(path);
}

// An ordinal comparison with case ignored, so the result does not depend on the locale; strings of
// different lengths never match.
bool SamePath(const NativePath& a, const NativePath& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// System time as a FILETIME, in the same units as the walk's stamps.
int64_t NowStamp() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return Stamp(now);
}

// 86400 seconds at 10^7 ticks per second.
int64_t DayStamp() { return 864000000000LL; }  // 100 ns ticks

bool ResolvePlace(const NativePath& configured, NativePath* resolved, std::string* why) {
  if (configured.empty()) {
    *why = "no folder set";
    return false;
  }
  std::wstring path = configured;
  // Forward slashes become backslashes, so a setting may use either.
  for (wchar_t& c : path) c = c == L'/' ? L'\\' : c;
  std::vector<wchar_t> full(MAX_PATH);
  // When the buffer is too small, the first call returns the size needed, so one retry with that
  // size is enough.
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n + 1);
    n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) {
    *why = ErrorText(GetLastError());
    return false;
  }
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder. Without
  // FILE_FLAG_OPEN_REPARSE_POINT, a link at the place is followed, and FinalPath gives the folder
  // it leads to.
  Handle folder(CreateFileW(full.data(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.Valid()) {
    const DWORD error = GetLastError();
    *why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "does not exist" : ErrorText(error);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION facts;
  if (!GetFileInformationByHandle(folder.Get(), &facts) || !(facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *why = "is not a folder";
    return false;
  }
  if (!FinalPath(folder.Get(), resolved)) {
    *why = "cannot be resolved: " + ErrorText(GetLastError());
    return false;
  }
  return true;
}

bool NameMatches(const NativePath& name, const NativePath& pattern) {
  return PathMatchSpecW(name.c_str(), pattern.c_str()) != FALSE;
}

bool Walk(const NativePath& root, WalkVisitor& visitor, std::string* why) { return Walker(root, visitor).Run(why); }

RemoveStatus RemoveIfUnchanged(const NativePath& root, const NativePath& relative, const FileFacts& expected,
                               std::string* detail) {
  // Every component must be a plain name, and a '/' is rejected too, since windows also takes it
  // as a separator.
  const std::vector<std::wstring> parts = Components(relative);
  for (const std::wstring& part : parts) {
    if (part.empty() || part == L"." || part == L".." || part.find(L'/') != std::wstring::npos) {
      *detail = "not a path below the place";
      return RemoveStatus::kOutside;
    }
  }
  std::wstring folderPath = root;
  // The file's folder is built by name under the root; its handle is then checked as a whole
  // instead of step by step.
  for (size_t i = 0; i + 1 < parts.size(); ++i) folderPath = Join(folderPath, parts[i]);
  // The folder as itself (a reparse point is not followed), held without delete sharing so that
  // it cannot be renamed or replaced while the file is checked and deleted.
  Handle folder(CreateFileW(folderPath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.Valid()) return StatusOfError(GetLastError(), detail);
  BY_HANDLE_FILE_INFORMATION folderFacts;
  if (!GetFileInformationByHandle(folder.Get(), &folderFacts)) return StatusOfError(GetLastError(), detail);
  // The folder was opened as itself, so a reparse point at its own name shows in its attributes
  // instead of being followed.
  if (folderFacts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    *detail = "its folder is now a link";
    return RemoveStatus::kLink;
  }
  if (!(folderFacts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *detail = "its folder is no longer a folder";
    return RemoveStatus::kChanged;
  }
  std::wstring resolved;
  // FinalPath follows any reparse point on the way down from the root. A path that went through
  // one resolves to somewhere else, and is judged by the two checks after it.
  if (!FinalPath(folder.Get(), &resolved)) {
    *detail = "its folder cannot be resolved: " + ErrorText(GetLastError());
    return RemoveStatus::kOutside;
  }
  // A folder that resolves outside the root is refused, whatever brought it there.
  if (!Inside(resolved, root)) {
    *detail = "its folder resolves to " + DisplayPath(resolved);
    return RemoveStatus::kOutside;
  }
  if (!SamePath(resolved, folderPath)) {
    // Inside the place, but reached through a link on the way.
    *detail = "a folder on its way is now a link";
    return RemoveStatus::kLink;
  }
  const std::wstring filePath = Join(folderPath, parts.back());
  // DELETE access lets this same handle mark the file for deletion below. Full sharing keeps
  // handles others hold open from making the open fail.
  Handle file(CreateFileW(filePath.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) return StatusOfError(GetLastError(), detail);
  // What was opened must be the file itself: Wine shows a host's symbolic link to a file as the
  // file it names, and opens (and would delete) that one.
  std::wstring fileResolved;
  if (!FinalPath(file.Get(), &fileResolved) || !SamePath(fileResolved, filePath)) {
    *detail = "it is a link" + (fileResolved.empty() ? std::string() : " to " + DisplayPath(fileResolved));
    return RemoveStatus::kLink;
  }
  BY_HANDLE_FILE_INFORMATION facts;
  if (!GetFileInformationByHandle(file.Get(), &facts)) return StatusOfError(GetLastError(), detail);
  // The handle shows the entry's own attributes, so a file replaced by a link or a folder is
  // refused.
  if (facts.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    *detail = facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? "now a link" : "no longer a regular file";
    return RemoveStatus::kChanged;
  }
  const uint64_t size = (static_cast<uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
  // Only size and write time are compared, since the walk records no identity on windows.
  if (size != expected.size || Stamp(facts.ftLastWriteTime) != expected.modified) {
    *detail = "size or modification time differ from the scan's";
    return RemoveStatus::kChanged;
  }
  // Marks the file opened here for deletion; it goes when its last handle closes, at the latest
  // when `file` goes out of scope.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    return StatusOfError(GetLastError(), detail);
  }
  detail->clear();
  return RemoveStatus::kRemoved;
}

DefaultPlaces SystemDefaultPlaces() {
  DefaultPlaces places;
  wchar_t temp[MAX_PATH + 1] = {};
  // The result is the length without the terminator. 0, or more than MAX_PATH, leaves temp empty,
  // and the place then reports that no folder is set.
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n > 0 && n <= MAX_PATH) places.temp.assign(temp, n);
  places.cache = FolderPath(CSIDL_INTERNET_CACHE);
  const std::wstring local = FolderPath(CSIDL_LOCAL_APPDATA);
  // The thumbnail place lies under the local application data folder, and only names matching
  // thumbcache_*.db count there.
  if (!local.empty()) places.thumbnails = local + L"\\Microsoft\\Windows\\Explorer";
  places.thumbnailPattern = L"thumbcache_*.db";
  // Empty when the user's SID cannot be read; the trash place then reports that no folder is set.
  places.trash = RecycleBinFolder();
  return places;
}

}  // namespace cleaner
}  // namespace kernel
