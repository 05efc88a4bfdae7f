// The kernel service: serves the kernel channel, keeps each UI's InitTask open as its
// subscription, routes every KrnMsg to the module its target names, and pushes the modules'
// messages to the UIs.
//
// Threads: the serving end's own (pipe, agent window, sweep) and its request workers, which
// run the listeners below and so the modules' OnMessage; the modules' own threads, which push
// and answer; the main thread, which starts the service, waits for a stop and stops it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "ipc/server_channel.h"
#include "ipc/server_response.h"
#include "suite/kernel_service/journal.h"
#include "suite/kernel_service/module.h"

namespace KRN_UI_protocol {
namespace Msg {
class KrnMsg;
}
namespace Init {
class InitTask;
}
}  // namespace KRN_UI_protocol

namespace kernel {

class ConnectionClient;
struct Subscription;

class KernelService {
 public:
  struct Options {
    int workerThreads = 8;
    ServiceContext context;  // settings and the program folder; requestStop is filled in
  };

  explicit KernelService(Options options);
  ~KernelService();
  KernelService(const KernelService&) = delete;
  KernelService& operator=(const KernelService&) = delete;

  enum class StartResult { kServing, kAlreadyServed, kFailed };
  // Serves the kernel channel alone (another process serving it already gives kAlreadyServed)
  // and starts the modules.
  StartResult Start();
  // Any thread: asks the main thread to stop the service.
  void RequestStop();
  // Main thread: waits for RequestStop.
  void WaitForStopRequest();
  // Main thread: disconnects every UI, stops the modules, ends every request and stops
  // serving.
  void Stop();

  // For the modules (through Client::Push): one message to the subscription of the UI on the
  // connection `client`.
  bool PushTo(const ConnectionClient& client, const vt::WString& source, const vt::WString& command,
              const std::string& payload);
  bool PushBodyTo(const ConnectionClient& client, const std::string& body);

  const Journal& GetJournal() const { return m_journal; }
  uint32_t SubscriptionCount() const;
  // UI connections that have sent something and not gone.
  uint32_t ClientCount() const;
  uint64_t RequestCount() const { return m_nRequests.load(); }
  uint64_t PushCount() const { return m_nPushed.load(); }
  // Ends the subscription of the UI on the connection `client`; false when it has none.
  bool EndSubscription(const ConnectionClient& client);
  bool WaitForSubscription(const ConnectionClient& client, uint32_t limitMs);

 private:
  void OnInitTask(ipc::ResponseHold& hold, KRN_UI_protocol::Init::InitTask& record);
  void OnKrnMsg(ipc::ResponseHold& hold, KRN_UI_protocol::Msg::KrnMsg& record);
  void OnClientGone(uint64_t clientKey);
  std::shared_ptr<Subscription> SubscriptionOf(const ConnectionClient& client) const;
  bool Deliver(Subscription& subscription, ipc::Data& record);
  std::shared_ptr<ConnectionClient> ClientFor(const ipc::ResponseHold& hold);
  // Counts a listener in; false once the service is stopping (the listener then returns at
  // once and its request ends).
  bool EnterListener();
  void LeaveListener();

  Options m_options;
  ipc::ServerChannelHandleData* m_pChannel = nullptr;
  std::vector<std::unique_ptr<Module>> m_modules;
  std::map<vt::WString, Module*> m_moduleByName;
  Journal m_journal;
  std::atomic<uint64_t> m_nRequests{0};
  std::atomic<uint64_t> m_nPushed{0};
  std::atomic<uint64_t> m_nConnectionsGone{0};

  mutable std::mutex m_lock;  // everything below
  std::condition_variable m_changed;
  std::map<uint64_t, std::shared_ptr<ConnectionClient>> m_clients;
  std::map<uint32_t, std::shared_ptr<Subscription>> m_subscriptions;  // by process id
  // Subscriptions refused (a process claiming another's id): kept open, and never served, so
  // that the refusal does not make the UI subscribe again and again; they go with the client.
  std::multimap<uint64_t, std::shared_ptr<Subscription>> m_refused;
  bool m_bStopping = false;
  bool m_bStopRequested = false;
  int m_nListeners = 0;  // listeners running now
};

}  // namespace kernel
