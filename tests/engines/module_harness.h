// Drives one engine module of the kernel service directly, as the service would, with a fake
// UI: what the module pushes and answers is recorded, and a push can be held (a UI that reads
// slowly) so that a test can act while the module's work is at a known point.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "suite/kernel_service/module.h"

namespace engine_test {

struct Pushed {
  std::string command;
  std::string source;
  std::string payload;
};

class FakeClient : public kernel::Client {
 public:
  vt::WString Name() const override;
  uint32_t ProcessId() const override { return 4242; }
  bool Alive() const override;
  bool Push(const vt::WString& source, const vt::WString& command, const std::string& payload) override;
  bool PushBody(const std::string&) override { return false; }
  bool SameUserAsService() const override;

  void SetAlive(bool alive);
  void SetSameUser(bool same);
  // Pushes of `command` wait, once they arrive, until ReleasePushes.
  void HoldPushes(const std::string& command);
  void ReleasePushes();
  // Waits until a push of `command` is held; false after the time limit.
  bool WaitHeld(const std::string& command);

  std::vector<Pushed> Pushes() const;
  std::vector<Pushed> PushesOf(const std::string& command) const;
  // Waits until `count` pushes of `command` arrived; false after the time limit.
  bool WaitPushes(const std::string& command, size_t count);

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Pushed> m_pushes;
  std::string m_held;      // the command whose pushes wait
  bool m_bHolding = false;
  std::string m_waiting;   // a push waiting now, by command
  bool m_bAlive = true;
  bool m_bSameUser = true;
};

// What a sent message got back once its request ended.
struct Answered {
  bool ended = false;  // the module let go of the request within the time limit
  std::vector<Pushed> answers;
};

class ModuleUnderTest {
 public:
  // Makes the registered module `name` and starts it with `settings` (the service's --set).
  ModuleUnderTest(const std::string& name, std::map<std::string, std::string> settings);
  ~ModuleUnderTest();  // stops it

  kernel::Module& Get() { return *m_module; }
  std::shared_ptr<FakeClient> Client() const { return m_client; }

  // A sent message from the fake UI; waits until the module ends its request.
  Answered Send(const std::string& command, const std::string& payload = std::string());
  // The same, handed over without waiting: Wait() ends it.
  class Pending {
   public:
    Answered Wait();
    struct State;  // shared with the request's reply

   private:
    friend class ModuleUnderTest;
    std::shared_ptr<State> m_state;
  };
  Pending SendAsync(const std::string& command, const std::string& payload = std::string());
  // A posted message: nothing is answered.
  void Post(const std::string& command, const std::string& payload = std::string());
  // The UI goes: its client reads as not alive and the module is told.
  void ClientGone();

 private:
  std::unique_ptr<kernel::Module> m_module;
  std::shared_ptr<FakeClient> m_client;
  std::map<std::string, std::string> m_settings;
};

// The last answer of `answered` parsed as `Proto`; false (with a test failure) if there is none
// or it does not parse.
template <class Proto>
bool LastAnswer(const Answered& answered, Proto* out) {
  return !answered.answers.empty() && out->ParseFromString(answered.answers.back().payload);
}

constexpr auto kLimit = std::chrono::seconds(20);

}  // namespace engine_test
