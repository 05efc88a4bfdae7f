#include "platform/posix/case_fold.h"

#include <locale.h>
#include <wctype.h>

namespace win32::detail {
namespace {

// A locale with Unicode character classes, whatever the process's own locale is. When the
// host lacks one, ASCII letters are still folded.
locale_t UnicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

char16_t FoldCase(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 0x20) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  const locale_t locale = UnicodeLocale();
  if (locale == static_cast<locale_t>(0)) return unit;
  const wint_t upper = towupper_l(static_cast<wint_t>(unit), locale);
  // A mapping that leaves the 16-bit range would not compare like Win32's table: keep the unit.
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

std::u16string FoldCase(const std::u16string& text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

}  // namespace win32::detail
