/*
 * Serves the kernel pipe channel to UI processes and routes their requests to modules built from a
 * registration table. Start builds the modules, then opens an exclusive channel that listens for
 * InitTask and KrnMsg requests. An InitTask's hold is kept open as that UI's subscription, and
 * pushes go out as its responses. A KrnMsg is journaled and handed to the module named by its
 * target, together with a Reply tied to the request. m_lock guards the clients, subscriptions,
 * refused requests, the listener count and the stop flags, and m_changed wakes whoever waits on
 * them. Stop drains the handlers before it stops the modules and releases the holds.
 */
#include "suite/kernel_service/kernel_service.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "ipc/channel_common.h"
#include "store/krn_msg.h"
#include "suite/kernel_service/figure_signal.h"
#include "suite/kernel_service/probes/process_probe.h"
#include "suite/log/log.h"

using namespace win32;
using KRN_UI_protocol::Init::InitTask;
using KRN_UI_protocol::Msg::KrnMsg;

namespace kernel {
namespace {

const WCHAR kUiNamePrefix[] = TEXT("DOZAZOZU");

// The same process id always yields the same name, so subscription targets and client names built
// from it match.
vt::WString UiName(uint32_t processId) { return kUiNamePrefix + vt::Decimal(processId); }

// A null payload and an empty one both become an empty string.
std::string PayloadOf(const CMsg& msg) {
  if (msg.GetPayload() == nullptr || msg.GetPayloadSize() == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(msg.GetPayload()), msg.GetPayloadSize());
}

// A KrnMsg from a module to a UI: an answer or a pushed message.
void Fill(KrnMsg& record, int32_t type, const vt::WString& command, const vt::WString& source,
          const vt::WString& target, const std::string& payload) {
  record.dwType = type;
  record.msg.SetCommand(command.c_str());
  record.msg.SetSource(source.c_str());
  record.msg.SetTarget(target.c_str());
  record.msg.SetPayload(payload.data(), static_cast<DWORD>(payload.size()));
}

}  // namespace

// One UI's subscription: its InitTask request, kept open; pushes go out as its responses.
struct Subscription {
  // The id the UI claimed in InitTask, which is also its key in m_subscriptions.
  uint32_t processId = 0;
  // Compared by OnClientGone, EndSubscription and SubscriptionOf, so that only its own connection
  // can reach it.
  uint64_t clientKey = 0;  // the connection it came on
  vt::WString target;               // "DOZAZOZU" + processId
  std::mutex sendLock;              // one push at a time; the hold goes under it
  // Released under sendLock when the subscription ends.
  ipc::ResponseHold hold;
};

// The UI at the other end of one pipe connection, as the modules see it.
class ConnectionClient : public Client {
 public:
  // Made once per connection key by ClientFor. systemProcessId is what the channel reports about
  // the peer.
  ConnectionClient(KernelService* service, uint64_t key, uint32_t systemProcessId)
      : m_pService(service), m_nKey(key), m_nSystemProcessId(systemProcessId) {}

  vt::WString Name() const override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strName;
  }
  uint32_t ProcessId() const override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nProcessId;
  }
  bool Alive() const override { return m_bAlive.load(); }
  bool Push(const vt::WString& source, const vt::WString& command, const std::string& payload) override {
    // A gone client refuses without touching the service. Otherwise, only a client with a current
    // subscription gets the push.
    return Alive() && m_pService->PushTo(*this, source, command, payload);
  }
  bool PushBody(const std::string& body) override { return Alive() && m_pService->PushBodyTo(*this, body); }
  bool SameUserAsService() const override {
    // Only what the system says about the connection counts, never what the UI claims.
    return m_nSystemProcessId != 0 && probe::ProcessOfSameUser(m_nSystemProcessId);
  }

  uint64_t Key() const { return m_nKey; }
  // A processId of 0 keeps the id already known. A KrnMsg names the client by its source only, so
  // it cannot wipe the id set by InitTask.
  void Named(const vt::WString& name, uint32_t processId) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_strName = name;
    if (processId != 0) m_nProcessId = processId;
  }
  // Never cleared once set. It is set by OnClientGone, by ClientFor for a late request, and by
  // Stop.
  void Gone() { m_bAlive = false; }

 private:
  KernelService* m_pService;
  uint64_t m_nKey;
  uint32_t m_nSystemProcessId;  // 0 when the system could not tell
  std::atomic<bool> m_bAlive{true};
  mutable std::mutex m_lock;
  vt::WString m_strName;
  uint32_t m_nProcessId = 0;
};

