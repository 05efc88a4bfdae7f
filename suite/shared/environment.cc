#include "suite/shared/environment.h"

#include <vector>

#include "common/text.h"

using namespace win32;

namespace suite {

std::string EnvironmentValue(const char* name) {
  const vt::WString wide_name = vt::Utf8ToUtf16(name);
  std::vector<WCHAR> buffer(256);
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    if (n < buffer.size()) return vt::Utf16ToUtf8(buffer.data(), n);
    buffer.resize(n);  // too small: n is the size needed; the value may grow meanwhile, so ask again
  }
}

}  // namespace suite
