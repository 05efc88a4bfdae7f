/*
 * Adds or removes a per-user autostart command in a registry Run key, and finds the full image
 * path of a running process. Both work only under HKEY_CURRENT_USER. The value name is fixed, so
 * turning autostart on twice rewrites the same value rather than adding a second one.
 */
#include "suite/kernel_service/probes/autostart.h"

#include <windows.h>

#include <vector>

namespace kernel {
namespace probe {
namespace {

const wchar_t kDefaultRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kValueName[] = L"Velto";

std::string Failed(const char* what, LONG code) { return std::string(what) + " (error " + std::to_string(code) + ")"; }

}  // namespace

// Returns an empty string for process 0, for a process that cannot be opened, and when the image
// name query fails. The buffer of 32768 wide characters is room for the longest extended-length
// path, and `size` comes back as the count written, without the terminator.
vt::WString ProgramOfProcess(uint32_t processId) {
  if (processId == 0) return vt::WString();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return vt::WString();
  std::vector<wchar_t> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  const bool known = QueryFullProcessImageNameW(process, 0, path.data(), &size) != 0;
  CloseHandle(process);
  return known ? vt::WString(path.data(), size) : vt::WString();
}

bool SetAutoStart(const std::string& place, const vt::WString& program, bool on, std::string* reason) {
  const vt::WString key = place.empty() ? vt::WString(kDefaultRunKey) : vt::Utf8ToUtf16(place);
  HKEY run = nullptr;
  // Turning off counts a missing key or a missing value as success, so nothing is created just to
  // delete from it and repeated calls agree.
  if (!on) {
    LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &run);
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    if (opened != ERROR_SUCCESS) {
      *reason = Failed("cannot open the Run key", opened);
      return false;
    }
    const LONG deleted = RegDeleteValueW(run, kValueName);
    RegCloseKey(run);
    if (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) return true;
    *reason = Failed("cannot remove the Run value", deleted);
    return false;
  }
  // Turning on creates the key when it is absent; only the error code reaches `reason` on failure.
  const LONG created =
      RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &run, nullptr);
  if (created != ERROR_SUCCESS) {
    *reason = Failed("cannot create the Run key", created);
    return false;
  }
  // Quoted: a path with blanks is one program, not a program and its arguments.
  const vt::WString command = L"\"" + program + L"\"";
  // The byte count includes the terminating null: a path of 10 characters becomes 12 with its
  // quotes, then 13 with the terminator, so 26 bytes are stored.
  const LONG set = RegSetValueExW(run, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                  static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(run);
  if (set == ERROR_SUCCESS) return true;
  *reason = Failed("cannot set the Run value", set);
  return false;
}

}  // namespace probe
}  // namespace kernel