// The answering side of one request; the request ends when the last copy goes.
class HoldReply : public Reply {
 public:
  // When sent is false, Answer returns false without sending anything.
  HoldReply(ipc::ResponseHold hold, bool sent, vt::WString module, vt::WString ui)
      : m_hold(std::move(hold)), m_bSent(sent), m_strModule(std::move(module)), m_strUi(std::move(ui)) {}
  bool Answer(const vt::WString& command, const std::string& payload) override {
    if (!m_bSent) return false;
    KrnMsg answer;
    // Roles are swapped: the answer comes from the module, which was the request's target, and
    // goes to the UI, which was its source.
    Fill(answer, KRN_UI_protocol::Msg::kSent, command, m_strModule, m_strUi, payload);
    std::lock_guard<std::mutex> guard(m_lock);  // the hold sends one answer at a time
    return m_hold.Send(answer);
  }

 private:
  std::mutex m_lock;
  ipc::ResponseHold m_hold;
  bool m_bSent;
  vt::WString m_strModule;
  vt::WString m_strUi;
};

// ---- the module table ----------------------------------------------------------------------

std::vector<ModuleFactory>& ModuleFactories() {
  // Function-local, so it exists on first use whatever order statics are initialized in. Start
  // makes one module per entry, in this order.
  static std::vector<ModuleFactory> factories;
  return factories;
}

void LogUnknownCommand(const vt::WString& module, const Message& message) {
  WriteLog("kernel::LogUnknownCommand", __LINE__, 4, TEXT("[TidewellSvc] %s: unknown command \"%s\" from %s"),
           module.c_str(), message.command.c_str(), message.source.c_str());
}

// ---- life ------------------------------------------------------------------------------------

KernelService::KernelService(Options options) : m_options(std::move(options)) {
  // Modules receive these hooks through the context they are started with, so a module can stop or
  // inspect the service.
  m_options.context.requestStop = [this] { RequestStop(); };
  m_options.context.journal = &m_journal;
  // The value must be a positive decimal with nothing after it. "500" sets 500, while "-3", "12x"
  // and "0" are logged and the default is kept. The minus check is needed because strtoul accepts
  // a sign, and SetMaxEntries caps large values at kMaxEntries.
  const std::string kept = m_options.context.setting ? m_options.context.setting("journal.max_entries") : std::string();
  if (!kept.empty()) {
    char* end = nullptr;
    const unsigned long entries = std::strtoul(kept.c_str(), &end, 10);
    if (end == kept.c_str() || *end != '\0' || kept[0] == '-' || entries == 0) {
      WriteLog("KernelService::KernelService", __LINE__, 4,
               TEXT("[TidewellSvc] journal.max_entries \"%S\" is not a number of entries: the default kept"), kept.c_str());
    } else {
      m_journal.SetMaxEntries(entries);
    }
  }
  m_options.context.figures = [this] {
    ServiceFigures figures;
    figures.subscriptions = SubscriptionCount();
    figures.clients = ClientCount();
    figures.engineJobs = EngineWorkCount::Count();
    figures.connectionsGone = m_nConnectionsGone.load();
    figures.requests = RequestCount();
    figures.pushed = PushCount();
    return figures;
  };
  // Only a ConnectionClient made by this service can be ended or waited for; any other Client
  // gives false.
  m_options.context.endSubscription = [this](const Client& client) {
    const auto* connection = dynamic_cast<const ConnectionClient*>(&client);
    return connection != nullptr && EndSubscription(*connection);
  };
  m_options.context.waitForSubscription = [this](const Client& client, uint32_t limitMs) {
    const auto* connection = dynamic_cast<const ConnectionClient*>(&client);
    return connection != nullptr && WaitForSubscription(*connection, limitMs);
  };
}

KernelService::~KernelService() {
  // A service that is still serving is stopped here, so its channel is closed on destruction.
  if (m_pChannel != nullptr) Stop();
}

