// Byte strings for the IPC tests, written as hex.
#pragma once

#include <cstdio>
#include <string>

namespace ipc_test {

// "41 00 ff" -> the three bytes; spaces are ignored.
inline std::string Hex(const char* text) {
  std::string out;
  int high = -1;
  for (const char* p = text; *p != 0; ++p) {
    int v;
    if (*p >= '0' && *p <= '9') v = *p - '0';
    else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", c);
    out += b;
  }
  return out;
}

}  // namespace ipc_test
