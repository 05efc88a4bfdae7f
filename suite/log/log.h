// The suite's log library (log.dll), as this project's stand-in provides it.
//
// WriteLog(function, line, level, format, ...) writes one line: local time, process and
// thread id, level, function:line and the formatted text. Lines go to the file named by the
// environment variable VELTO_LOG_FILE, else to "vtlog.txt" beside the host executable.
// Safe from any number of threads; never fails or blocks its caller beyond the write itself.
//
// Levels are single bits (1 lifecycle detail, 2 state changes, 4 survived failures, 8 serious
// failures). The log library alone decides which reach the file: those set in "LogLevel" of
// section "setting" of the suite's config.ini (default 12: levels 4 and 8), none when
// "CreateLog" there is 0 (default 1). The environment variable VELTO_LOG_LEVEL, a number,
// replaces both settings when set (config.ini is then not read). config.ini is looked at again at most once a second (by its
// last-write time), so a change takes effect in running programs; a line that is not written
// is dropped before any formatting.
//
// The file is capped at 8 MiB (VELTO_LOG_MAX_BYTES replaces the cap): when full it becomes
// "<name>.1", replacing the one before, and a new file starts (suite/shared/line_file.h).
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

// For tests and tools: every line, whatever its level, is also handed to `sink` (text already
// formatted, UTF-8), from the logging thread, before WriteLog returns. A null sink stops it.
typedef void(__cdecl* LogSink)(void* context, const char* function, int line, int level,
                               const char* text);
VELTO_LOG_API void __cdecl LogSetSink(LogSink sink, void* context);

// Redirects the log file; null or empty goes back to the default place.
VELTO_LOG_API void __cdecl LogSetFile(const win32::WCHAR* path);

// For tests and tools: looks at config.ini and VELTO_LOG_LEVEL now, not within the second.
// With `reread` non-zero the file is read even when its time and size look unchanged.
VELTO_LOG_API void __cdecl LogCheckSettings(int reread);
}