KernelService::StartResult KernelService::Start() {
  // A name that answers is served already. (The exclusive channel below also refuses a name
  // served elsewhere, which covers two services starting at once; Wine does not enforce that
  // refusal, this look does.)
  const vt::WString pipe = ipc::PipePathOf(KRN_UI_protocol::kKernelChannelName);
  // Both a successful wait and a 1 ms timeout, meaning every instance is busy, show that a server
  // already holds the name.
  if (WaitNamedPipeW(pipe.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) return StartResult::kAlreadyServed;
  ipc::RegisterRequestType<InitTask>(KRN_UI_protocol::kInitTaskName);
  ipc::RegisterRequestType<KrnMsg>(KRN_UI_protocol::kKrnMsgName);
  // The modules first: the first request may come as soon as the channel exists.
  for (const ModuleFactory& make : ModuleFactories()) {
    std::unique_ptr<Module> module = make();
    const vt::WString name = module->Name();
    // On a duplicate name the first module is kept, and the duplicate is destroyed unstarted when
    // the loop moves on.
    if (m_moduleByName.count(name) != 0) {
      WriteLog("KernelService::Start", __LINE__, 8, TEXT("[TidewellSvc] module %s registered twice"), name.c_str());
      continue;
    }
    // Each module starts with the shared context whose hooks the constructor filled.
    module->Start(m_options.context);
    m_moduleByName[name] = module.get();
    m_modules.push_back(std::move(module));
  }
  ipc::ServerChannelOptions channel;
  channel.workerThreads = m_options.workerThreads;
  channel.exclusive = true;
  // A UI's messages are handled in the order it sent them: its subscription before its
  // commands, a scan before its stop.
  channel.inOrderPerClient = true;
  m_pChannel = ipc::GetServerChannel(KRN_UI_protocol::kKernelChannelName, 0, channel);
  if (m_pChannel == nullptr) {
    const DWORD error = GetLastError();
    // GetLastError is read before the modules are stopped in reverse order, so their stops cannot
    // change it.
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it) (*it)->Stop();
    // Access denied or busy means another server holds the name.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) return StartResult::kAlreadyServed;
    WriteLog("KernelService::Start", __LINE__, 8, TEXT("[TidewellSvc] the kernel channel cannot be served (%u)"),
             static_cast<unsigned>(error));
    return StartResult::kFailed;
  }
  ipc::IServerAgent* agent = m_pChannel->agent;
  // Registered before any listener, so every client that ClientFor can list can also be taken off
  // by OnClientGone.
  agent->SetClientGoneCallback([this](uint64_t key) { OnClientGone(key); });
  // Both names at once: a UI's command never finds its subscription served and itself not.
  std::vector<std::pair<std::string, ipc::RequestListener>> listeners;
  listeners.emplace_back(KRN_UI_protocol::kInitTaskName,
                         ipc::MakeTypedListener<InitTask>([this](ipc::ResponseHold& hold, InitTask& record) {
                           OnInitTask(hold, record);
                         }));
  listeners.emplace_back(KRN_UI_protocol::kKrnMsgName,
                         ipc::MakeTypedListener<KrnMsg>([this](ipc::ResponseHold& hold, KrnMsg& record) {
                           OnKrnMsg(hold, record);
                         }));
  agent->AddRequestListeners(std::move(listeners));
  WriteLog("KernelService::Start", __LINE__, 2, TEXT("[TidewellSvc] serving the kernel channel, %d modules"),
           static_cast<int>(m_modules.size()));
  return StartResult::kServing;
}

// Stops nothing itself. It wakes WaitForStopRequest, and Stop must still be called.
void KernelService::RequestStop() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bStopRequested = true;
  m_changed.notify_all();
}

void KernelService::WaitForStopRequest() {
  std::unique_lock<std::mutex> guard(m_lock);
  m_changed.wait(guard, [this] { return m_bStopRequested; });
}

