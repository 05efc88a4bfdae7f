// Wakes whoever waits for the service's figures (subscriptions, clients, engine work...) to
// reach a value: every change of a figure calls FigureSignal().Changed(), and a waiter checks
// its condition again after each change instead of asking again and again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kernel {

class FigureChanges {
 public:
  void Changed() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_nChanges;
    m_changed.notify_all();
  }
  // True once `reached()` holds (looked at now and after each change); false after `limit`.
  // `reached` runs without the signal's lock held: it may take the figures' own locks.
  bool WaitUntil(const std::function<bool()>& reached, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        seen = m_nChanges;
      }
      if (reached()) return true;
      std::unique_lock<std::mutex> guard(m_lock);
      if (!m_changed.wait_until(guard, deadline, [&] { return m_nChanges != seen; })) return false;
    }
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_nChanges = 0;
};

// The service's one signal.
inline FigureChanges& FigureSignal() {
  static FigureChanges signal;
  return signal;
}

// Engine work (a scan, a fix-up...) holds one of these for as long as it exists, running or
// ending: what a UI that went leaves behind shows in Count() until its work has ended.
class EngineWorkCount {
 public:
  EngineWorkCount() {
    ++Live();
    FigureSignal().Changed();
  }
  ~EngineWorkCount() {
    --Live();
    FigureSignal().Changed();
  }
  EngineWorkCount(const EngineWorkCount&) = delete;
  EngineWorkCount& operator=(const EngineWorkCount&) = delete;
  static uint32_t Count() { return Live().load(); }

 private:
  static std::atomic<uint32_t>& Live() {
    static std::atomic<uint32_t> live{0};
    return live;
  }
};

}  // namespace kernel
