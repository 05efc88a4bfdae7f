// The INI profile functions over host files.
//
// Every call reads the file afresh; a write changes only the lines it must and copies every
// other line byte for byte, then replaces the file as a whole (host_file.h), so a reader in
// another process sees the old or the new file, never a mixture. Calls within the process are
// serialised by one lock.
//
// Reading follows Win32: section and key names compare without case and with surrounding
// blanks ignored; a value loses its surrounding blanks and then one pair of matching quotes
// ("..." or '...'); lines starting with ';' are comments; a line without '=' is not a key;
// the first of several sections or keys with the same name is the one read. Files are UTF-16LE
// or UTF-16BE with a byte-order mark, UTF-8 with a mark, or else 8-bit text in the ANSI code
// page, which is UTF-8 here. A new file is written as UTF-8 without a mark; an existing file
// keeps its encoding and its line breaks.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/case_fold.h"
#include "platform/posix/host_file.h"
#include "platform/posix/kernel.h"
#include "platform/posix/text_util.h"

namespace win32 {
namespace detail {
namespace {

std::mutex& ProfileLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f' || c == u'\r' || c == u'\n'; }

std::u16string Trim(const std::u16string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Win32 takes only the trailing spaces off a default (tabs stay).
std::u16string TrimTrailingSpaces(const std::u16string& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == u' ') --end;
  return text.substr(0, end);
}

std::u16string StripQuotes(const std::u16string& value) {
  if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0]) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

bool HasLineBreak(const std::u16string& text) {
  return text.find_first_of(u"\r\n") != std::u16string::npos;
}

// ---- one line of an INI file ---------------------------------------------------------------

enum class LineKind { kBlank, kComment, kSection, kEntry };

struct LineMeaning {
  LineKind kind = LineKind::kBlank;
  std::u16string name;   // section name or key, trimmed
  std::u16string value;  // trimmed, quotes kept (entries with '=')
  bool has_equals = false;
};

LineMeaning Interpret(const std::u16string& text) {
  LineMeaning m;
  const std::u16string line = Trim(text);
  if (line.empty()) return m;
  if (line[0] == u';') {
    m.kind = LineKind::kComment;
    return m;
  }
  if (line[0] == u'[') {
    const size_t close = line.find(u']');
    if (close != std::u16string::npos) {
      m.kind = LineKind::kSection;
      m.name = Trim(line.substr(1, close - 1));
      return m;
    }
  }
  m.kind = LineKind::kEntry;
  const size_t equals = line.find(u'=');
  if (equals == std::u16string::npos) {
    m.name = line;
  } else {
    m.has_equals = true;
    m.name = Trim(line.substr(0, equals));
    m.value = Trim(line.substr(equals + 1));
  }
  return m;
}

// ---- the file ------------------------------------------------------------------------------

enum class Encoding { kAnsi, kUtf8Bom, kUtf16Le, kUtf16Be };

struct Line {
  std::string content;     // bytes as stored, without the line break
  std::string line_break;  // the break's bytes as stored (empty on a last line without one)
  std::u16string text;     // the content decoded
};

struct Section {
  std::u16string name;
  size_t header;  // index of the "[name]" line; npos for the lines before the first section
  size_t begin;   // first line after the header
  size_t end;     // one past the last line of the section
};

class IniFile {
 public:
  // Loads `path`. Returns 0, or an errno value when the file cannot be read (ENOENT when it
  // does not exist); the object then stands for an empty new file.
  int Load(const std::string& path) {
    std::string bytes;
    const int err = ReadWholeFile(path, &bytes);
    if (err != 0) return err;
    Decode(bytes);
    return 0;
  }

  std::string Bytes() const {
    std::string out = bom_;
    for (const Line& line : lines_) out += line.content + line.line_break;
    return out + stray_;
  }

  std::vector<Section> Sections() const {
    std::vector<Section> out;
    out.push_back(Section{std::u16string(), std::u16string::npos, 0, lines_.size()});
    for (size_t i = 0; i < lines_.size(); ++i) {
      const LineMeaning m = Interpret(lines_[i].text);
      if (m.kind != LineKind::kSection) continue;
      out.back().end = i;
      out.push_back(Section{m.name, i, i + 1, lines_.size()});
    }
    return out;
  }

  // The first section of that name, or null.
  const Section* Find(const std::vector<Section>& sections, const std::u16string& name) const {
    for (const Section& s : sections) {
      if (EqualsIgnoreCase(s.name, name)) return &s;
    }
    return nullptr;
  }

  const std::vector<Line>& Lines() const { return lines_; }

  void ReplaceText(size_t index, const std::u16string& text) {
    lines_[index].text = text;
    lines_[index].content = Encode(text);
  }