void KernelService::Stop() {
  if (m_pChannel == nullptr) return;
  WriteLog("KernelService::Stop", __LINE__, 2, TEXT("[TidewellSvc] stopping"));
  {
    std::unique_lock<std::mutex> guard(m_lock);
    // From here on EnterListener refuses new handlers, and WaitForSubscription returns false.
    m_bStopping = true;
    m_changed.notify_all();  // subscription waits end
    // Listeners already inside finish first: none hands a module a message after its stop.
    m_changed.wait(guard, [this] { return m_nListeners == 0; });
  }
  // Without a name to serve the background disconnects every UI: they see the channel go.
  m_pChannel->agent->RemoveRequestListener(KRN_UI_protocol::kKrnMsgName);
  m_pChannel->agent->RemoveRequestListener(KRN_UI_protocol::kInitTaskName);
  // Modules are stopped in reverse order of start, once no handler can reach them.
  for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it) (*it)->Stop();
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  std::map<uint64_t, std::shared_ptr<ConnectionClient>> clients;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& entry : m_subscriptions) subscriptions.push_back(entry.second);
    for (auto& entry : m_refused) subscriptions.push_back(entry.second);
    m_subscriptions.clear();
    m_refused.clear();
    // The maps are emptied under m_lock and the holds released outside it, as in OnClientGone and
    // EndSubscription, so m_lock is never held while waiting for a sendLock.
    clients.swap(m_clients);
  }
  // Every hold goes before the channel's agent does.
  for (auto& subscription : subscriptions) {
    std::lock_guard<std::mutex> guard(subscription->sendLock);
    subscription->hold.Release();
  }
  // Clients that modules still hold now refuse pushes.
  for (auto& entry : clients) entry.second->Gone();
  ipc::CloseServerChannel(m_pChannel);
  m_pChannel = nullptr;
  // Modules are destroyed only after the channel is closed.
  m_modules.clear();
  m_moduleByName.clear();
  WriteLog("KernelService::Stop", __LINE__, 2, TEXT("[TidewellSvc] stopped"));
}

// Pairs with LeaveListener. A false return means the service is stopping and the request is
// dropped unhandled.
bool KernelService::EnterListener() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_bStopping) return false;
  ++m_nListeners;
  return true;
}

void KernelService::LeaveListener() {
  std::lock_guard<std::mutex> guard(m_lock);
  // The last handler out wakes Stop's wait.
  if (--m_nListeners == 0) m_changed.notify_all();
}

// Finds or makes the connection's ConnectionClient, a single object per connection key that all of
// its requests share.
std::shared_ptr<ConnectionClient> KernelService::ClientFor(const ipc::ResponseHold& hold) {
  std::shared_ptr<ConnectionClient> client;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // ClientKey identifies the pipe connection, not the process the UI claims.
    auto found = m_clients.find(hold.ClientKey());
    if (found != m_clients.end()) return found->second;  // every request but a client's first
    client = std::make_shared<ConnectionClient>(this, hold.ClientKey(), hold.ClientProcessId());
    // A request handled after its client went (it waited behind that client's others) must
    // not list the client again: nobody would ever take it off. Its requests read as gone
    // before OnClientGone runs, which takes this lock.
    if (!hold.ClientAlive()) {
      client->Gone();
      return client;
    }
    m_clients[hold.ClientKey()] = client;
  }
  // Only a newly listed client changes the figures.
  FigureSignal().Changed();
  return client;
}

uint32_t KernelService::ClientCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<uint32_t>(m_clients.size());
}

uint32_t KernelService::SubscriptionCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<uint32_t>(m_subscriptions.size());
}

// ---- requests ----------------------------------------------------------------------------------

