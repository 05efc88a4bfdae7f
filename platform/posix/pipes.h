// Named pipes of the emulation, for the file functions that must route pipe paths here.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/posix/win32_api.h"

namespace win32::detail {

// True for a path of the form \\.\pipe\<name> (either slash, any case).
bool IsPipePath(LPCWSTR path);
// CreateFileW on a pipe path: the client end of the pipe.
HANDLE OpenPipeClient(LPCWSTR path, DWORD access);
// Who may open a pipe created with these attributes, as the mode of its socket file: everyone
// when the descriptor grants it, else the owner alone (security.cc reads the descriptor).
mode_t PipeSocketMode(const SECURITY_ATTRIBUTES* attributes);
// The socket file that stands for a pipe path (its lock file is the same path plus ".lock").
std::string PipeSocketPath(LPCWSTR path);
// ReadFile/WriteFile on a pipe end: blocks until done (with an OVERLAPPED: not supported, use
// ReadFileEx/WriteFileEx). Returns false when `handle` is not a pipe; otherwise sets *result
// (and the last error) as the call's answer.
bool SyncPipeTransfer(HANDLE handle, bool write, LPVOID buffer, DWORD size, LPDWORD transferred,
                      void* overlapped, BOOL* result);

}  // namespace win32::detail