  // Inserts a line before `index`, making sure the line before it ends with a break.
  void InsertLine(size_t index, const std::u16string& text) {
    if (index > 0 && lines_[index - 1].line_break.empty()) lines_[index - 1].line_break = Encode(newline_);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index),
                  Line{Encode(text), Encode(newline_), text});
  }

  void EraseLines(size_t begin, size_t end) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(begin),
                 lines_.begin() + static_cast<std::ptrdiff_t>(end));
  }

 private:
  void Decode(const std::string& bytes) {
    size_t start = 0;
    if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
      encoding_ = Encoding::kUtf16Le;
      start = 2;
    } else if (bytes.compare(0, 2, "\xFE\xFF") == 0) {
      encoding_ = Encoding::kUtf16Be;
      start = 2;
    } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      encoding_ = Encoding::kUtf8Bom;
      start = 3;
    }
    bom_ = bytes.substr(0, start);
    const size_t unit = Wide() ? 2 : 1;
    // A last byte that makes no whole UTF-16 unit belongs to no line: kept apart, it stays last
    // when lines are added, instead of shifting every unit after it by one byte.
    const size_t end = Wide() && (bytes.size() - start) % 2 != 0 ? bytes.size() - 1 : bytes.size();
    stray_ = bytes.substr(end);
    bool newline_seen = false;
    size_t line_start = start;
    size_t i = start;
    while (i + unit <= end) {
      const char16_t c = UnitAt(bytes, i);
      if (c != u'\r' && c != u'\n') {
        i += unit;
        continue;
      }
      size_t after = i + unit;
      if (c == u'\r' && after + unit <= end && UnitAt(bytes, after) == u'\n') after += unit;
      if (!newline_seen) {
        newline_ = DecodeRange(bytes, i, after);
        newline_seen = true;
      }
      AddLine(bytes, line_start, i, after);
      line_start = i = after;
    }
    if (line_start < end) AddLine(bytes, line_start, end, end);
  }

  void AddLine(const std::string& bytes, size_t begin, size_t content_end, size_t end) {
    Line line;
    line.content = bytes.substr(begin, content_end - begin);
    line.line_break = bytes.substr(content_end, end - content_end);
    line.text = DecodeRange(bytes, begin, content_end);
    lines_.push_back(std::move(line));
  }

  bool Wide() const { return encoding_ == Encoding::kUtf16Le || encoding_ == Encoding::kUtf16Be; }

  char16_t UnitAt(const std::string& bytes, size_t at) const {
    if (!Wide()) return static_cast<char16_t>(static_cast<unsigned char>(bytes[at]));
    const unsigned lo = static_cast<unsigned char>(bytes[at]);
    const unsigned hi = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char16_t>(encoding_ == Encoding::kUtf16Le ? (hi << 8) | lo : (lo << 8) | hi);
  }

  std::u16string DecodeRange(const std::string& bytes, size_t begin, size_t end) const {
    if (!Wide()) return Utf8ToUtf16(bytes.data() + begin, end - begin);
    std::u16string out;
    for (size_t i = begin; i + 2 <= end; i += 2) out.push_back(UnitAt(bytes, i));
    return out;
  }

  std::string Encode(const std::u16string& text) const {
    if (!Wide()) return Utf16ToUtf8(text.data(), text.size());
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
      const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
      if (encoding_ == Encoding::kUtf16Le) {
        out.push_back(lo);
        out.push_back(hi);
      } else {
        out.push_back(hi);
        out.push_back(lo);
      }
    }
    return out;
  }

  Encoding encoding_ = Encoding::kAnsi;
  std::string bom_;
  std::string stray_;  // a UTF-16 file's odd last byte
  std::u16string newline_ = u"\r\n";
  std::vector<Line> lines_;
};

// ---- answers -------------------------------------------------------------------------------

