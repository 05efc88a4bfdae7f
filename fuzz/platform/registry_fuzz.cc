// Any bytes as a hive file of the emulation's registry store (HKEY_CURRENT_USER), read and
// changed through the registry functions.
//
// Checks: no crash; a value is read into a buffer of exactly its size (and one of one unit
// more) without writing past it; a damaged hive is never rewritten; a hive that takes a change
// is written in a form that reads back to the same tree (a second identical change gives the
// same bytes) and the changed value reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "platform/win32.h"

using namespace win32;
using vt::WString;

namespace {

// Reads `name` of `key` as a caller that asks for the size first, then reads into a buffer of
// exactly that size (or with room for one more unit).
void QueryValue(HKEY key, const WString& name, DWORD extra) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return;
  std::vector<BYTE> buffer(size + extra);
  DWORD room = static_cast<DWORD>(buffer.size());
  fuzz::Check(RegQueryValueExW(key, name.c_str(), nullptr, &type, buffer.data(), &room) == ERROR_SUCCESS);
  fuzz::Check(room == size);
}

// The text after `prefix` on the first line that starts with it.
std::string FirstLine(const std::string& bytes, const std::string& prefix) {
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    if (bytes.compare(at, prefix.size(), prefix) == 0) return bytes.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool placed = setenv("VELTO_REGISTRY_DIR", fuzz::ScratchFolder().c_str(), 1) == 0;
  fuzz::Check(placed);
  const std::string hive = fuzz::ScratchFolder() + "/HKEY_CURRENT_USER";
  const std::string bytes = fuzz::Bytes(data, size);
  fuzz::WriteFile(hive, bytes);

  // The first key the file names, and the last value of the file, as a reader would ask.
  HKEY key = nullptr;
  const WString path = vt::Utf8ToUtf16(FirstLine(bytes, "key "));
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    std::string name = FirstLine(bytes, "value ");
    const size_t space = name.find(' ', name.find(' ') + 1);
    name = space == std::string::npos ? std::string() : name.substr(space + 1);
    for (const WString& value_name : {vt::Utf8ToUtf16(name), WString()}) {
      QueryValue(key, value_name, 0);
      QueryValue(key, value_name, 2);
    }
    fuzz::Check(RegCloseKey(key) == ERROR_SUCCESS);
  }
  QueryValue(HKEY_CURRENT_USER, WString(), 0);

  const WString name = TEXT("fuzz");
  const BYTE written[] = {'w', 0, 0, 0};
  const LSTATUS set = RegSetValueExW(HKEY_CURRENT_USER, name.c_str(), 0, REG_SZ, written, sizeof written);
  if (set != ERROR_SUCCESS) {
    fuzz::Check(set == ERROR_BADDB);
    fuzz::Check(fuzz::ReadFile(hive) == bytes);
    return 0;
  }
  const std::string first = fuzz::ReadFile(hive);
  fuzz::Check(RegSetValueExW(HKEY_CURRENT_USER, name.c_str(), 0, REG_SZ, written, sizeof written) == ERROR_SUCCESS);
  fuzz::Check(fuzz::ReadFile(hive) == first);
  BYTE back[8] = {};
  DWORD type = 0, room = sizeof back;
  fuzz::Check(RegQueryValueExW(HKEY_CURRENT_USER, name.c_str(), nullptr, &type, back, &room) == ERROR_SUCCESS);
  fuzz::Check(type == REG_SZ && room == sizeof written && std::memcmp(back, written, sizeof written) == 0);
  return 0;
}
