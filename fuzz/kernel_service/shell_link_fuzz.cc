// Any bytes as a Windows shortcut (.lnk), as the broken-shortcut scan reads them.
//
// Checks: no crash or read outside the bytes (every offset and size in the file is hostile); a
// shortcut that does not read says why and gives nothing else; one that reads gives no reason;
// reading is the same with the code page converter passed explicitly as with the default.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "suite/kernel_service/formats/shell_link.h"

using kernel::formats::ParseShellLink;
using kernel::formats::ShellLink;

namespace {

bool Same(const ShellLink& a, const ShellLink& b) {
  return a.valid == b.valid && a.problem == b.problem && a.localPath == b.localPath && a.networkPath == b.networkPath &&
         a.environmentTarget == b.environmentTarget && a.relativePath == b.relativePath &&
         a.workingFolder == b.workingFolder && a.arguments == b.arguments && a.hasItemList == b.hasItemList;
}

std::string Latin1(const std::string& bytes) {
  vt::WString text;
  for (char c : bytes) text.push_back(static_cast<vt::WChar>(static_cast<unsigned char>(c)));
  return vt::Utf16ToUtf8(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = fuzz::Bytes(data, size);
  const ShellLink link = ParseShellLink(bytes);
  if (link.valid) {
    fuzz::Check(link.problem.empty());
  } else {
    fuzz::Check(!link.problem.empty());
    fuzz::Check(link.localPath.empty() && link.networkPath.empty() && link.environmentTarget.empty() &&
                link.relativePath.empty() && link.workingFolder.empty() && link.arguments.empty() && !link.hasItemList);
  }
  fuzz::Check(Same(link, ParseShellLink(bytes, Latin1)));
  return 0;
}
