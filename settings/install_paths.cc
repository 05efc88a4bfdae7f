/*
 * Reads the library's installation settings: INI strings, url.ini values with their %name%
 * placeholders expanded, and the program version from version.xml. GetUrlIniString reads the raw
 * value through ReadProfileString and then finds each %name% in turn. It resolves each distinct
 * name once through ResolvePlaceholder and substitutes every copy, restarting from the start after
 * each substitution, within the settings_detail bounds. ResolvePlaceholder first tries the zone
 * keys of the section called name, matching them against the machine's UTC offset through
 * ZoneKeyMatches, ScanZone and ScanInt, and then falls back to that section's "default" key.
 * ReadVersionInfo reads the whole file, parses it with TinyXML and walks to VersionInfo and then
 * ProgramVersion by case-insensitive name.
 */
#include "settings/install_paths.h"

#include <tinyxml.h>

#include <cstring>
#include <map>
#include <vector>

#include "common/settings_place.h"
#include "common/tinyxml_input.h"
#include "suite/log/log.h"

using namespace win32;

namespace {

// A file beside the host executable (not beside this library).
vt::WString BesideExecutable(const WCHAR* name) { return vt::ExecutableDirectory() + name; }

// Reads one "%d" as the C runtime's scanf does: blanks, an optional sign, at least one digit.
bool ScanInt(const vt::WString& text, size_t& at, int& value) {
  while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) ++at;
  // For " -07", the blank is skipped and the minus is noted, and the digits give -7, with `at`
  // left just after the 7.
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
    negative = text[at] == u'-';
    ++at;
  }
  if (at >= text.size() || text[at] < u'0' || text[at] > u'9') return false;
  long long v = 0;
  while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
    // Digits past the ninth are consumed but no longer added, so v stays at most 999999999 and the
    // cast cannot overflow: "1234567890" reads as 123456789.
    if (v < 100000000) v = v * 10 + (text[at] - u'0');
    ++at;
  }
  value = static_cast<int>(negative ? -v : v);
  return true;
}

// "%d:%d,%d:%d" over the 13 characters inside a zone key's brackets.
bool ScanZone(const vt::WString& inner, int numbers[4]) {
  // `at` carries across all four numbers. For "+08:00,+09:30" they are 8, 0, 9 and 30. No blank
  // may come before a separator, though ScanInt skips blanks after one.
  size_t at = 0;
  const WCHAR separators[3] = {u':', u',', u':'};
  for (int i = 0; i < 4; ++i) {
    if (!ScanInt(inner, at, numbers[i])) return false;
    if (i < 3) {
      if (at >= inner.size() || inner[at] != separators[i]) return false;
      ++at;
    }
  }
  return true;
}

// The replacement a zone key gives for the offset `e` (minutes east of UTC), if it applies.
bool ZoneKeyMatches(const vt::WString& key, int e) {
  // The opening bracket sets whether the low bound is included ('{' yes, '(' no), and the closing
  // bracket does the same for the high bound ('}' yes, ')' no).
  struct Kind { WCHAR open, close; bool low_included, high_included; };
  static const Kind kinds[4] = {
      {u'{', u')', true, false}, {u'{', u'}', true, true},
      {u'(', u')', false, false}, {u'(', u'}', false, true}};
  // The key must be two brackets around 13 characters, as in "{+08:00,+09:00)"; a key of any other
  // length never matches.
  if (key.size() != 15) return false;
  for (const Kind& kind : kinds) {
    if (key.front() != kind.open || key.back() != kind.close) continue;
    const vt::WString inner = key.substr(1, 13);
    int n[4];
    if (!ScanZone(inner, n)) return false;
    // The sign comes from the character, so "-00:30" is -30 minutes.
    int low = (n[0] < 0 ? -n[0] : n[0]) * 60 + n[1];
    if (inner[0] == u'-') low = -low;
    int high = (n[2] < 0 ? -n[2] : n[2]) * 60 + n[3];
    if (inner[7] == u'-') high = -high;
    // With e=480 (UTC+8) and the key "{+08:00,+09:00)", low=480 and high=540. Since 480<=480 and
    // 480<540, the key applies; the key "(+08:00,+09:00)" would not.
    const bool above_low = kind.low_included ? low <= e : low < e;
    const bool below_high = kind.high_included ? e <= high : e < high;
    return above_low && below_high;
  }
  return false;
}

