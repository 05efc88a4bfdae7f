// printf-style formatting of a UTF-16 format string, with the conversions the suite's log
// calls use: %d %i %u %x %X %c %p %%, flags "-0+ #", width and precision (also "*"), length
// modifiers h l ll I64 (l is 32 bits, as on Windows); %s takes a UTF-16 string and %S an 8-bit
// string (the Windows wide-printf convention). A null string prints "(null)". An unknown
// conversion is copied as it stands. Output is UTF-8.
#pragma once

#include <cstdarg>
#include <string>

#include "common/text.h"

namespace suite {

std::string FormatWide(const vt::WChar* format, va_list args);

}  // namespace suite
