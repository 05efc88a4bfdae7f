// Tests that need a second process start their own program again, running one disabled test
// of it (the child's part) with extra --name=value arguments.
#pragma once

#include <string>

#include "platform/win32.h"

namespace testing_support {

// The value of --name=value on this program's command line, or "".
std::string TestArgument(const std::string& name);

// Starts this program running only the disabled test `test` ("Suite.DISABLED_Name"), with
// `extra` appended to its command line. The caller closes the two handles in `info`.
bool StartChildTest(const std::string& test, const std::string& extra, win32::PROCESS_INFORMATION* info);

}  // namespace testing_support
