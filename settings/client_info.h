// The client identity the report library is started with, and its start and stop.
#pragma once

#include <atomic>

#include "common/text.h"
#include "settings/report_param.h"

class CClientInfo {
 public:
  // True when a non-empty install channel was left in `buffer` (of `capacity` units).
  static bool GetInstallChannel(vt::WChar* buffer, unsigned long capacity);
  // True when the program version was copied into `buffer`, which holds 260 units;
  // a null `file` means version.xml beside the host executable.
  static bool GetProgramVersion(vt::WChar* buffer, const vt::WChar* file);

  // Test seam: the registry open that GetInstallChannel goes through (RegOpenKeyExW unless a
  // test puts an observer in front of it).
  using RegOpenKeyFn = win32::LSTATUS(WINAPI*)(win32::HKEY key, const vt::WChar* subKey,
                                               win32::DWORD options, win32::REGSAM access,
                                               win32::HKEY* result);
  static std::atomic<RegOpenKeyFn> s_pfnRegOpenKeyEx;
};

// Starts the report library when constructed, stops it when destroyed.
class CReportStarter {
 public:
  CReportStarter();
  ~CReportStarter();
  CReportStarter(const CReportStarter&) = delete;
  CReportStarter& operator=(const CReportStarter&) = delete;
};

// Starts the report library the first time it is called in the process; the library is
// stopped once, when this library is unloaded (or the process ends).
void EnsureReportStarted();
