/*
 * Runs one kernel module in-process in place of the service, with a fake UI client on the other
 * end. FakeClient records every push under one mutex and condition variable, and a push of the
 * held command parks inside Push until ReleasePushes, publishing itself through m_waiting so
 * WaitHeld can see it. ModuleUnderTest builds the named module from the registered factories,
 * starts it with a settings lookup and hands it messages whose reply shares a State with a
 * Pending. The reply's destructor marks the request ended, which Pending::Wait waits for up to
 * kLimit. The destructor releases held pushes before it stops the module, so no push is left
 * parked while the module stops.
 */
#include "tests/engines/module_harness.h"

#include <stdexcept>

namespace engine_test {
namespace {

// Name() converts this to UTF-16, and it becomes the source of every message the harness sends.
const char kUiName[] = "DOZAZOZU4242";

// Recorded commands, sources and answers are kept as UTF-8 so that tests compare them with plain
// std::string.
std::string Utf8(const vt::WString& text) { return vt::Utf16ToUtf8(text); }

}  // namespace

vt::WString FakeClient::Name() const { return vt::Utf8ToUtf16(kUiName); }

bool FakeClient::Alive() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bAlive;
}

bool FakeClient::SameUserAsService() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bSameUser;
}

// The return value is m_bAlive at the moment of the push, so after SetAlive(false) pushes are
// still recorded but the module is told they failed.
bool FakeClient::Push(const vt::WString& source, const vt::WString& command, const std::string& payload) {
  std::unique_lock<std::mutex> guard(m_lock);
  const std::string name = Utf8(command);
  if (m_bHolding && name == m_held) {
    m_waiting = name;
    m_changed.notify_all();
    // The wait releases m_lock, so the test thread can send Stop, read Pushes() or call
    // ReleasePushes while the module's thread is parked here.
    m_changed.wait(guard, [this] { return !m_bHolding; });
    m_waiting.clear();
  }
  // A held push is recorded only after it is released, so neither Pushes() nor WaitPushes counts
  // it while it waits.
  m_pushes.push_back(Pushed{name, Utf8(source), payload});
  m_changed.notify_all();
  return m_bAlive;
}

void FakeClient::SetAlive(bool alive) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bAlive = alive;
}

void FakeClient::SetSameUser(bool same) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bSameUser = same;
}

// Only one command can be held; a second call replaces it. Every push of that command waits, not
// just the first, until ReleasePushes.
void FakeClient::HoldPushes(const std::string& command) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_held = command;
  m_bHolding = true;
}

// m_held is left as it is; clearing m_bHolding alone is enough to let every parked push go and to
// stop holding new ones.
void FakeClient::ReleasePushes() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bHolding = false;
  m_changed.notify_all();
}

// m_waiting holds a command only while a push of it is parked and is cleared when that push
// leaves, so the predicate can miss a push that was held and released before this call.
bool FakeClient::WaitHeld(const std::string& command) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, kLimit, [&] { return m_waiting == command; });
}

std::vector<Pushed> FakeClient::Pushes() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_pushes;
}

// Filters a copy taken by Pushes(), so the lock is not held while filtering.
std::vector<Pushed> FakeClient::PushesOf(const std::string& command) const {
  std::vector<Pushed> found;
  for (const Pushed& pushed : Pushes()) {
    if (pushed.command == command) found.push_back(pushed);
  }
  return found;
}

// Recounts matching pushes on each wake: with a count of 1 it returns as soon as one such push has
// been recorded.
bool FakeClient::WaitPushes(const std::string& command, size_t count) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, kLimit, [&] {
    size_t n = 0;
    for (const Pushed& pushed : m_pushes) n += pushed.command == command ? 1 : 0;
    return n >= count;
  });
}

// ---- the request of one sent message ----------------------------------------------------------

struct ModuleUnderTest::Pending::State {
  std::mutex lock;
  std::condition_variable ended;
  // Set only by FakeReply's destructor; answers are appended by FakeReply::Answer, both under
  // lock.
  bool bEnded = false;
  std::vector<Pushed> answers;
};

