// The process environment, over the host's.
#include <cstdlib>
#include <mutex>

#include "platform/posix/kernel.h"
#include "platform/posix/text_util.h"

namespace win32 {
namespace {

// getenv and setenv are not safe against each other; callers of this layer at least take turns.
std::mutex& EnvironmentLock() {
  // A function-local static, so the lock exists on first use whatever the order of static
  // initialization.
  static std::mutex lock;
  return lock;
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD buffer_units) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::string key = detail::Utf16ToUtf8(name, std::char_traits<char16_t>::length(name));
  std::u16string value;
  {
    std::lock_guard<std::mutex> guard(EnvironmentLock());
    // The value is copied out while the lock is held, because the pointer getenv returns may be
    // invalidated by a later setenv.
    const char* found = std::getenv(key.c_str());
    if (found == nullptr) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    value = detail::Utf8ToUtf16(found, std::char_traits<char>::length(found));
  }
  // A missing or too small buffer gets the units needed with the terminator: for the value "abc"
  // and 3 units, 3 <= 3, so the result is 4 and nothing is copied.
  if (buffer == nullptr || buffer_units <= value.size()) return static_cast<DWORD>(value.size() + 1);
  return detail::CopyOut(value, buffer, buffer_units);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  const std::string key = name != nullptr ? detail::Utf16ToUtf8(name, std::char_traits<char16_t>::length(name)) : "";
  // An empty name or one containing '=' is refused before the host sees it; a null value removes
  // the variable through unsetenv.
  if (key.empty() || key.find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(EnvironmentLock());
  const int rc = value == nullptr
                     ? unsetenv(key.c_str())
                     : setenv(key.c_str(), detail::Utf16ToUtf8(value, std::char_traits<char16_t>::length(value)).c_str(), 1);
  if (rc != 0) {
    SetLastError(detail::ErrnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}

}  // namespace win32
