// Where a shortcut file (.lnk) points and whether that exists, for the startup and shortcut
// probes of the windows build.
#pragma once

#include <string>

namespace kernel {
namespace probe {

struct LinkTarget {
  enum State { kPresent, kMissing, kUnchecked, kDamaged } state = kUnchecked;
  std::string target;
  std::string problem;  // for kMissing, kUnchecked and kDamaged
};

LinkTarget ResolveShellLinkFile(const std::string& path);

// %VARIABLES% in `text` replaced as the system does.
std::string ExpandEnvironment(const std::string& text);

bool IsShellLinkName(const std::string& name);

}  // namespace probe
}  // namespace kernel
