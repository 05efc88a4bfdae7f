/*
 * Implements the UTF-16 helpers: terminated-string length and bounded copies, conversions that
 * hand the work to the shared codec, ASCII-only case folding and path splitting on either
 * separator. The pointer overloads treat null as empty text.
 */
#include "common/text.h"

#include "common/utf_codec.h"

#include <algorithm>

namespace vt {

size_t Length(const WChar* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

size_t CopyTruncated(WChar* dest, size_t capacity, const WChar* source) {
  if (dest == nullptr || capacity == 0) return 0;
  size_t n = 0;
  if (source != nullptr) {
    // Stops one unit short of capacity to leave room for the terminator: with capacity 4 and
    // source "hello", three units are copied and 3 is returned.
    while (n + 1 < capacity && source[n] != 0) {
      dest[n] = source[n];
      ++n;
    }
  }
  // Zero-filling the whole tail, not just one unit, leaves no stale units after the text in the
  // caller's buffer.
  std::fill(dest + n, dest + capacity, WChar(0));
  return n;
}

size_t CopyTruncated(WChar* dest, size_t capacity, const WString& source) {
  if (dest == nullptr || capacity == 0) return 0;
  const size_t n = std::min(source.size(), capacity - 1);
  std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n), dest);
  std::fill(dest + n, dest + capacity, WChar(0));
  return n;
}

WString Utf8ToUtf16(const std::string& text) { return utf::Utf8To16<WChar>(text.data(), text.size()); }

std::string Utf16ToUtf8(const WString& text) { return utf::Utf16To8(text.data(), text.size()); }

std::string Utf16ToUtf8(const WChar* text) {
  return text == nullptr ? std::string() : utf::Utf16To8(text, Length(text));
}

std::string Utf16ToUtf8(const WChar* text, size_t units) { return utf::Utf16To8(text, units); }

WString Decimal(long long value) { return Utf8ToUtf16(std::to_string(value)); }

// Only 'a'..'z' and 'A'..'Z' move, by the fixed ASCII distance of 32; every other unit, accented
// letters included, comes back unchanged.
WChar ToUpperAscii(WChar c) { return (c >= u'a' && c <= u'z') ? static_cast<WChar>(c - 32) : c; }
WChar ToLowerAscii(WChar c) { return (c >= u'A' && c <= u'Z') ? static_cast<WChar>(c + 32) : c; }

bool EqualsNoCase(const WString& a, const WString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

WString DirectoryOf(const WString& path) {
  // Scans from the end so the last separator wins: "C:\a\b.exe" gives "C:\a\".
  for (size_t i = path.size(); i > 0; --i) {
    if (IsPathSeparator(path[i - 1])) return path.substr(0, i);
  }
  return WString();
}

WString ExecutableDirectory() {
  using namespace win32;
  WCHAR exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  exe[MAX_PATH - 1] = 0;  // some systems leave a truncated name unterminated
  return DirectoryOf(exe);
}

}  // namespace vt