void KernelService::OnInitTask(ipc::ResponseHold& hold, InitTask& record) {
  // Counted and journaled before EnterListener, so requests that arrive during Stop are recorded
  // too.
  ++m_nRequests;
  JournalEntry entry;
  entry.request = KRN_UI_protocol::kInitTaskName;
  entry.processId = static_cast<uint32_t>(record.dwProcessId);
  // The two words become 8 little-endian bytes, reserved first. Reserved 0 and process 0x1234 give
  // 00 00 00 00 34 12 00 00.
  for (int32_t word : {record.dwReserved, record.dwProcessId}) {
    for (int i = 0; i < 4; ++i) entry.payload.push_back(static_cast<char>((static_cast<uint32_t>(word) >> (8 * i)) & 0xFF));
  }
  m_journal.Add(std::move(entry));
  if (!EnterListener()) return;
  // LeaveListener runs on every return below, so Stop's wait always ends.
  struct Leave {
    KernelService* service;
    ~Leave() { service->LeaveListener(); }
  } leave{this};

  const auto processId = static_cast<uint32_t>(record.dwProcessId);
  auto subscription = std::make_shared<Subscription>();
  subscription->processId = processId;
  subscription->clientKey = hold.ClientKey();
  subscription->target = UiName(processId);
  const DWORD system = hold.ClientProcessId();
  // The hold now belongs to the subscription, which keeps the request open.
  subscription->hold = std::move(hold);
  // A system id of 0 means the channel could not tell, and the claimed id is accepted.
  if (system != 0 && system != processId) {
    // A connection may subscribe for its own process only: otherwise it could take another
    // UI's messages.
    WriteLog("KernelService::OnInitTask", __LINE__, 4,
             TEXT("[TidewellSvc] refused a subscription for process %u from process %u"), processId,
             static_cast<unsigned>(system));
    std::lock_guard<std::mutex> guard(m_lock);
    // A refused request is kept open rather than answered, and several may be kept per connection,
    // until its client goes or Stop releases it.
    m_refused.emplace(subscription->clientKey, subscription);
    return;
  }
  std::shared_ptr<ConnectionClient> client = ClientFor(subscription->hold);
  // The claimed id either matches the system's view or could not be checked.
  client->Named(UiName(processId), processId);
  std::shared_ptr<Subscription> replaced;
  bool clientGone = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Its client went while it waited (as in ClientFor): kept, it would never be ended.
    clientGone = !subscription->hold.ClientAlive();
    if (!clientGone) {
      // There is one subscription per process id. A later InitTask for the same id replaces the
      // earlier one, even from another connection.
      std::shared_ptr<Subscription>& slot = m_subscriptions[processId];
      replaced = std::move(slot);
      slot = subscription;
      m_changed.notify_all();
    }
  }
  if (clientGone) {
    std::lock_guard<std::mutex> guard(subscription->sendLock);
    subscription->hold.Release();
    return;
  }
  FigureSignal().Changed();
  // The replaced hold is released outside m_lock, under its own sendLock.
  if (replaced) {
    // The UI subscribed again (its earlier request is ended: it ignores the end of a
    // subscription it no longer keeps).
    std::lock_guard<std::mutex> guard(replaced->sendLock);
    replaced->hold.Release();
  }
  WriteLog("KernelService::OnInitTask", __LINE__, 2, TEXT("[TidewellSvc] %s subscribed"), subscription->target.c_str());
}

void KernelService::OnKrnMsg(ipc::ResponseHold& hold, KrnMsg& record) {
  // Every KrnMsg is counted and journaled first, including one that names no module or arrives
  // during Stop.
  ++m_nRequests;
  Message message;
  message.type = record.dwType;
  message.source = record.msg.szSource;
  message.target = record.msg.szTarget;
  message.command = record.msg.szCommand;
  message.payload = PayloadOf(record.msg);
  {
    JournalEntry entry;
    entry.request = KRN_UI_protocol::kKrnMsgName;
    entry.type = message.type;
    entry.command = message.command;
    entry.source = message.source;
    entry.target = message.target;
    entry.payload = message.payload;
    m_journal.Add(std::move(entry));
  }
  if (!EnterListener()) return;
  struct Leave {
    KernelService* service;
    ~Leave() { service->LeaveListener(); }
  } leave{this};

  // Modules see only the two known types.
  if (message.type != kSentType && message.type != kPostedType) {
    WriteLog("KernelService::OnKrnMsg", __LINE__, 4, TEXT("[TidewellSvc] message %s of unknown type 0x%x: handled as posted"),
             message.command.c_str(), static_cast<unsigned>(message.type));
    message.type = kPostedType;
  }
  // Read without m_lock. The map changes only in Start, before listeners exist, and in Stop, after
  // they have drained.
  auto found = m_moduleByName.find(message.target);
  if (found == m_moduleByName.end()) {
    WriteLog("KernelService::OnKrnMsg", __LINE__, 4, TEXT("[TidewellSvc] no module \"%s\" (command \"%s\" from %s)"),
             message.target.c_str(), message.command.c_str(), message.source.c_str());
    return;  // the request ends unanswered
  }
  std::shared_ptr<ConnectionClient> client = ClientFor(hold);
  // Named after the message's source, keeping any process id from a subscription.
  client->Named(message.source, 0);
  message.client = client;
  // The hold moves into the reply, which the module may keep to answer later.
  message.reply = std::make_shared<HoldReply>(std::move(hold), message.Sent(), message.target, message.source);
  try {
    // A module's exception is logged and does not leave OnKrnMsg, and Leave still runs.
    found->second->OnMessage(message);
  } catch (const std::exception& e) {
    WriteLog("KernelService::OnKrnMsg", __LINE__, 8, TEXT("[TidewellSvc] %s failed on \"%s\": %S"),
             message.target.c_str(), message.command.c_str(), e.what());
  }
}

