// Lets progress messages through at most once per interval: the first at once, each later one
// only when the interval has passed since the last let through. The clock is handed in, so that
// a test can run it by hand.
#pragma once

#include <chrono>
#include <functional>

namespace kernel {
namespace cleaner {

class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ProgressThrottle(Clock clock, std::chrono::milliseconds interval) : m_clock(std::move(clock)), m_interval(interval) {}

  // True when a progress message may go now; it then counts as gone.
  bool Due() {
    const auto now = m_clock();
    if (m_bAny && now - m_last < m_interval) return false;
    m_bAny = true;
    m_last = now;
    return true;
  }

 private:
  Clock m_clock;
  std::chrono::milliseconds m_interval;
  std::chrono::steady_clock::time_point m_last{};
  bool m_bAny = false;
};

}  // namespace cleaner
}  // namespace kernel
