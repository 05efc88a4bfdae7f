/*
 * Expands a printf-style UTF-16 format string into a UTF-8 std::string. FormatWide walks the
 * format once and copies literal runs through vt::Utf16ToUtf8. For each directive it parses flags,
 * width, precision and a length modifier, takes the matching argument from args, and builds the
 * digits with a narrow snprintf spec. Pad then applies width and fill, so each conversion case
 * only produces the unpadded body.
 */
#include "suite/log/wide_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace suite {
namespace {

// Appends body padded to width. Left-justified bodies get trailing spaces, zero fill goes after a
// leading sign, and any other fill goes in front. Example: body "-42", width 6, fill '0' gives pad
// 3, then '-', "000", "42", so "-00042".
void Pad(std::string& out, const std::string& body, int width, bool left, char fill) {
  // When the body already fills the width, including the default width 0, it is appended
  // unchanged.
  const int pad = width - static_cast<int>(body.size());
  if (pad <= 0) {
    out += body;
  } else if (left) {
    out += body;
    out.append(static_cast<size_t>(pad), ' ');
  } else if (fill == '0' && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out.push_back(body[0]);
    out.append(static_cast<size_t>(pad), '0');
    out.append(body, 1, std::string::npos);
  } else {
    out.append(static_cast<size_t>(pad), fill);
    out += body;
  }
}

}  // namespace

std::string FormatWide(const vt::WChar* format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  const vt::WChar* p = format;
  while (*p != 0) {
    if (*p != u'%') {
      const vt::WChar* run = p;
      while (*p != 0 && *p != u'%') ++p;
      out += vt::Utf16ToUtf8(run, static_cast<size_t>(p - run));
      continue;
    }
    // start keeps the '%' so that an unfinished or unknown directive can be copied out verbatim.
    const vt::WChar* start = p++;
    if (*p == u'%') {
      out.push_back('%');
      ++p;
      continue;
    }
    bool left = false, plus = false, space = false, alt = false;
    char fill = ' ';
    for (;; ++p) {
      if (*p == u'-') left = true;
      else if (*p == u'0') fill = '0';
      else if (*p == u'+') plus = true;
      else if (*p == u' ') space = true;
      else if (*p == u'#') alt = true;
      else break;
    }
    int width = 0;
    // A '*' width is read from the next int argument, before any '*' precision argument. As in C,
    // a negative width means left-justify, so -5 becomes width 5 with the '-' flag.
    if (*p == u'*') {
      width = va_arg(args, int);
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
    }
    // Only ll, I64 and z (when size_t is 8 bytes) read 64-bit arguments. h, hh and a single l
    // leave wide64 false and read an int.
    bool wide64 = false;
    if (*p == u'h') {
      ++p;
      if (*p == u'h') ++p;
    } else if (*p == u'l') {
      ++p;
      if (*p == u'l') {
        wide64 = true;
        ++p;
      }
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
      wide64 = true;
      p += 3;
    } else if (*p == u'z') {
      wide64 = sizeof(size_t) == 8;
      ++p;
    }
    const vt::WChar conv = *p;
    // A format that ends inside a directive is copied from its '%' to the end, and formatting
    // stops.
    if (conv == 0) {
      out += vt::Utf16ToUtf8(start);
      break;
    }
    ++p;
    char spec[32];
    std::string body;
    switch (conv) {
      case u'd':
      case u'i': {
        // Both sizes are widened to long long so one spec serves them. Without a precision, ".1"
        // gives C's minimum of one digit. Example: '+' with precision 3 builds "%+.3lld", and 7
        // prints "+007".
        const long long v = wide64 ? va_arg(args, long long) : va_arg(args, int);
        std::snprintf(spec, sizeof(spec), "%%%s%s.%dlld", plus ? "+" : "", space ? " " : "",
                      precision < 0 ? 1 : precision);
        char buf[64];
        std::snprintf(buf, sizeof(buf), spec, v);
        body = buf;
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        const unsigned long long v =
            wide64 ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
        const char c = conv == u'u' ? 'u' : conv == u'x' ? 'x' : conv == u'X' ? 'X' : 'o';
        // Only the '#' flag is carried into unsigned specs. Example: "%#x" builds "%#.1llx", and
        // 255 prints "0xff".
        std::snprintf(spec, sizeof(spec), "%%%s.%dll%c", alt ? "#" : "",
                      precision < 0 ? 1 : precision, c);
        char buf[64];
        std::snprintf(buf, sizeof(buf), spec, v);
        body = buf;
        break;
      }
      case u'c':
      case u'C': {
        // The character arrives promoted to int. %c takes it as one UTF-16 unit, while %C takes
        // its low byte as one 8-bit char.
        const int v = va_arg(args, int);
        const vt::WChar unit = static_cast<vt::WChar>(v);
        body = conv == u'C' ? std::string(1, static_cast<char>(v)) : vt::Utf16ToUtf8(&unit, 1);
        // Fill is reset to space so that a '0' flag never zero-pads a character or a string.
        fill = ' ';
        break;
      }
      case u'p': {
        char buf[32];
        // The pointer is printed as uppercase hex zero-padded to two digits per pointer byte,
        // giving 16 digits where pointers are 8 bytes.
        std::snprintf(buf, sizeof(buf), "%0*" PRIXPTR, static_cast<int>(sizeof(void*) * 2),
                      reinterpret_cast<uintptr_t>(va_arg(args, void*)));
        body = buf;
        break;
      }
      case u's': {
        const vt::WChar* s = va_arg(args, const vt::WChar*);
        if (s == nullptr) {
          body = "(null)";
        } else {
          size_t n = vt::Length(s);
          // The precision caps the count of UTF-16 units handed to the conversion, not the UTF-8
          // bytes it yields.
          if (precision >= 0 && static_cast<size_t>(precision) < n) n = static_cast<size_t>(precision);
          body = vt::Utf16ToUtf8(s, n);
        }
        fill = ' ';
        break;
      }
      case u'S': {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) {
          body = "(null)";
        } else {
          size_t n = std::strlen(s);
          if (precision >= 0 && static_cast<size_t>(precision) < n) n = static_cast<size_t>(precision);
          body.assign(s, n);
        }
        fill = ' ';
        break;
      }
      default:
        // Not a conversion we know: keep the text as it stands, consume no argument.
        out += vt::Utf16ToUtf8(start, static_cast<size_t>(p - start));
        continue;
    }
    if (precision >= 0 && (conv == u'd' || conv == u'i' || conv == u'u' || conv == u'x' || conv == u'X')) {
      fill = ' ';  // as in C: a precision turns the 0 flag off
    }
    Pad(out, body, width, left, fill);
  }
  return out;
}

}  // namespace suite
