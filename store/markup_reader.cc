#include "store/markup_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

using namespace win32;
using vt::WChar;
using vt::WString;

namespace {

// Offsets are 32-bit and appear in messages as signed numbers.
constexpr size_t kMaxDocUnits = 0x7FFFFFF0u;
constexpr size_t kNone = static_cast<size_t>(-1);

bool IsBlank(WChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end an element name read from a start tag.
bool EndsElementName(WChar c) {
  return IsBlank(c) || c == '<' || c == '>' || c == '=' || c == '/' || c == '?' || c == '!' ||
         c == '\\';
}

// Characters that end an attribute name.
bool EndsAttributeName(WChar c) {
  return IsBlank(c) || c == '=' || c == '>' || c == '/' || c == '?';
}

// Characters that may follow a stored name inside a requested name ("item ", "a[1]").
bool ContinuesName(WChar c) { return IsBlank(c) || c == '=' || c == '/' || c == '[' || c == ']'; }

// First character of an element start tag after "<".
bool StartsTagName(WChar c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c > 'z';
}

WChar Fold(WChar c, bool ignore_case) { return ignore_case ? vt::ToLowerAscii(c) : c; }

WString Widen(const char* ascii) {
  WString out;
  while (*ascii != 0) out.push_back(static_cast<WChar>(static_cast<unsigned char>(*ascii++)));
  return out;
}

WString Number(size_t value) { return vt::Decimal(static_cast<long long>(value)); }

// ---- messages -------------------------------------------------------------------------------

WString Unterminated(const char* what, size_t offset) {
  return Widen(what) + Widen(" at offset ") + Number(offset) + Widen(" unterminated");
}

WString Incorrect(const char* what, size_t offset) {
  return Widen("Incorrect ") + Widen(what) + Widen(" at offset ") + Number(offset);
}

// ---- the C runtime's view of a failed open or read --------------------------------------------

// The errno value the C runtime gives for a Win32 error of a file operation.
int RuntimeErrno(DWORD error) {
  switch (error) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3:    // ERROR_PATH_NOT_FOUND
    case 15:   // ERROR_INVALID_DRIVE
    case 123:  // ERROR_INVALID_NAME
    case 161:  // ERROR_BAD_PATHNAME
    case 206:  // ERROR_FILENAME_EXCED_RANGE
      return ENOENT;
    case 5:   // ERROR_ACCESS_DENIED
    case 32:  // ERROR_SHARING_VIOLATION
    case 33:  // ERROR_LOCK_VIOLATION
      return EACCES;
    case 4:  // ERROR_TOO_MANY_OPEN_FILES
      return EMFILE;
    case 6:  // ERROR_INVALID_HANDLE
      return EBADF;
    case 8:   // ERROR_NOT_ENOUGH_MEMORY
    case 14:  // ERROR_OUTOFMEMORY
      return ENOMEM;
    default:
      return EINVAL;
  }
}

// The C runtime's message for `err`, cut at its first line break.
WString RuntimeMessage(int err) {
  std::string text = std::strerror(err);
  text = text.substr(0, text.find_first_of("\r\n"));
  return vt::Utf8ToUtf16(text);
}

// ---- UTF-8 ------------------------------------------------------------------------------------

constexpr uint32_t kInvalid = 0xFFFFFFFFu;

// Decodes the sequence at `at`: returns the bytes it takes and sets *code_point (kInvalid for
// a sequence that is not UTF-8). Returns 0 when the sequence would run past the data.
size_t DecodeSequence(const unsigned char* data, size_t size, size_t at, uint32_t* code_point) {
  const unsigned lead = data[at];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t extra;
  uint32_t value;
  if ((lead & 0x20) == 0) {
    extra = 1;
    value = lead & 0x1F;
  } else if ((lead & 0x10) == 0) {
    extra = 2;
    value = lead & 0x0F;
  } else if ((lead & 0x08) == 0) {
    extra = 3;
    value = lead & 0x07;
  } else {
    *code_point = kInvalid;
    return 1;
  }
  for (size_t k = 1; k <= extra; ++k) {
    // What lies past the data reads as zero bytes; a sequence that needs them ends the text.
    if (at + k >= size) return 0;
    const unsigned next = data[at + k];
    if ((next & 0x80) == 0) {
      *code_point = kInvalid;  // the byte without its top bit starts the next character
      return k;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Four bytes carry up to 21 bits; beyond the last code point there is no UTF-16 form.
  *code_point = value > 0x10FFFF ? kInvalid : value;
  return extra + 1;
}

// Decodes `data` into `out` (may be null to count); returns the UTF-16 units produced.
// "?" stands for invalid sequences, a decoded 0 ends the text.
size_t DecodeUtf8(const unsigned char* data, size_t size, WChar* out) {
  size_t units = 0;
  for (size_t at = 0; at < size;) {
    uint32_t cp = 0;
    const size_t taken = DecodeSequence(data, size, at, &cp);
    if (taken == 0 || cp == 0) break;
    at += taken;
    if (cp == kInvalid) {
      if (out) out[units] = '?';
      ++units;
    } else if (cp > 0xFFFF) {
      cp -= 0x10000;
      if (out) {
        out[units] = static_cast<WChar>(0xD800 + (cp >> 10));
        out[units + 1] = static_cast<WChar>(0xDC00 + (cp & 0x3FF));
      }
      units += 2;
    } else {
      if (out) out[units] = static_cast<WChar>(cp);
      ++units;
    }
  }
  return units;
}

// ---- attribute values --------------------------------------------------------------------------

int DigitValue(WChar c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the five predefined entity references and numeric character references.
WString DecodeValue(const WChar* value, size_t length) {
  static const struct {
    const char* text;
    size_t length;
    WChar character;
  } kEntities[] = {{"&lt;", 4, '<'}, {"&amp;", 5, '&'}, {"&gt;", 4, '>'},
                   {"&apos;", 6, '\''}, {"&quot;", 6, '"'}};
  WString out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    const WChar c = value[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    bool done = false;
    for (const auto& entity : kEntities) {
      if (length - i < entity.length) continue;
      size_t k = 0;
      while (k < entity.length && value[i + k] == static_cast<WChar>(entity.text[k])) ++k;
      if (k == entity.length) {
        out.push_back(entity.character);
        i += entity.length;
        done = true;
        break;
      }
    }
    if (done) continue;
    // "&#" decimal digits ";" or "&#x" hex digits ";", the ";" within seven characters.
    if (i + 1 < length && value[i + 1] == '#') {
      size_t j = i + 2;
      const bool hex = j < length && value[j] == 'x';
      if (hex) ++j;
      const size_t first_digit = j;
      uint32_t code = 0;
      int digit;
      while (j < length && j - i < 7 && (digit = DigitValue(value[j], hex)) >= 0) {
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        ++j;
      }
      // A reference to 0 stays as written: it would end the value for any C-string reader.
      if (j > first_digit && j < length && value[j] == ';' && code != 0) {
        if (code > 0xFFFF) {  // five decimal digits reach past the 16-bit range
          code -= 0x10000;
          out.push_back(static_cast<WChar>(0xD800 + (code >> 10)));
          out.push_back(static_cast<WChar>(0xDC00 + (code & 0x3FF)));
        } else {
          out.push_back(static_cast<WChar>(code));
        }
        i = j + 1;
        continue;
      }
    }
    out.push_back('&');
    ++i;
  }
  return out;
}

}  // namespace

// ---- the parse ---------------------------------------------------------------------------------

// One pass over the text: tokens in order, a stack of open elements, repairs as they come.
class MarkupReader::Parser {
 public:
  explicit Parser(MarkupReader& reader)
      : m_reader(reader), m_text(reader.m_strDoc.data()), m_n(reader.m_strDoc.size()) {}

  // Builds the element table; true when the document is well formed.
  bool Run() {
    m_reader.ResetTable(static_cast<uint32_t>(m_n / 64 + 8));
    m_reader.At(0).nLength = static_cast<uint32_t>(m_n);
    if (m_n == 0) {
      m_reader.m_strResult = Widen("Empty document");
      return false;
    }
    size_t pos = 0;
    while (pos < m_n) {
      const Token token = Next(pos);
      switch (token.kind) {
        case Kind::kStartTag:
        case Kind::kEmptyTag: {
          const uint32_t index = AddChild(Parent(), token);
          if (token.kind == Kind::kStartTag) Push(index);
          break;
        }
        case Kind::kEndTag:
          EndTag(token);
          break;
        case Kind::kMalformed:
          MarkIllFormed(Parent());
          if (m_reader.m_strResult.empty()) {
            m_reader.m_strResult = token.unterminated ? Unterminated(token.what, token.start)
                                                      : Incorrect(token.what, token.start);
          }
          break;
        case Kind::kOther:
          break;
      }
      pos = token.end;
    }
    if (!m_stack.empty()) {
      const uint32_t top = m_stack.back().index;
      m_reader.NoteProblem(Widen("Element '") + NameOf(top) + Widen("' at offset ") +
                           Number(m_reader.At(top).nStart) + Widen(" not ended"));
      CloseNotEnded(0);
    }
    const ElementRecord& document = m_reader.At(0);
    if (document.iFirstChild == 0) {
      m_reader.m_strResult = Widen("No root element");
      return false;
    }
    if (m_reader.At(document.iFirstChild).iNext != 0) {
      m_reader.m_strResult = Widen("Root element has sibling");
      return false;
    }
    return (document.nFlags & ElementRecord::kIllFormed) == 0;
  }

 private:
  enum class Kind { kStartTag, kEmptyTag, kEndTag, kOther, kMalformed };
  struct Token {
    Kind kind = Kind::kOther;
    size_t start = 0;
    size_t end = 0;  // one past the token
    bool unterminated = false;
    const char* what = "";  // the token's name in messages
  };
  struct Open {
    uint32_t index;
    uint64_t key;
  };

  uint32_t Parent() const { return m_stack.empty() ? 0 : m_stack.back().index; }

  // ---- tokens ----

  size_t Find(WChar c, size_t from) const {
    for (size_t i = from; i < m_n; ++i) {
      if (m_text[i] == c) return i;
    }
    return kNone;
  }

  // End of the first occurrence of `marker` at or after `from`, or kNone.
  size_t FindEnd(const char* marker, size_t from) const {
    const size_t length = std::strlen(marker);
    for (size_t i = from; i + length <= m_n; ++i) {
      size_t k = 0;
      while (k < length && m_text[i + k] == static_cast<WChar>(marker[k])) ++k;
      if (k == length) return i + length;
    }
    return kNone;
  }

  // Position after the first ">" outside quotes at or after `from`, or kNone.
  size_t FindTagEnd(size_t from) const {
    WChar quote = 0;
    for (size_t i = from; i < m_n; ++i) {
      const WChar c = m_text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i + 1;
      }
    }
    return kNone;
  }

  Token Ends(Kind kind, size_t start, size_t end, const char* what) const {
    Token token;
    token.start = start;
    token.what = what;
    if (end == kNone) {
      token.kind = Kind::kMalformed;
      token.unterminated = true;
      token.end = m_n;
    } else {
      token.kind = kind;
      token.end = end;
    }
    return token;
  }

  // A "<" that starts no known token: it runs to the next ">".
  Token Wrong(size_t start, const char* what) const {
    Token token;
    token.kind = Kind::kMalformed;
    token.start = start;
    token.what = what;
    const size_t gt = Find('>', start + 1);
    token.end = gt == kNone ? m_n : gt + 1;
    return token;
  }

  // A document type: ">" ends it outside quotes and outside its internal subset, where
  // declarations and comments may hold ">" of their own.
  size_t DoctypeEnd(size_t from) const {
    WChar quote = 0;
    bool subset = false;
    for (size_t i = from; i < m_n; ++i) {
      const WChar c = m_text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (!subset) {
        if (c == '[') subset = true;
        if (c == '>') return i + 1;
      } else if (c == ']') {
        subset = false;
      } else if (c == '<') {
        const bool comment = i + 3 < m_n && m_text[i + 1] == '!' && m_text[i + 2] == '-' &&
                             m_text[i + 3] == '-';
        const size_t end = comment ? FindEnd("-->", i + 4) : FindTagEnd(i + 1);
        if (end == kNone) return kNone;
        i = end - 1;
      }
    }
    return kNone;
  }

  Token Next(size_t pos) const {
    if (m_text[pos] != '<') {
      // Text or white space: both run to the next "<" and create nothing.
      Token token;
      token.start = pos;
      token.end = pos + 1;
      while (token.end < m_n && m_text[token.end] != '<') ++token.end;
      return token;
    }
    if (pos + 1 >= m_n) return Wrong(pos, "tag name character");
    const WChar c1 = m_text[pos + 1];
    if (c1 == '/') return Ends(Kind::kEndTag, pos, AfterFind('>', pos + 2), "Element end tag");
    if (c1 == '?') return Ends(Kind::kOther, pos, FindEnd("?>", pos + 2), "Processing instruction");
    if (c1 == '!') {
      if (pos + 2 >= m_n) return Wrong(pos, "! tag");
      const WChar c2 = m_text[pos + 2];
      if (c2 == '-') {
        if (pos + 3 >= m_n || m_text[pos + 3] != '-') return Wrong(pos, "comment tag");
        return Ends(Kind::kOther, pos, FindEnd("-->", pos + 4), "Comment");
      }
      if (c2 == '[') {
        if (pos + 3 >= m_n || m_text[pos + 3] != 'C') return Wrong(pos, "tag");
        return Ends(Kind::kOther, pos, FindEnd("]]>", pos + 4), "CDATA Section");
      }
      if (c2 == 'D') return Ends(Kind::kOther, pos, DoctypeEnd(pos + 3), "Doctype");
      if (c2 == 'E' || c2 == 'A' || c2 == 'N') {
        return Ends(Kind::kOther, pos, FindTagEnd(pos + 3), "Doctype");
      }
      return Wrong(pos, "! tag");
    }
    if (!StartsTagName(c1)) return Wrong(pos, "tag name character");

    const size_t end = FindTagEnd(pos + 1);
    Token token = Ends(Kind::kStartTag, pos, end, "Element tag");
    if (end != kNone && m_text[end - 2] == '/') {
      // "/>" closes the element at once when the "/" follows the name, a blank or a quote.
      const size_t slash = end - 2;
      const WChar before = m_text[slash - 1];
      if (slash == pos + 1 + m_reader.NameLength(pos + 1) || IsBlank(before) || before == '"' ||
          before == '\'') {
        token.kind = Kind::kEmptyTag;
      }
    }
    return token;
  }

  size_t AfterFind(WChar c, size_t from) const {
    const size_t at = Find(c, from);
    return at == kNone ? kNone : at + 1;
  }

  // ---- the element table ----

  uint32_t AddChild(uint32_t parent, const Token& token) {
    const uint32_t index = m_reader.AppendRecord();
    ElementRecord& record = m_reader.At(index);
    record.nStart = static_cast<uint32_t>(token.start);
    record.nStartTagLen = static_cast<uint32_t>(token.end - token.start);
    record.nLength = record.nStartTagLen;
    record.iParent = parent;
    ElementRecord& holder = m_reader.At(parent);
    if (holder.iFirstChild == 0) {
      holder.iFirstChild = index;
      record.iPrev = index;
      record.nFlags |= ElementRecord::kFirstChild;
    } else {
      ElementRecord& first = m_reader.At(holder.iFirstChild);
      const uint32_t last = first.iPrev;
      m_reader.At(last).iNext = index;
      record.iPrev = last;
      first.iPrev = index;
    }
    return index;
  }

  // Marks `index` and its ancestors as holding a repair below them. Marks always reach the
  // document, so an element already marked has marked ancestors.
  void MarkIllFormed(uint32_t index) {
    for (;;) {
      ElementRecord& record = m_reader.At(index);
      if ((record.nFlags & ElementRecord::kIllFormed) != 0) return;
      record.nFlags |= ElementRecord::kIllFormed;
      if (index == 0) return;
      index = record.iParent;
    }
  }

  WString NameOf(uint32_t index) const {
    const size_t at = m_reader.At(index).nStart + 1;
    return WString(m_text + at, m_reader.NameLength(at));
  }

  // ---- open elements, indexed by name so that an end tag finds its start tag at once ----

  static uint64_t HashStep(uint64_t hash, WChar c) {
    return (hash ^ static_cast<uint64_t>(c)) * 0x100000001B3ull;
  }
  static uint64_t Key(uint64_t hash, size_t length) {
    return hash ^ (static_cast<uint64_t>(length) * 0x9E3779B97F4A7C15ull);
  }

  void Push(uint32_t index) {
    const size_t at = m_reader.At(index).nStart + 1;
    const size_t length = m_reader.NameLength(at);
    uint64_t hash = kHashSeed;
    for (size_t i = 0; i < length; ++i) hash = HashStep(hash, Fold(m_text[at + i], m_reader.m_bIgnoreCase));
    const uint64_t key = Key(hash, length);
    m_open[key].push_back(m_stack.size());
    m_stack.push_back(Open{index, key});
  }

  void Pop() {
    const auto it = m_open.find(m_stack.back().key);
    it->second.pop_back();
    if (it->second.empty()) m_open.erase(it);
    m_stack.pop_back();
  }

  // Depth in the stack of the innermost open element that `name` (an end tag's content)
  // names, or kNone.
  size_t FindOpen(const WChar* name, size_t length) const {
    if (m_reader.ElementMatches(m_stack.back().index, name, length)) return m_stack.size() - 1;
    // The names an end tag can match are its content up to its first blank, "=" or "/", or
    // up to any "[" or "]" before that.
    size_t best = kNone;
    auto consider = [&](size_t cut, uint64_t hash) {
      const auto it = m_open.find(Key(hash, cut));
      if (it == m_open.end()) return;
      const auto& depths = it->second;
      for (size_t k = depths.size(); k-- > 0;) {
        if (best != kNone && depths[k] <= best) return;
        if (m_reader.ElementMatches(m_stack[depths[k]].index, name, length)) {
          best = depths[k];
          return;
        }
      }
    };
    uint64_t hash = kHashSeed;
    for (size_t i = 0;; ++i) {
      if (i == length) {
        if (i > 0) consider(i, hash);
        break;
      }
      const WChar c = name[i];
      if (EndsElementName(c)) {
        if (i > 0 && ContinuesName(c)) consider(i, hash);
        break;
      }
      if (i > 0 && (c == '[' || c == ']')) consider(i, hash);
      hash = HashStep(hash, Fold(c, m_reader.m_bIgnoreCase));
    }
    return best;
  }

  void EndTag(const Token& token) {
    const WChar* content = m_text + token.start + 2;
    const size_t length = token.end - 1 - (token.start + 2);
    // The end tag's name, built only for a problem's message (most end tags have none).
    const auto name = [&] {
      size_t n = 0;
      while (n < length && !EndsElementName(content[n])) ++n;
      return WString(content, n);
    };

    const size_t depth = m_stack.empty() ? kNone : FindOpen(content, length);
    if (depth == kNone) {
      MarkIllFormed(Parent());
      m_reader.NoteProblem(Widen("No start tag for end tag '") + name() + Widen("' at offset ") +
                           Number(token.start));
      return;
    }
    if (depth + 1 < m_stack.size()) {
      const uint32_t top = m_stack.back().index;
      m_reader.NoteProblem(Widen("End tag '") + name() + Widen("' at offset ") +
                           Number(token.start + 1) + Widen(" does not match start tag '") +
                           NameOf(top) + Widen("' at offset ") + Number(m_reader.At(top).nStart));
      CloseNotEnded(depth + 1);
    }
    ElementRecord& found = m_reader.At(m_stack.back().index);
    found.nLength = static_cast<uint32_t>(token.end - found.nStart);
    found.nEndTagLen = static_cast<uint32_t>(token.end - token.start);
    Pop();
  }

  // Closes the open elements from stack depth `from` up as never ended: each is cut to its
  // start tag and its children follow it as siblings. All of them end up, in document order,
  // after the element at `from`, under that element's parent.
  void CloseNotEnded(size_t from) {
    const uint32_t bottom = m_stack[from].index;
    const uint32_t holder = m_reader.At(bottom).iParent;
    while (m_stack.size() > from) {
      const uint32_t index = m_stack.back().index;
      ElementRecord& record = m_reader.At(index);
      record.nFlags |= ElementRecord::kNotEnded;
      record.nLength = record.nStartTagLen;
      record.nEndTagLen = 0;
      if (record.iFirstChild != 0) {
        // The element is its parent's last child: splice its children in after it.
        const uint32_t first_child = record.iFirstChild;
        ElementRecord& child = m_reader.At(first_child);
        const uint32_t last_child = child.iPrev;
        ElementRecord& parent_first = m_reader.At(m_reader.At(record.iParent).iFirstChild);
        record.iNext = first_child;
        record.iFirstChild = 0;
        child.iPrev = index;
        child.nFlags &= ~ElementRecord::kFirstChild;
        parent_first.iPrev = last_child;
      }
      Pop();
    }
    // Each element moves up once at most: its new parent is ended or is the document.
    for (uint32_t i = m_reader.At(bottom).iNext; i != 0; i = m_reader.At(i).iNext) {
      m_reader.At(i).iParent = holder;
    }
    MarkIllFormed(holder);
  }

  static constexpr uint64_t kHashSeed = 0xCBF29CE484222325ull;

  MarkupReader& m_reader;
  const WChar* m_text;
  const size_t m_n;
  std::vector<Open> m_stack;
  std::unordered_map<uint64_t, std::vector<size_t>> m_open;  // name key -> stack depths
};

// ---- MarkupReader --------------------------------------------------------------------------------

MarkupReader::MarkupReader() { ParseDocument(); }

MarkupReader::~MarkupReader() = default;

bool MarkupReader::LoadFile(const WString& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    m_strResult = RuntimeMessage(RuntimeErrno(GetLastError()));
    return false;
  }
  int err = 0;
  std::string bytes;
  DWORD high = 0;
  const DWORD size = GetFileSize(file, &high);
  if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    err = RuntimeErrno(GetLastError());
  } else if (high != 0 || size > kMaxDocUnits) {
    err = EFBIG;
  } else {
    try {
      bytes.resize(size);
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
  }
  DWORD read = 0;
  if (err == 0 && size > 0 && !ReadFile(file, &bytes[0], size, &read, nullptr)) {
    err = RuntimeErrno(GetLastError());
  }
  CloseHandle(file);
  if (err != 0) {
    m_strResult = RuntimeMessage(err);
    return false;
  }
  bytes.resize(read);  // a file that shrank meanwhile gives what it still held
  return LoadBytes(bytes.data(), bytes.size());
}

bool MarkupReader::LoadBytes(const char* bytes, size_t size) {
  if (bytes == nullptr) size = 0;
  if (size > kMaxDocUnits) {
    m_strResult = RuntimeMessage(EFBIG);
    return false;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes);
  WString text;
  try {
    const size_t units = DecodeUtf8(data, size, nullptr);
    text.resize(units);
    DecodeUtf8(data, size, units != 0 ? &text[0] : nullptr);
  } catch (const std::bad_alloc&) {
    m_strResult = RuntimeMessage(ENOMEM);
    return false;
  }
  m_strDoc.swap(text);
  m_strLoadReport = Number(size) + Widen(" bytes to ") + Number(m_strDoc.size()) +
                    Widen(" wide chars");
  return ParseDocument();
}

bool MarkupReader::SetDoc(const WString& text) {
  m_strDoc = text;
  m_strLoadReport.clear();
  return ParseDocument();
}

bool MarkupReader::ParseDocument() {
  m_strResult.clear();
  bool well_formed = false;
  if (m_strDoc.size() > kMaxDocUnits) {
    ResetTable(8);
    m_strResult = RuntimeMessage(EFBIG);
  } else {
    try {
      Parser parser(*this);
      well_formed = parser.Run();
    } catch (const std::bad_alloc&) {
      ResetTable(8);
      m_strResult = RuntimeMessage(ENOMEM);
    }
  }
  if (!m_strLoadReport.empty()) {
    m_strResult = m_strResult.empty() ? m_strLoadReport
                                      : m_strLoadReport + Widen(", ") + m_strResult;
  }
  ResetPos();
  return well_formed;
}

void MarkupReader::ResetTable(uint32_t initial_capacity) {
  m_blocks.clear();
  m_nCapacity = 0;
  m_nRecords = 0;
  Grow(initial_capacity);
  m_nRecords = 1;
  At(0) = ElementRecord();
}

void MarkupReader::Grow(uint32_t needed) {
  if (needed <= m_nCapacity) return;
  const uint64_t target = std::max<uint64_t>(needed, m_nCapacity + m_nCapacity / 2);
  if (m_nCapacity < kBlockSize) {
    // The first block is reallocated until it holds a whole block.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(target, kBlockSize));
    std::unique_ptr<ElementRecord[]> block(new ElementRecord[size]);
    if (!m_blocks.empty()) std::copy(m_blocks[0].get(), m_blocks[0].get() + m_nRecords, block.get());
    if (m_blocks.empty()) {
      m_blocks.push_back(std::move(block));
    } else {
      m_blocks[0] = std::move(block);
    }
    m_nCapacity = size;
  }
  while (m_nCapacity < target) {
    m_blocks.emplace_back(new ElementRecord[kBlockSize]);
    m_nCapacity += kBlockSize;
  }
}

uint32_t MarkupReader::AppendRecord() {
  if (m_nRecords == m_nCapacity) Grow(m_nRecords + 1);
  At(m_nRecords) = ElementRecord();
  return m_nRecords++;
}

const MarkupReader::ElementRecord& MarkupReader::Record(uint32_t index) const {
  static const ElementRecord kNoRecord;
  return index < m_nRecords ? At(index) : kNoRecord;
}

size_t MarkupReader::NameLength(size_t at) const {
  size_t end = at;
  while (end < m_strDoc.size() && !EndsElementName(m_strDoc[end])) ++end;
  return end - at;
}

bool MarkupReader::NameMatches(size_t at, size_t length, const WChar* name,
                               size_t name_length) const {
  if (name_length < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Fold(m_strDoc[at + i], m_bIgnoreCase) != Fold(name[i], m_bIgnoreCase)) return false;
  }
  return name_length == length || ContinuesName(name[length]);
}

