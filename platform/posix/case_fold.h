// Case-insensitive comparison of names as Win32 does it for INI and registry names: each
// UTF-16 unit is compared in its upper-case form (simple Unicode mapping; surrogates as they
// are), not only ASCII letters.
#pragma once

#include <string>

namespace win32::detail {

char16_t FoldCase(char16_t unit);
std::u16string FoldCase(const std::u16string& text);
bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b);

}  // namespace win32::detail
