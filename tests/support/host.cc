/*
 * Detects Wine by looking up an export that only Wine's ntdll provides.
 */
#include "tests/support/host.h"

#include "platform/win32.h"

using namespace win32;

namespace testing_support {

bool RunningOnWine() {
  HMODULE ntdll = GetModuleHandleW(TEXT("ntdll.dll"));
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace testing_support
