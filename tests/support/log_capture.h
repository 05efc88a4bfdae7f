// Captures the lines written through WriteLog while the object lives; a test can wait for a line
// to appear (lines written on other threads).
#pragma once

#include <chrono>
#include <condition_variable>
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
    return CountLocked(level, text);
  }
  // Lines whose text contains `part`, at any level.
  size_t CountContaining(const std::string& part) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.text.find(part) != std::string::npos ? 1 : 0;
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
  // Waits until Count(level, text) >= n; false after `limitMs`.
  bool WaitFor(int level, const std::string& text, size_t n = 1, unsigned limitMs = 10000) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(limitMs),
                             [&] { return CountLocked(level, text) >= n; });
  }
  // Waits until `n` lines at `level` begin with `prefix`; false after `limitMs`.
  bool WaitForPrefix(int level, const std::string& prefix, size_t n = 1, unsigned limitMs = 10000) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(limitMs), [&] {
      size_t count = 0;
      for (const auto& l : lines_) count += (l.level == level && l.text.compare(0, prefix.size(), prefix) == 0) ? 1 : 0;
      return count >= n;
    });
  }

 private:
  size_t CountLocked(int level, const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines_) n += (l.level == level && l.text == text) ? 1 : 0;
    return n;
  }
  static void __cdecl Sink(void* context, const char* function, int line, int level, const char* text) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->lines_.push_back(LogLine{function, line, level, text});
    self->changed_.notify_all();
  }
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

}  // namespace testing_support
