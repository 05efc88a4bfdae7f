// UTF-16 text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32.h"

namespace vt {

// UTF-16 code unit and string, the same on both targets (wchar_t on Windows, char16_t else).
using WChar = win32::WCHAR;
using WString = std::basic_string<WChar>;

// Length of a terminated UTF-16 string; 0 for null.
size_t Length(const WChar* text);

// Copies at most capacity-1 units of `source` into `dest` and zero-fills the rest of the
// buffer, so the result is always terminated. A null source leaves an empty buffer; a null
// destination or zero capacity does nothing. Returns the number of units copied.
size_t CopyTruncated(WChar* dest, size_t capacity, const WChar* source);
size_t CopyTruncated(WChar* dest, size_t capacity, const WString& source);

// UTF-8 <-> UTF-16 with surrogate pairs. Malformed input becomes U+FFFD (or "?" in UTF-8 for
// a lone surrogate); nothing is dropped silently.
WString Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const WString& utf16);
std::string Utf16ToUtf8(const WChar* utf16);
std::string Utf16ToUtf8(const WChar* utf16, size_t units);

// A number in decimal digits, with a leading "-" when negative.
WString Decimal(long long value);

// ASCII letters compared without case; other units compared as they are.
bool EqualsNoCase(const WString& a, const WString& b);
WChar ToUpperAscii(WChar c);
WChar ToLowerAscii(WChar c);

// Both '\' and '/' separate path components, as in Win32.
inline bool IsPathSeparator(WChar c) { return c == u'\\' || c == u'/'; }
// The path up to and including its last separator; empty when it has none.
WString DirectoryOf(const WString& path);
// The folder of the host executable (not of this library), with its trailing separator.
WString ExecutableDirectory();

}  // namespace vt
