// The suite's log library (log.dll), as this project's stand-in provides it.
//
// WriteLog(function, line, level, format, ...) writes one line: local time, process and
// thread id, level, function:line and the formatted text. Lines go to the file named by the
// environment variable VELTO_LOG_FILE, else to "vtlog.txt" beside the host executable.
// Safe from any number of threads; never fails or blocks its caller beyond the write itself.
#pragma once

#include "platform/win32.h"

#if defined(VELTO_BUILDING_LOG)
#define VELTO_LOG_API VT_DLLEXPORT
#else
#define VELTO_LOG_API VT_DLLIMPORT
#endif

extern "C" {

VELTO_LOG_API int __cdecl WriteLog(const char* function, int line, int level,
                                   const win32::WCHAR* format, ...);

// For tests and tools: every line is also handed to `sink` (text already formatted, UTF-8),
// from the logging thread, before WriteLog returns. A null sink stops it.
typedef void(__cdecl* LogSink)(void* context, const char* function, int line, int level,
                               const char* text);
VELTO_LOG_API void __cdecl LogSetSink(LogSink sink, void* context);

// Redirects the log file; null or empty goes back to the default place.
VELTO_LOG_API void __cdecl LogSetFile(const win32::WCHAR* path);
}
