// Any bytes as version.xml, read through ReadVersionInfo (TinyXML parses; our code finds the
// elements without regard to case and converts the texts).
//
// Checks: no crash; a file that does not give a version leaves both outputs as they were; the
// build time is never longer than its 10 characters; reading twice gives the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "settings/install_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string native = fuzz::ScratchFolder() + "/version.xml";
  const vt::WString file = vt::Utf8ToUtf16(native);
  fuzz::WriteFile(native, fuzz::Bytes(data, size));

  const vt::WString untouched = TEXT("untouched");
  vt::WString version = untouched, time = untouched;
  if (!ReadVersionInfo(version, time, file.c_str())) {
    fuzz::Check(version == untouched && time == untouched);
    return 0;
  }
  fuzz::Check(time.size() <= 10);
  vt::WString version_again, time_again;
  fuzz::Check(ReadVersionInfo(version_again, time_again, file.c_str()));
  fuzz::Check(version_again == version && time_again == time);
  return 0;
}
