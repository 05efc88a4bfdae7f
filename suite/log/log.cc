/*
 * Implements the exported log calls. Each line passes the level filter, is formatted once, and
 * then goes to the capped line file with a header of time, ids, level and place, and to the sink
 * if one is set. The file and the filter are made on first use. A sink and its context are always
 * replaced together under one lock.
 */
#include "suite/log/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "suite/log/level_filter.h"
#include "suite/log/wide_format.h"
#include "suite/shared/line_file.h"

using namespace win32;

namespace {

suite::LineFile& File() {
  static auto* file = new suite::LineFile("VELTO_LOG_FILE", "vtlog.txt");  // lives to exit
  return *file;
}

suite::LevelFilter& Filter() {
  static auto* filter = new suite::LevelFilter();  // lives to exit
  return *filter;
}

std::mutex g_sink_lock;
LogSink g_sink = nullptr;
void* g_sink_context = nullptr;
std::atomic<bool> g_sink_set{false};  // read without the lock, so that a dropped line costs no lock

}  // namespace

extern "C" int __cdecl WriteLog(const char* function, int line, int level, const WCHAR* format, ...) {
  const DWORD saved_error = GetLastError();  // logging must not disturb the caller's error
  const bool to_file = Filter().Writes(level);
  // When neither the file nor a sink wants the line, WriteLog returns before any formatting and
  // without taking a lock.
  if (!to_file && !g_sink_set.load(std::memory_order_acquire)) {
    SetLastError(saved_error);
    return 1;
  }
  va_list args;
  va_start(args, format);
  std::string text;
  try {
    // A format that throws still yields a line, so the caller never sees the exception.
    text = suite::FormatWide(format, args);
  } catch (...) {
    text = "(unformattable)";
  }
  va_end(args);

  if (to_file) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char head[160];
    std::snprintf(head, sizeof(head), "%04u-%02u-%02u %02u:%02u:%02u.%03u [%lu:%lu] L%d %s:%d ",
                  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                  now.wMilliseconds, static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long>(GetCurrentThreadId()), level,
                  function != nullptr ? function : "?", line);
    // A failed append is dropped, just like a failed format.
    try {
      File().Append(head + text + "\n");
    } catch (...) {
    }
  }
  {
    std::lock_guard<std::mutex> guard(g_sink_lock);
    // The sink is called under g_sink_lock, so LogSetSink can't swap the context in the middle of
    // a call. The sink also gets lines that the file filter dropped.
    if (g_sink != nullptr) g_sink(g_sink_context, function != nullptr ? function : "", line, level, text.c_str());
  }
  SetLastError(saved_error);
  return 1;
}

extern "C" void __cdecl LogSetSink(LogSink sink, void* context) {
  std::lock_guard<std::mutex> guard(g_sink_lock);
  g_sink = sink;
  g_sink_context = context;
  // The flag is set under the lock together with the pointer, and WriteLog checks g_sink again
  // under that lock, so a stale true flag costs only one formatting.
  g_sink_set.store(sink != nullptr, std::memory_order_release);
}

extern "C" void __cdecl LogSetFile(const WCHAR* path) {
  File().SetPath(path != nullptr ? vt::WString(path) : vt::WString());
}

extern "C" void __cdecl LogCheckSettings(int reread) {
  Filter().LookNow(reread != 0);
}