vt::WString ResolvePlaceholder(const vt::WString& name, const WCHAR* file, bool ignoreTimeZone) {
  vt::WString replacement;
  TIME_ZONE_INFORMATION tz;
  // Bias is the number of minutes added to local time to reach UTC, so UTC+8 has Bias -480 and
  // gives e=480. The daylight bias is not added. If the zone cannot be read, only "default" is
  // consulted.
  if (!ignoreTimeZone && GetTimeZoneInformation(&tz) != TIME_ZONE_ID_INVALID) {
    const int e = -tz.Bias;
    std::vector<WCHAR> lines(1024, 0);
    // The section comes back as zero-terminated key=value strings with an empty string after the
    // last one, cut at 1024 units. The loop stops at the returned count, at the end of the buffer
    // or at that empty string, and skips entries that lack '='.
    const DWORD n = GetPrivateProfileSectionW(name.c_str(), lines.data(), 1024, file);
    size_t at = 0;
    while (at < n && at < lines.size() && lines[at] != 0) {
      const vt::WString entry(lines.data() + at);
      at += entry.size() + 1;
      const size_t eq = entry.find(u'=');
      if (eq == vt::WString::npos) continue;
      if (ZoneKeyMatches(entry.substr(0, eq), e)) {
        replacement = entry.substr(eq + 1);
        // The first matching zone key with a non-empty value wins; a matching key with an empty
        // value lets later keys be tried.
        if (!replacement.empty()) break;
      }
    }
  }
  if (replacement.empty()) {
    // "default" names another key in the same section. default=east with east=mirror2 gives
    // mirror2, while default=mirror1 with no key mirror1 gives mirror1 itself.
    const vt::WString named = ReadProfileString(name.c_str(), TEXT("default"), TEXT(""), MAX_PATH, file);
    replacement = ReadProfileString(name.c_str(), named.c_str(), TEXT(""), MAX_PATH, file);
    if (replacement.empty()) replacement = named;
  }
  return replacement;
}

}  // namespace

vt::WString ReadProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* def, DWORD units,
                              const WCHAR* file) {
  // `units` must be at least 1, because the terminator is forced at units - 1 whatever the call
  // left there.
  std::vector<WCHAR> buffer(units, 0);
  GetPrivateProfileStringW(section, key, def, buffer.data(), units, file);
  buffer[units - 1] = 0;
  return vt::WString(buffer.data());
}

vt::WString BuildConfigPath() {
  // The folder and any missing parents are created before the path is returned. The result is
  // ignored, so a folder that already exists is no obstacle.
  SHCreateDirectory(nullptr, vt::SettingsFolder().c_str());
  return vt::ConfigFilePath();
}

vt::WString GetUrlIniString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue,
                            const WCHAR* file, bool ignoreTimeZone) {
  const vt::WString path = file != nullptr ? vt::WString(file) : BesideExecutable(TEXT("url.ini"));
  vt::WString value = ReadProfileString(section, key, defaultValue != nullptr ? defaultValue : TEXT(""),
                                    1024, path.c_str());
  int replacements = 0;
  // Every lookup reads the file, and an expansion can meet the same name (one that resolves to
  // nothing, say) thousands of times: each name is looked up once.
  std::map<vt::WString, vt::WString> resolved;
  size_t pos = value.find(u'%');
  while (pos != vt::WString::npos) {
    const size_t close = value.find(u'%', pos + 1);
    // A lone '%' or the empty name "%%" ends all expansion, and the rest of the value,
    // placeholders included, stays as it is.
    if (close == vt::WString::npos || close == pos + 1) break;
    const vt::WString placeholder = value.substr(pos, close - pos + 1);
    const vt::WString name = value.substr(pos + 1, close - pos - 1);
    auto known = resolved.find(name);
    if (known == resolved.end()) {
      // Only new names count toward this limit, and a name that resolves to empty still takes up a
      // slot.
      if (resolved.size() >= settings_detail::kMaxPlaceholderNames) {
        WriteLog("GetUrlIniString", __LINE__, 4,
                 TEXT("GetUrlIniString: [%s] %s: more than %d placeholder names, expansion stopped at %s"),
                 section != nullptr ? section : TEXT(""), key != nullptr ? key : TEXT(""),
                 static_cast<int>(settings_detail::kMaxPlaceholderNames), placeholder.c_str());
        break;
      }
      known = resolved.emplace(name, ResolvePlaceholder(name, path.c_str(), ignoreTimeZone)).first;
    }
    const vt::WString& replacement = known->second;
    // An unresolved placeholder stays in the text, and the search resumes after its closing '%'.
    // In "%a%b%c%" with a empty, the next name tried is c, not b.
    if (replacement.empty()) {
      pos = value.find(u'%', close + 1);
      continue;
    }
    if (++replacements > settings_detail::kMaxPlaceholderReplacements) {
      WriteLog("GetUrlIniString", __LINE__, 4,
               TEXT("GetUrlIniString: [%s] %s: placeholder %s keeps expanding, stopped after %d replacements"),
               section != nullptr ? section : TEXT(""), key != nullptr ? key : TEXT(""),
               placeholder.c_str(), settings_detail::kMaxPlaceholderReplacements);
      break;
    }
    vt::WString expanded;
    size_t from = 0;
    // The new value is built in one pass: with "%h%/%h%" and h resolving to x, the result is
    // "x/x", and this counts as one replacement.
    for (size_t hit = value.find(placeholder); hit != vt::WString::npos;
         hit = value.find(placeholder, from)) {
      expanded.append(value, from, hit - from);
      expanded += replacement;
      from = hit + placeholder.size();
    }
    expanded.append(value, from, vt::WString::npos);
    // When the result would be too long, `value` keeps the text it had before this step.
    if (expanded.size() > settings_detail::kMaxExpandedLength) {
      WriteLog("GetUrlIniString", __LINE__, 4,
               TEXT("GetUrlIniString: [%s] %s: placeholder %s grows past %d characters, expansion stopped"),
               section != nullptr ? section : TEXT(""), key != nullptr ? key : TEXT(""),
               placeholder.c_str(), static_cast<int>(settings_detail::kMaxExpandedLength));
      break;
    }
    value.swap(expanded);
    pos = value.find(u'%');  // a replacement may itself hold placeholders
  }
  return value;
}

