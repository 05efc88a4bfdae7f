/*
 * Implements the exported report entry points. Each entry builds a ReportCall with Blank, fills
 * the fields it uses, and passes it to Record. Record writes one line to the shared LineFile, then
 * hands the call to the sink set by ReportSetSink. String fields point into locals of the calling
 * entry, so they are valid only while Record and the sink run, and a sink must copy what it keeps.
 */
#include "suite/report/data_report.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "settings/report_param.h"
#include "suite/shared/line_file.h"

using namespace win32;

namespace {

// Allocated on first use and never destroyed, so a call made late in process exit still finds a
// live LineFile.
suite::LineFile& File() {
  static auto* file = new suite::LineFile("VELTO_REPORT_FILE", "DataReport.log");
  return *file;
}

std::mutex g_sink_lock;
ReportSink g_sink = nullptr;
void* g_sink_context = nullptr;

// Records a call: one line in the file, then the sink. Never throws to the caller.
void Record(const ReportCall& call) {
  // The caller's last-error value is saved here and restored at the end, so recording never
  // changes what GetLastError reports to the caller.
  const DWORD saved_error = GetLastError();
  try {
    char head[96];
    std::snprintf(head, sizeof(head), "[%lu:%lu] %s id=0x%08lx value=%lu reserved=%d",
                  static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long>(GetCurrentThreadId()), call.entry,
                  static_cast<unsigned long>(call.id), static_cast<unsigned long>(call.value),
                  call.reserved);
    std::string line = head;
    // The text is written only when it is non-empty. The three Start strings are written together
    // as soon as any one of them is non-empty.
    if (*call.text) line += std::string(" text=\"") + call.text + "\"";
    if (*call.report_url || *call.program_version || *call.install_channel) {
      line += std::string(" url=\"") + call.report_url + "\" version=\"" + call.program_version +
              "\" channel=\"" + call.install_channel + "\"";
    }
    File().Append(line + "\n");
  } catch (...) {
  }
  {
    // The sink runs while g_sink_lock is held. ReportSetSink therefore waits for a running sink to
    // return, and a sink must not call ReportSetSink itself.
    std::lock_guard<std::mutex> guard(g_sink_lock);
    if (g_sink != nullptr) g_sink(g_sink_context, &call);
  }
  SetLastError(saved_error);
}

ReportCall Blank(const char* entry, DWORD id, int reserved) {
  // Every string field starts as "" rather than null, because Record dereferences each one.
  return ReportCall{entry, id, 0, "", reserved, "", "", ""};
}

}  // namespace

extern "C" int __cdecl Start(int reserved, const CTWLParam* param) {
  // The converted strings live in these locals so that their c_str pointers stay valid through
  // Record.
  std::string url, version, channel;
  if (param != nullptr) {
    url = vt::Utf16ToUtf8(param->strReportURL);
    version = vt::Utf16ToUtf8(param->strProgramVersion);
    channel = vt::Utf16ToUtf8(param->strInstallChannel);
  }
  ReportCall call = Blank("Start", 0, reserved);
  call.report_url = url.c_str();
  call.program_version = version.c_str();
  call.install_channel = channel.c_str();
  Record(call);
  return 1;
}

extern "C" int __cdecl Stop() {
  Record(Blank("Stop", 0, 0));
  return 1;
}

extern "C" int __cdecl RD_W(DWORD id, int reserved) {
  Record(Blank("RD_W", id, reserved));
  return 1;
}

extern "C" int __cdecl RD_WW(DWORD id, DWORD value, int reserved) {
  ReportCall call = Blank("RD_WW", id, reserved);
  call.value = value;
  Record(call);
  return 1;
}

extern "C" int __cdecl RD_WS(DWORD id, const WCHAR* text, int reserved) {
  const std::string utf8 = vt::Utf16ToUtf8(text);
  ReportCall call = Blank("RD_WS", id, reserved);
  call.text = utf8.c_str();
  Record(call);
  return 1;
}

extern "C" void __cdecl ReportSetSink(ReportSink sink, void* context) {
  std::lock_guard<std::mutex> guard(g_sink_lock);
  g_sink = sink;
  g_sink_context = context;
}

extern "C" void __cdecl ReportSetFile(const WCHAR* path) {
  // A null path becomes an empty one, which SetPath treats as a return to the default place.
  File().SetPath(path != nullptr ? vt::WString(path) : vt::WString());
}
