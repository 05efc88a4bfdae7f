// The one header through which code above platform/ reaches the operating system.
//
// On Windows it is the real API; elsewhere it is the project's emulation of the same subset
// (platform/posix). Either way, sources write `using namespace win32;` and use Win32 names.
#pragma once

#if defined(_WIN32)
#include "platform/windows/win32_api.h"
#else
#include "platform/posix/win32_api.h"
#endif