namespace {

// Ends the request when the module lets go of the last copy, as the service does.
class FakeReply : public kernel::Reply {
 public:
  // `sent` is false for posted messages. `module` becomes the source of each recorded answer.
  FakeReply(std::shared_ptr<ModuleUnderTest::Pending::State> state, bool sent, std::string module)
      : m_state(std::move(state)), m_bSent(sent), m_module(std::move(module)) {}
  // Runs when the module drops the last shared_ptr to the reply, wherever that copy was kept; this
  // is the only thing that ends a request.
  ~FakeReply() override {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->bEnded = true;
    m_state->ended.notify_all();
  }
  // A posted message's reply refuses answers and records nothing.
  bool Answer(const vt::WString& command, const std::string& payload) override {
    if (!m_bSent) return false;
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->answers.push_back(Pushed{Utf8(command), m_module, payload});
    return true;
  }

 private:
  std::shared_ptr<ModuleUnderTest::Pending::State> m_state;
  bool m_bSent;
  std::string m_module;
};

}  // namespace

// If the reply is not released within kLimit, ended is false but the answers gathered so far are
// still returned.
Answered ModuleUnderTest::Pending::Wait() {
  Answered answered;
  std::unique_lock<std::mutex> guard(m_state->lock);
  answered.ended = m_state->ended.wait_for(guard, kLimit, [this] { return m_state->bEnded; });
  answered.answers = m_state->answers;
  return answered;
}

// ---- the module -------------------------------------------------------------------------------

ModuleUnderTest::ModuleUnderTest(const std::string& name, std::map<std::string, std::string> settings)
    : m_client(std::make_shared<FakeClient>()), m_settings(std::move(settings)) {
  // Each factory call makes a new module; those that do not match are destroyed on the next
  // iteration, and the first match wins.
  for (const kernel::ModuleFactory& factory : kernel::ModuleFactories()) {
    std::unique_ptr<kernel::Module> module = factory();
    if (Utf8(module->Name()) == name) {
      m_module = std::move(module);
      break;
    }
  }
  // Thrown before Start, so no module is started when the name is unknown.
  if (!m_module) throw std::runtime_error("no module named " + name);
  kernel::ServiceContext context;
  // A missing key reads as an empty string. The lambda captures this, so it is valid only while
  // this ModuleUnderTest lives.
  context.setting = [this](const std::string& key) {
    auto found = m_settings.find(key);
    return found != m_settings.end() ? found->second : std::string();
  };
  m_module->Start(context);
}

ModuleUnderTest::~ModuleUnderTest() {
  // Lets any push parked by HoldPushes go first, so the module's work is not left waiting on the
  // fake UI when Stop runs.
  m_client->ReleasePushes();
  m_module->Stop();
}

ModuleUnderTest::Pending ModuleUnderTest::SendAsync(const std::string& command, const std::string& payload) {
  Pending pending;
  pending.m_state = std::make_shared<Pending::State>();
  kernel::Message message;
  message.type = kernel::kSentType;
  message.source = m_client->Name();
  message.target = m_module->Name();
  message.command = vt::Utf8ToUtf16(command);
  message.payload = payload;
  message.client = m_client;
  // The harness keeps no copy of the reply. The request ends when the module drops its copies,
  // which may already happen inside OnMessage.
  message.reply = std::make_shared<FakeReply>(pending.m_state, true, Utf8(m_module->Name()));
  m_module->OnMessage(message);
  return pending;
}

Answered ModuleUnderTest::Send(const std::string& command, const std::string& payload) {
  return SendAsync(command, payload).Wait();
}

void ModuleUnderTest::Post(const std::string& command, const std::string& payload) {
  kernel::Message message;
  message.type = kernel::kPostedType;
  message.source = m_client->Name();
  message.target = m_module->Name();
  message.command = vt::Utf8ToUtf16(command);
  message.payload = payload;
  message.client = m_client;
  // A fresh State that no Pending waits on, because posted messages are never answered.
  message.reply = std::make_shared<FakeReply>(std::make_shared<Pending::State>(), false, Utf8(m_module->Name()));
  m_module->OnMessage(message);
}

void ModuleUnderTest::ClientGone() {
  // Marked not alive before the module hears of it, so any push the module makes afterwards
  // returns false.
  m_client->SetAlive(false);
  m_module->OnClientGone(m_client);
}

}  // namespace engine_test
