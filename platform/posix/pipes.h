// Named pipes of the emulation, for the file functions that must route pipe paths here.
#pragma once

#include "platform/posix/win32_api.h"

namespace win32::detail {

// True for a path of the form \\.\pipe\<name> (either slash, any case).
bool IsPipePath(LPCWSTR path);
// CreateFileW on a pipe path: the client end of the pipe.
HANDLE OpenPipeClient(LPCWSTR path, DWORD access, DWORD flags);

}  // namespace win32::detail
