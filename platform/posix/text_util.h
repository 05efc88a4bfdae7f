// Helpers of the emulation for text and paths at the edge to the host system.
#pragma once

#include <cerrno>
#include <string>

#include "platform/posix/win32_api.h"

namespace win32::detail {

std::u16string Utf8ToUtf16(const char* text, size_t bytes);
std::string Utf16ToUtf8(const char16_t* text, size_t units);

// A Win32-style path as a host path: UTF-8, with '\' taken as '/'.
std::string NativePath(LPCWSTR path);
// A host path as the emulation reports it to callers (UTF-16, '/' kept).
std::u16string Win32Path(const std::string& native);

// The Win32 error code closest to an errno value.
DWORD ErrnoToWin32(int err);

// Copies `text` into a caller's buffer of `units` with Win32's truncation rule for paths:
// returns the length copied; when it does not fit, copies units-1 and terminates.
inline DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD units) {
  if (buffer == nullptr || units == 0) return 0;
  const size_t n = text.size() < units ? text.size() : units - 1;
  text.copy(buffer, n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

}  // namespace win32::detail