// A string into the caller's buffer: cut to units-1 when it does not fit.
DWORD CopyString(const std::u16string& text, LPWSTR buffer, DWORD units) {
  const size_t n = text.size() < units ? text.size() : units - 1;
  text.copy(buffer, n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

// A list of terminated strings, ending with an extra terminator. When it does not fit, it is
// cut to units-2 units and ends with two terminators, and the result is units-2.
DWORD CopyList(const std::u16string& items, LPWSTR buffer, DWORD units) {
  if (items.size() + 1 <= units) {
    items.copy(buffer, items.size());
    buffer[items.size()] = 0;
    if (items.empty() && units >= 2) buffer[1] = 0;
    return static_cast<DWORD>(items.size());
  }
  if (units < 2) {
    buffer[0] = 0;
    return 0;
  }
  items.copy(buffer, units - 2);
  buffer[units - 2] = 0;
  buffer[units - 1] = 0;
  return units - 2;
}

enum class AnswerKind { kString, kList };

struct Answer {
  AnswerKind kind = AnswerKind::kString;
  std::u16string text;  // a list holds each item followed by a terminator
};

// The Win32 error for a host error on an INI file.
DWORD FileError(int err) {
  if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  if (err == EISDIR) return ERROR_ACCESS_DENIED;
  return ErrnoToWin32(err);
}

// Loads the file that a read names and sets the last error as Win32 does: the reason the file
// could not be read, else success. A file that cannot be read reads as an empty one.
void LoadForRead(LPCWSTR file, IniFile* ini) {
  if (file == nullptr || *file == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // Win32 would read win.ini, which the emulation lacks
    return;
  }
  const std::string native = NativePath(file);
  int err = ini->Load(native);
  if (err == ENOENT) {
    // a missing folder on the way is "path not found", a missing file "file not found"
    const size_t slash = native.find_last_of('/');
    struct stat st;
    if (slash != std::string::npos && slash > 0 && stat(native.substr(0, slash).c_str(), &st) != 0) {
      err = ENOTDIR;
    }
  }
  SetLastError(err == 0 ? ERROR_SUCCESS : FileError(err));
}

// What GetPrivateProfileStringW gives for these arguments, before it meets the buffer.
Answer Lookup(const IniFile& ini, LPCWSTR section, LPCWSTR key, LPCWSTR default_value) {
  const std::u16string fallback = TrimTrailingSpaces(default_value != nullptr ? default_value : u"");
  const std::vector<Section> sections = ini.Sections();
  Answer answer;
  if (section == nullptr) {
    answer.kind = AnswerKind::kList;
    for (const Section& s : sections) {
      if (!s.name.empty()) answer.text += s.name + u'\0';
    }
    return answer;
  }
  const Section* found = ini.Find(sections, Trim(section));
  if (key == nullptr) {
    answer.kind = AnswerKind::kList;
    if (found != nullptr) {
      for (size_t i = found->begin; i < found->end; ++i) {
        const LineMeaning m = Interpret(ini.Lines()[i].text);
        if (m.kind == LineKind::kEntry && m.has_equals && !m.name.empty()) answer.text += m.name + u'\0';
      }
    }
    // A section without keys gives the default, as a plain string.
    if (answer.text.empty()) answer = Answer{AnswerKind::kString, fallback};
    return answer;
  }
  if (found != nullptr) {
    const std::u16string wanted = Trim(key);
    for (size_t i = found->begin; i < found->end; ++i) {
      const LineMeaning m = Interpret(ini.Lines()[i].text);
      if (m.kind == LineKind::kEntry && m.has_equals && EqualsIgnoreCase(m.name, wanted)) {
        answer.text = StripQuotes(m.value);
        return answer;
      }
    }
  }
  answer.text = fallback;
  return answer;
}

// Win32's reading of a number: optional sign, then "0x", "0o" or "0b" for base 16, 8 or 2,
// then digits up to the first that does not belong; the value wraps modulo 2^32.
UINT ParseProfileInt(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] <= u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  unsigned base = 10;
  if (i + 1 < text.size() && text[i] == u'0') {
    const char16_t p = text[i + 1];
    if (p == u'x') base = 16;
    if (p == u'o') base = 8;
    if (p == u'b') base = 2;
    if (base != 10) i += 2;
  }
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    unsigned digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    value = value * base + digit;
  }
  return negative ? 0u - value : value;
}

// Names and values that would change the file's structure if written as they are.
bool Writable(LPCWSTR section, LPCWSTR key, LPCWSTR value) {
  const std::u16string s = Trim(section);
  if (HasLineBreak(s) || s.find(u']') != std::u16string::npos) return false;
  if (key != nullptr) {
    const std::u16string k = Trim(key);
    if (HasLineBreak(k) || k.find(u'=') != std::u16string::npos) return false;
    if (!k.empty() && (k[0] == u';' || k[0] == u'[')) return false;
  }
  return value == nullptr || !HasLineBreak(value);
}

