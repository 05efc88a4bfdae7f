// Code-page conversion. The emulation's ANSI code page is UTF-8.
#include <cstring>

#include "common/utf_codec.h"
#include "platform/posix/kernel.h"
#include "platform/posix/text_util.h"

namespace win32 {
namespace detail {

std::u16string Utf8ToUtf16(const char* text, size_t bytes) {
  return vt::utf::Utf8To16<char16_t>(text, bytes);
}

std::string Utf16ToUtf8(const char16_t* text, size_t units) {
  // A lone surrogate has no UTF-8 form; the host sees "?" in its place.
  return vt::utf::Utf16To8(text, units, '?');
}

// Requires a non-null, zero-terminated path. Only separators change: "C:\\Data\\log.txt" becomes
// "C:/Data/log.txt" with the drive prefix kept, which SHCreateDirectoryExW then rejects because it
// does not start with '/'.
std::string NativePath(LPCWSTR path) {
  std::string out = Utf16ToUtf8(path, std::char_traits<char16_t>::length(path));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::u16string Win32Path(const std::string& native) {
  return Utf8ToUtf16(native.data(), native.size());
}

// Any errno not listed becomes ERROR_INVALID_FUNCTION. Callers that need another meaning for a
// code check it first, as SHCreateDirectoryExW does for EEXIST and ENOTDIR.
DWORD ErrnoToWin32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    default: return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace detail

// The code page and flags are ignored: input is always read as UTF-8. Passing dest_units 0 asks
// for the needed size in UTF-16 units.
int MultiByteToWideChar(UINT, DWORD, LPCSTR source, int source_bytes, LPWSTR dest,
                        int dest_units) {
  if (source == nullptr || source_bytes == 0 || dest_units < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length means zero-terminated, and the terminator is counted too: "ab" with -1 gives
  // n = 3 and a result of 3 units, the last one 0.
  const size_t n = source_bytes < 0 ? std::strlen(source) + 1 : static_cast<size_t>(source_bytes);
  const std::u16string wide = detail::Utf8ToUtf16(source, n);
  if (dest_units == 0) return static_cast<int>(wide.size());
  if (dest == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A buffer that is too small still receives the first dest_units units, but the call fails: 5
  // units into a buffer of 3 copies 3 and returns 0.
  if (wide.size() > static_cast<size_t>(dest_units)) {
    std::memcpy(dest, wide.data(), static_cast<size_t>(dest_units) * sizeof(WCHAR));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dest, wide.data(), wide.size() * sizeof(WCHAR));
  return static_cast<int>(wide.size());
}

// Code page, flags and the default character are ignored; output is always UTF-8, with '?' for
// unpaired surrogates.
int WideCharToMultiByte(UINT, DWORD, LPCWSTR source, int source_units, LPSTR dest,
                        int dest_bytes, LPCSTR, BOOL* used_default) {
  if (source == nullptr || source_units == 0 || dest_bytes < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (used_default != nullptr) *used_default = FALSE;
  const size_t n = source_units < 0 ? std::char_traits<char16_t>::length(source) + 1
                                    : static_cast<size_t>(source_units);
  const std::string narrow = detail::Utf16ToUtf8(source, n);
  if (dest_bytes == 0) return static_cast<int>(narrow.size());
  if (dest == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (narrow.size() > static_cast<size_t>(dest_bytes)) {
    std::memcpy(dest, narrow.data(), static_cast<size_t>(dest_bytes));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dest, narrow.data(), narrow.size());
  return static_cast<int>(narrow.size());
}

// Counts UTF-16 units, not characters: a surrogate pair counts as 2.
int lstrlenW(LPCWSTR text) {
  if (text == nullptr) return 0;
  return static_cast<int>(std::char_traits<char16_t>::length(text));
}

}  // namespace win32
