// Environment variables as the process sees them through Win32: on Windows a change made with
// SetEnvironmentVariableW shows here (the C runtime keeps its own copy, which it does not see).
#pragma once

#include <string>

namespace suite {

// The value of `name` (UTF-8), empty when it is not set.
std::string EnvironmentValue(const char* name);

}  // namespace suite
