// Captures the lines written through WriteLog while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "suite/log/log.h"

namespace testing_support {

struct LogLine {
  std::string function;
  int line;
  int level;
  std::string text;  // UTF-8
};

class LogCapture {
 public:
  LogCapture() { LogSetSink(&LogCapture::Sink, this); }
  ~LogCapture() { LogSetSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // Lines at `level` whose text is exactly `text`.
  size_t Count(int level, const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& l : lines_) n += (l.level == level && l.text == text) ? 1 : 0;
    return n;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

 private:
  static void __cdecl Sink(void* context, const char* function, int line, int level, const char* text) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->lines_.push_back(LogLine{function, line, level, text});
  }
  mutable std::mutex lock_;
  std::vector<LogLine> lines_;
};

}  // namespace testing_support
