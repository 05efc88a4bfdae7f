// Captures the calls that reach the report library while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "suite/report/data_report.h"

namespace testing_support {

// One call as the sink saw it, with its text fields copied into owned strings so the record
// outlives the call.
struct RecordedReport {
  std::string entry;
  win32::DWORD id;
  win32::DWORD value;
  std::string text;
  int reserved;
  std::string report_url, program_version, install_channel;
};

// Installs its sink on construction and removes it on destruction, so only calls made while the
// object lives are recorded.
class ReportCapture {
 public:
  ReportCapture() { ReportSetSink(&ReportCapture::Sink, this); }
  ~ReportCapture() { ReportSetSink(nullptr, nullptr); }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
  // reporting.
  std::vector<RecordedReport> Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

 private:
  // Runs on whichever thread reports; the lock orders concurrent appends, so calls_ keeps arrival
  // order.
  static void __cdecl Sink(void* context, const ReportCall* c) {
    auto* self = static_cast<ReportCapture*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->calls_.push_back(RecordedReport{c->entry, c->id, c->value, c->text, c->reserved,
                                          c->report_url, c->program_version, c->install_channel});
  }
  mutable std::mutex lock_;
  std::vector<RecordedReport> calls_;
};

}  // namespace testing_support