void KernelService::OnClientGone(uint64_t clientKey) {
  std::shared_ptr<ConnectionClient> client;
  std::vector<std::shared_ptr<Subscription>> gone;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_clients.find(clientKey);
    if (found != m_clients.end()) {
      client = found->second;
      m_clients.erase(found);
      client->Gone();  // under the lock: a wait for its subscription sees it with the change
    }
    // Every subscription of this connection is removed, whatever process id it is filed under.
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
      if (it->second->clientKey == clientKey) {
        gone.push_back(it->second);
        it = m_subscriptions.erase(it);
      } else {
        ++it;
      }
    }
    auto refused = m_refused.equal_range(clientKey);
    for (auto it = refused.first; it != refused.second; ++it) gone.push_back(it->second);
    m_refused.erase(refused.first, refused.second);
    m_changed.notify_all();
  }
  ++m_nConnectionsGone;
  FigureSignal().Changed();
  for (auto& subscription : gone) {
    WriteLog("KernelService::OnClientGone", __LINE__, 2, TEXT("[TidewellSvc] %s has gone"),
             subscription->target.c_str());
    std::lock_guard<std::mutex> guard(subscription->sendLock);
    subscription->hold.Release();
  }
  if (client) {
    // Modules hear only of clients that were listed, that is, clients with a request that got
    // through ClientFor.
    for (auto& module : m_modules) module->OnClientGone(client);
  }
}

// True only if this very connection holds the subscription for its process id within limitMs.
// Stopping, or the client going, ends the wait with false, and a limit of 0 checks once.
bool KernelService::WaitForSubscription(const ConnectionClient& client, uint32_t limitMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(limitMs), [&] {
    if (m_bStopping || !client.Alive()) return true;  // a UI that went is not waited for
    auto found = m_subscriptions.find(client.ProcessId());
    return found != m_subscriptions.end() && found->second->clientKey == client.Key();
  }) && !m_bStopping && client.Alive();
}

bool KernelService::EndSubscription(const ConnectionClient& client) {
  std::shared_ptr<Subscription> subscription;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_subscriptions.find(client.ProcessId());
    // A subscription for the same process id made on another connection is left alone.
    if (found == m_subscriptions.end() || found->second->clientKey != client.Key()) return false;
    subscription = found->second;
    m_subscriptions.erase(found);
  }
  FigureSignal().Changed();
  WriteLog("KernelService::EndSubscription", __LINE__, 2, TEXT("[TidewellSvc] ending the subscription of %s"),
           subscription->target.c_str());
  std::lock_guard<std::mutex> guard(subscription->sendLock);
  subscription->hold.Release();
  return true;
}

// Returns a shared pointer, so the subscription stays alive through a push even if it is removed
// from the map meanwhile.
std::shared_ptr<Subscription> KernelService::SubscriptionOf(const ConnectionClient& client) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_subscriptions.find(client.ProcessId());
  if (found == m_subscriptions.end() || found->second->clientKey != client.Key()) return nullptr;
  return found->second;
}

bool KernelService::Deliver(Subscription& subscription, ipc::Data& record) {
  std::lock_guard<std::mutex> guard(subscription.sendLock);
  // Runs under sendLock, so a send never overlaps a release. m_nPushed counts only successful
  // sends.
  if (!subscription.hold || !subscription.hold.Send(record)) return false;
  ++m_nPushed;
  return true;
}

bool KernelService::PushTo(const ConnectionClient& client, const vt::WString& source, const vt::WString& command,
                           const std::string& payload) {
  std::shared_ptr<Subscription> subscription = SubscriptionOf(client);
  if (!subscription) return false;
  KrnMsg message;
  // A push is a posted message addressed to the subscription's target.
  Fill(message, KRN_UI_protocol::Msg::kPosted, command, source, subscription->target, payload);
  return Deliver(*subscription, message);
}

bool KernelService::PushBodyTo(const ConnectionClient& client, const std::string& body) {
  // A record that writes the bytes it holds, one by one, as they are.
  struct RawBody : ipc::Data {
    explicit RawBody(const std::string& b) : bytes(b) {}
    void Save(ipc::oarchive* archive) override {
      // The body's bytes are written with no framing added. Load is empty because this record is
      // only sent.
      for (char c : bytes) archive->WriteChar(c);
    }
    void Load(ipc::iarchive*) override {}
    // Refers to body, which outlives raw since both live within this call.
    const std::string& bytes;
  } raw(body);
  std::shared_ptr<Subscription> subscription = SubscriptionOf(client);
  return subscription && Deliver(*subscription, raw);
}

}  // namespace kernel