bool MarkupReader::ElementMatches(uint32_t index, const WChar* name, size_t name_length) const {
  const size_t at = At(index).nStart + 1;
  return NameMatches(at, NameLength(at), name, name_length);
}

void MarkupReader::NoteProblem(const WString& problem) {
  if (m_strResult.empty()) m_strResult = problem;
}

bool MarkupReader::FindElement(const WString& name) {
  uint32_t index = m_iCurrent != 0 ? At(m_iCurrent).iNext : At(m_iParent).iFirstChild;
  for (; index != 0; index = At(index).iNext) {
    if (name.empty() || ElementMatches(index, name.data(), name.size())) {
      m_iCurrent = index;
      return true;
    }
  }
  return false;
}

bool MarkupReader::EnterElement() {
  if (m_iCurrent == 0) return false;
  m_iParent = m_iCurrent;
  m_iCurrent = 0;
  return true;
}

bool MarkupReader::OutOfElement() {
  if (m_iParent == 0) return false;
  m_iCurrent = m_iParent;
  m_iParent = At(m_iParent).iParent;
  return true;
}

void MarkupReader::ResetPos() {
  m_iParent = 0;
  m_iCurrent = 0;
}

WString MarkupReader::GetAttribute(const WString& name) const {
  if (m_iCurrent == 0) return WString();
  const ElementRecord& record = At(m_iCurrent);
  const WChar* text = m_strDoc.data();
  const size_t end = static_cast<size_t>(record.nStart) + record.nStartTagLen;
  size_t i = record.nStart + 1 + NameLength(record.nStart + 1);
  for (;;) {
    while (i < end && IsBlank(text[i])) ++i;
    if (i >= end || text[i] == '>' || text[i] == '/' || text[i] == '?') return WString();
    const size_t name_at = i;
    while (i < end && !EndsAttributeName(text[i])) ++i;
    const size_t name_length = i - name_at;
    size_t j = i;
    while (j < end && IsBlank(text[j])) ++j;
    size_t value_at = name_at;
    size_t value_length = name_length;  // a name without "=" stands for itself
    if (j < end && text[j] == '=') {
      i = j + 1;
      while (i < end && IsBlank(text[i])) ++i;
      if (i < end && (text[i] == '"' || text[i] == '\'')) {
        const WChar quote = text[i++];
        value_at = i;
        while (i < end && text[i] != quote) ++i;
        value_length = i - value_at;
        if (i < end) ++i;
      } else {
        value_at = i;
        while (i < end && !IsBlank(text[i]) && text[i] != '>') ++i;
        value_length = i - value_at;
      }
    }
    if (NameMatches(name_at, name_length, name.data(), name.size())) {
      return DecodeValue(text + value_at, value_length);
    }
  }
}

WString MarkupReader::GetTagName() const {
  if (m_iCurrent == 0) return WString();
  const size_t at = At(m_iCurrent).nStart + 1;
  return m_strDoc.substr(at, NameLength(at));
}

WString MarkupReader::GetElementText() const {
  if (m_iCurrent == 0) return WString();
  const ElementRecord& record = At(m_iCurrent);
  return m_strDoc.substr(record.nStart, record.nLength);
}
