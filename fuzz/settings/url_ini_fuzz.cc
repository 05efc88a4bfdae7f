// Any bytes as url.ini, read through GetUrlIniString: the value of [DataReport] ReportURL with
// its %section% placeholders resolved through the zone keys and "default" keys of the file.
//
// Checks: no crash or hang (placeholders that bring themselves back, or grow, must stop); the
// result never grows past the expansion bound; without the time zone the result is the same
// whether the zone keys are read or not when the file has no zone keys.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "settings/install_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string native = fuzz::ScratchFolder() + "/url.ini";
  const vt::WString file = vt::Utf8ToUtf16(native);
  const std::string bytes = fuzz::Bytes(data, size);
  fuzz::WriteFile(native, bytes);

  for (bool ignoreTimeZone : {false, true}) {
    const vt::WString value = GetUrlIniString(TEXT("DataReport"), TEXT("ReportURL"), TEXT("http://fallback/%none%"),
                                              file.c_str(), ignoreTimeZone);
    fuzz::Check(value.size() <= settings_detail::kMaxExpandedLength);
  }
  // A zone key is 15 characters in braces or parentheses: a file without any reads the same
  // both ways.
  if (bytes.find_first_of("{(") == std::string::npos) {
    fuzz::Check(GetUrlIniString(TEXT("DataReport"), TEXT("ReportURL"), nullptr, file.c_str(), false) ==
                GetUrlIniString(TEXT("DataReport"), TEXT("ReportURL"), nullptr, file.c_str(), true));
  }
  return 0;
}
