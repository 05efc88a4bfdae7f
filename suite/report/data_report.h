// The suite's usage-report library (DataReport.dll), as this project's stand-in provides it.
//
// Every call is recorded, one line each, to the file named by VELTO_REPORT_FILE, else to
// "DataReport.log" beside the host executable, and handed to a test sink if one is set.
// The file is capped as the log's is (suite/shared/line_file.h). Every entry returns 1.
#pragma once

#include "platform/win32.h"

#if defined(VELTO_BUILDING_REPORT)
#define VELTO_REPORT_API VT_DLLEXPORT
#else
#define VELTO_REPORT_API VT_DLLIMPORT
#endif

class CTWLParam;

extern "C" {

// `param` is the caller's CTWLParam (or null).
VELTO_REPORT_API int __cdecl Start(int reserved, const CTWLParam* param);
VELTO_REPORT_API int __cdecl Stop();
VELTO_REPORT_API int __cdecl RD_W(win32::DWORD id, int reserved);
VELTO_REPORT_API int __cdecl RD_WW(win32::DWORD id, win32::DWORD value, int reserved);
VELTO_REPORT_API int __cdecl RD_WS(win32::DWORD id, const win32::WCHAR* text, int reserved);

// One recorded call, as a test sees it. Strings are UTF-8; unused fields are 0 or empty.
struct ReportCall {
  const char* entry;  // "Start", "Stop", "RD_W", "RD_WW" or "RD_WS"
  win32::DWORD id;
  win32::DWORD value;
  const char* text;
  int reserved;
  // Start only: the three strings of the CTWLParam.
  const char* report_url;
  const char* program_version;
  const char* install_channel;
};
typedef void(__cdecl* ReportSink)(void* context, const ReportCall* call);
VELTO_REPORT_API void __cdecl ReportSetSink(ReportSink sink, void* context);

// Redirects the record file; null or empty goes back to the default place.
VELTO_REPORT_API void __cdecl ReportSetFile(const win32::WCHAR* path);
}
