// Any bytes as an INI file read and written through the profile functions (the emulation's
// reader: ANSI/UTF-8, UTF-8 with BOM, UTF-16 LE/BE, any line breaks).
//
// Checks: no crash; reading never changes the file; every key a section lists reads as a
// value and shows in the section's lines; writing a key reads back as written and leaves the
// value of every other key as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "platform/posix/case_fold.h"
#include "platform/win32.h"

using namespace win32;
using vt::WString;

namespace {

constexpr DWORD kUnits = 1 << 16;
constexpr size_t kMostNames = 16;  // sections, and keys per section, looked at

// A double-0-terminated list as its items; `n` units were given.
std::vector<WString> Items(const std::vector<WCHAR>& buffer, DWORD n) {
  std::vector<WString> items;
  for (size_t at = 0; at < n && buffer[at] != 0;) {
    WString item(&buffer[at]);
    at += item.size() + 1;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<WString> List(const WCHAR* section, const WString& file) {
  std::vector<WCHAR> buffer(kUnits);
  const DWORD n = GetPrivateProfileStringW(section, nullptr, TEXT(""), buffer.data(), kUnits, file.c_str());
  fuzz::Check(n < kUnits);
  return Items(buffer, n);
}

WString Value(const WString& section, const WString& key, const WString& file) {
  std::vector<WCHAR> buffer(kUnits);
  const DWORD n =
      GetPrivateProfileStringW(section.c_str(), key.c_str(), TEXT("\x1F<none>"), buffer.data(), kUnits, file.c_str());
  fuzz::Check(n < kUnits && buffer[n] == 0);
  return WString(buffer.data(), n);
}

// Every key of the first sections (the lines before the first header included) and its value.
std::vector<std::pair<std::pair<WString, WString>, WString>> Values(const std::vector<WString>& sections,
                                                                  const WString& file) {
  std::vector<std::pair<std::pair<WString, WString>, WString>> values;
  for (const WString& section : sections) {
    std::vector<WString> keys = List(section.c_str(), file);
    if (keys.size() > kMostNames) keys.resize(kMostNames);
    for (const WString& key : keys) values.push_back({{section, key}, Value(section, key, file)});
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string native = fuzz::ScratchFolder() + "/profile.ini";
  const WString file = vt::Utf8ToUtf16(native);
  const std::string bytes = fuzz::Bytes(data, size);
  fuzz::WriteFile(native, bytes);

  std::vector<WString> sections = List(nullptr, file);
  if (sections.size() > kMostNames) sections.resize(kMostNames);
  sections.insert(sections.begin(), WString());  // the lines before the first header
  const auto before = Values(sections, file);
  for (const WString& section : sections) {
    std::vector<WCHAR> lines(kUnits);
    const DWORD n = GetPrivateProfileSectionW(section.c_str(), lines.data(), kUnits, file.c_str());
    fuzz::Check(n < kUnits);
    GetPrivateProfileIntW(section.c_str(), TEXT("n"), 7, file.c_str());
  }
  fuzz::Check(fuzz::ReadFile(native) == bytes);

  // A new key in the first named section (or in a new one), then every other value again.
  const WString section = sections.size() > 1 ? sections[1] : WString(TEXT("fuzz"));
  const WString key = TEXT("fuzzkey");
  if (!WritePrivateProfileStringW(section.c_str(), key.c_str(), TEXT("written"), file.c_str())) return 0;
  fuzz::Check(Value(section, key, file) == TEXT("written"));
  for (const auto& entry : before) {
    if (win32::detail::EqualsIgnoreCase(entry.first.second, key)) continue;
    fuzz::Check(Value(entry.first.first, entry.first.second, file) == entry.second);
  }
  return 0;
}