namespace {

vt::WString FromAnsi(const char* text) {
  if (text == nullptr || *text == 0) return vt::WString();
  const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (units <= 0) return vt::WString();
  std::vector<WCHAR> wide(static_cast<size_t>(units) + 1, 0);
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), units);
  return vt::WString(wide.data());
}

bool NameIs(const TiXmlElement* element, const char* name) {
  const char* value = element->Value();
  if (value == nullptr || std::strlen(value) != std::strlen(name)) return false;
  for (size_t i = 0; name[i] != 0; ++i) {
    char a = value[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// The whole file as bytes followed by TinyXML's zero padding; false when it cannot be read whole.
bool ReadWholeFile(const vt::WString& path, std::vector<char>& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD size = GetFileSize(file, nullptr);
  bool ok = size != INVALID_FILE_SIZE;
  if (ok) {
    // Zeroed padding follows the content so that the parser sees terminated text. An empty file
    // reads successfully, and the parser then judges it.
    bytes.assign(static_cast<size_t>(size) + vt::kTinyXmlZeroPadding, 0);
    DWORD read = 0;
    ok = size == 0 || (ReadFile(file, bytes.data(), size, &read, nullptr) && read >= size);
  }
  CloseHandle(file);
  return ok;
}

}  // namespace

bool ReadVersionInfo(vt::WString& version, vt::WString& versionTime, const WCHAR* file) {
  const vt::WString path = file != nullptr ? vt::WString(file) : BesideExecutable(TEXT("version.xml"));
  std::vector<char> bytes;
  // Both outputs are assigned only at the end, so every early return leaves them unchanged.
  if (!ReadWholeFile(path, bytes)) return false;

  TiXmlDocument document;
  document.Parse(bytes.data(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) return false;

  // The walk takes the first top-level element named VersionInfo, in any letter case, and then its
  // first child named ProgramVersion.
  const TiXmlElement* info = document.FirstChildElement();
  while (info != nullptr && !NameIs(info, "VersionInfo")) info = info->NextSiblingElement();
  if (info == nullptr) return false;
  const TiXmlElement* program = info->FirstChildElement();
  while (program != nullptr && !NameIs(program, "ProgramVersion")) program = program->NextSiblingElement();
  if (program == nullptr) return false;

  // A ProgramVersion element with no text gives an empty version but still returns true. The text
  // is converted using the system ANSI code page.
  version = FromAnsi(program->GetText());
  // A missing Time attribute gives an empty time, and a longer value keeps only its first 10
  // characters.
  versionTime = FromAnsi(program->Attribute("Time")).substr(0, 10);
  return true;
}
