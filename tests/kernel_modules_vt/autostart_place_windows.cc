/*
 * Keeps the autostart place as a key path under HKEY_CURRENT_USER, one per process and numbered
 * per place, reads its "Velto" value, and deletes the key and then its per-process parent on
 * destruction.
 */
#include <vector>

#include "platform/win32.h"
#include "tests/kernel_modules_vt/autostart_place.h"

using namespace win32;

namespace module_test {
namespace {

std::string TestRoot() { return "Software\\VeltoTest-" + std::to_string(GetCurrentProcessId()); }

}  // namespace

AutoStartPlace::AutoStartPlace() {
  // Shared by all places in the process, so each gets its own key: process 1234 gives
  // Software\VeltoTest-1234\Run1, then Run2.
  static int serial = 0;
  m_place = TestRoot() + "\\Run" + std::to_string(++serial);
}

AutoStartPlace::~AutoStartPlace() {
  RegDeleteKeyW(HKEY_CURRENT_USER, vt::Utf8ToUtf16(m_place).c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, vt::Utf8ToUtf16(TestRoot()).c_str());  // fails while others remain
}

std::string AutoStartPlace::Setting() const { return m_place; }

bool AutoStartPlace::Entry(std::string* command) const {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, vt::Utf8ToUtf16(m_place).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  // Size is in bytes; a longer value fails the read and gives false.
  std::vector<WCHAR> value(4096, 0);
  DWORD type = 0, size = static_cast<DWORD>(value.size() * sizeof(WCHAR));
  const LSTATUS read =
      RegQueryValueExW(key, TEXT("Velto"), nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  RegCloseKey(key);
  // Only a plain REG_SZ counts as an entry; other types give false.
  if (read != ERROR_SUCCESS || type != REG_SZ) return false;
  *command = vt::Utf16ToUtf8(value.data());
  return true;
}

}  // namespace module_test
