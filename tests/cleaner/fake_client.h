// A UI as the cleaner engine sees it, without a service: records what is pushed to it and what
// its requests are answered, and can hold the engine in a push (the first of a given kind) until
// the test lets it go, so that a test knows for certain where the work is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "suite/kernel_service/module.h"

namespace cleaner_test {

struct Pushed {
  std::string command;
  std::string payload;
};

class FakeClient : public kernel::Client {
 public:
  explicit FakeClient(uint32_t processId = 4242, bool sameUser = true) : m_processId(processId), m_bSameUser(sameUser) {}

  vt::WString Name() const override { return vt::Utf8ToUtf16("DOZAZOZU" + std::to_string(m_processId)); }
  uint32_t ProcessId() const override { return m_processId; }
  bool Alive() const override { return true; }
  bool PushBody(const std::string&) override { return false; }
  bool SameUserAsService() const override { return m_bSameUser; }

  bool Push(const vt::WString& source, const vt::WString& command, const std::string& payload) override {
    std::unique_lock<std::mutex> guard(m_lock);
    if (source != TEXT("CleanerEngine")) return false;
    m_pushed.push_back(Pushed{vt::Utf16ToUtf8(command), payload});
    m_changed.notify_all();
    if (m_bHold && command == m_hold) {
      m_bHeld = true;
      m_changed.notify_all();
      m_changed.wait(guard, [this] { return !m_bHold; });
    }
    return true;
  }

  // The next message named `command` waits in Push until Release.
  void Hold(const vt::WString& command) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_hold = command;
    m_bHold = true;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, kLimit, [this] { return m_bHeld; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bHold = false;
    m_changed.notify_all();
  }

  // Waits until `count` messages named `command` were pushed; false after the limit.
  bool WaitFor(const std::string& command, size_t count = 1) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, kLimit, [&] { return CountLocked(command) >= count; });
  }
  std::vector<Pushed> All() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pushed;
  }
  size_t Count(const std::string& command) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return CountLocked(command);
  }
  // The payload of the last message named `command` (empty when none came).
  std::string Last(const std::string& command) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_pushed.rbegin(); it != m_pushed.rend(); ++it) {
      if (it->command == command) return it->payload;
    }
    return std::string();
  }

 private:
  static constexpr std::chrono::seconds kLimit{20};  // a safety net against a hang, not a timing
  size_t CountLocked(const std::string& command) const {
    size_t n = 0;
    for (const Pushed& one : m_pushed) n += one.command == command ? 1 : 0;
    return n;
  }

  const uint32_t m_processId;
  const bool m_bSameUser;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Pushed> m_pushed;
  vt::WString m_hold;
  bool m_bHold = false;
  bool m_bHeld = false;
};

class FakeReply : public kernel::Reply {
 public:
  bool Answer(const vt::WString& command, const std::string& payload) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers.push_back(Pushed{vt::Utf16ToUtf8(command), payload});
    m_changed.notify_all();
    return true;
  }
  // Waits for the first answer; false after the limit.
  bool WaitAnswered() {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(20), [this] { return !m_answers.empty(); });
  }
  std::vector<Pushed> Answers() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_answers;
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Pushed> m_answers;
};

}  // namespace cleaner_test