// Applies one write to the file in memory. Returns whether anything changed.
bool Apply(IniFile* ini, const std::u16string& section, LPCWSTR key, LPCWSTR value) {
  const std::vector<Section> sections = ini->Sections();
  if (key == nullptr) {
    // Delete every section of that name, last first so that the indexes stay valid.
    bool changed = false;
    for (auto s = sections.rbegin(); s != sections.rend(); ++s) {
      if (!EqualsIgnoreCase(s->name, section)) continue;
      const size_t first = s->header == std::u16string::npos ? 0 : s->header;
      if (first == s->end) continue;
      ini->EraseLines(first, s->end);
      changed = true;
    }
    return changed;
  }
  const std::u16string name = Trim(key);
  const Section* found = ini->Find(sections, section);
  if (value == nullptr) {
    if (found == nullptr) return false;
    bool changed = false;
    for (size_t i = found->end; i-- > found->begin;) {
      const LineMeaning m = Interpret(ini->Lines()[i].text);
      if (m.kind == LineKind::kEntry && m.has_equals && EqualsIgnoreCase(m.name, name)) {
        ini->EraseLines(i, i + 1);
        changed = true;
      }
    }
    return changed;
  }
  if (found == nullptr) {  // (never for "": the lines before the first section always exist)
    const size_t end = ini->Lines().size();
    ini->InsertLine(end, u'[' + section + u']');
    ini->InsertLine(end + 1, name + u'=' + value);
    return true;
  }
  size_t last_filled = found->header;  // the new key goes after the section's last non-blank line
  for (size_t i = found->begin; i < found->end; ++i) {
    const LineMeaning m = Interpret(ini->Lines()[i].text);
    if (m.kind == LineKind::kEntry && m.has_equals && EqualsIgnoreCase(m.name, name)) {
      ini->ReplaceText(i, m.name + u'=' + value);  // the key keeps its spelling in the file
      return true;
    }
    if (m.kind != LineKind::kBlank) last_filled = i;
  }
  ini->InsertLine(last_filled == std::u16string::npos ? 0 : last_filled + 1, name + u'=' + value);
  return true;
}

}  // namespace
}  // namespace detail

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value,
                               LPWSTR buffer, DWORD buffer_units, LPCWSTR file) {
  if (buffer == nullptr || buffer_units == 0) return 0;
  detail::Answer answer;
  {
    std::lock_guard<std::mutex> guard(detail::ProfileLock());
    detail::IniFile ini;
    detail::LoadForRead(file, &ini);
    answer = detail::Lookup(ini, section, key, default_value);
  }
  return answer.kind == detail::AnswerKind::kList ? detail::CopyList(answer.text, buffer, buffer_units)
                                                  : detail::CopyString(answer.text, buffer, buffer_units);
}

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD buffer_units, LPCWSTR file) {
  if (section == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (buffer == nullptr || buffer_units == 0) return 0;
  // The section's lines as key=value with the blanks around both trimmed (quotes kept); lines
  // without '=' as they are; comments and blank lines left out.
  std::u16string items;
  {
    std::lock_guard<std::mutex> guard(detail::ProfileLock());
    detail::IniFile ini;
    detail::LoadForRead(file, &ini);
    const std::vector<detail::Section> sections = ini.Sections();
    if (const detail::Section* found = ini.Find(sections, detail::Trim(section))) {
      for (size_t i = found->begin; i < found->end; ++i) {
        const detail::LineMeaning m = detail::Interpret(ini.Lines()[i].text);
        if (m.kind != detail::LineKind::kEntry) continue;
        items += m.has_equals ? m.name + u'=' + m.value : m.name;
        items += u'\0';
      }
    }
  }
  return detail::CopyList(items, buffer, buffer_units);
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT default_value, LPCWSTR file) {
  std::u16string text;
  {
    std::lock_guard<std::mutex> guard(detail::ProfileLock());
    detail::IniFile ini;
    detail::LoadForRead(file, &ini);
    text = detail::Lookup(ini, section, key, u"").text;
  }
  // A list is read up to its first terminator, as the caller's buffer would show it.
  text = text.substr(0, text.find(u'\0'));
  if (text.empty()) return static_cast<UINT>(default_value);
  return detail::ParseProfileInt(text);
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
  if (section == nullptr) {
    // All null asks Win32 to flush its cache; there is none here, and Win32 answers FALSE.
    SetLastError(key == nullptr && value == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (file == nullptr || *file == 0 || !detail::Writable(section, key, value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string path = detail::NativePath(file);
  std::lock_guard<std::mutex> guard(detail::ProfileLock());
  detail::IniFile ini;
  const int read_error = ini.Load(path);
  if (read_error != 0 && read_error != ENOENT) {
    SetLastError(detail::FileError(read_error));
    return FALSE;
  }
  if (!detail::Apply(&ini, detail::Trim(section), key, value)) return TRUE;  // nothing to delete
  const int write_error = detail::ReplaceWholeFile(path, ini.Bytes());
  if (write_error != 0) {
    // (ENOENT here means the folder is missing: the file itself would have been created)
    SetLastError(write_error == ENOENT ? ERROR_PATH_NOT_FOUND : detail::FileError(write_error));
    return FALSE;
  }
  return TRUE;
}

}  // namespace win32
