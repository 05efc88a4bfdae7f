// What a module of the kernel service sees: the messages addressed to it, the UI that sent
// each, the way to answer a sent message, and the way to push messages to a UI.
//
// A module is one file: a class derived from kernel::Module, registered with
// VELTO_KERNEL_MODULE(ClassName) at namespace scope. The service makes one object of each
// registered module at start, hands it every KrnMsg whose target is its name, and stops it
// before it goes.
//
// Threads: OnMessage runs on one of the service's request workers, several at once for
// different messages; a module that works for longer than a moment does the work on a thread
// of its own and returns. Stop runs once, on the service's main thread, after which OnMessage
// is not called again; it must end the module's work and threads before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"

namespace kernel {

// The UI that sent a message: where pushes to it go. Shared by the messages of one UI
// connection; valid as long as anyone holds it (it is never dereferenced across a process).
class Client {
 public:
  virtual ~Client() = default;
  // The UI's instance name, "DOZAZOZU" + its process id, as it named itself.
  virtual vt::WString Name() const = 0;
  virtual uint32_t ProcessId() const = 0;
  // False once the UI's connection has gone: work for it can stop.
  virtual bool Alive() const = 0;
  // Pushes one message to the UI's subscription (its target is the UI's name). Blocks while
  // the UI reads more slowly than the service pushes (the connection's flow control). False
  // when it could not be delivered: the UI has no subscription, or has gone.
  virtual bool Push(const vt::WString& source, const vt::WString& command, const std::string& payload) = 0;
  // Pushes `body` as it is, as one response on the subscription: whatever bytes, well formed
  // or not. For the Diagnostics module, to show how a UI takes malformed messages.
  virtual bool PushBody(const std::string& body) = 0;
  // True when the UI's process runs as the same user as the service: only such a UI may have
  // the service act for it on the machine (start programs, change its start-up entries).
  virtual bool SameUserAsService() const = 0;
};

// The answering side of one sent message. The request stays open while any copy of the
// shared pointer lives and ends (its answers counted) when the last goes; a module keeps one
// to answer later from its own thread.
class Reply {
 public:
  virtual ~Reply() = default;
  // One answer (a KrnMsg whose target is the sender and whose source is the module). False
  // for a posted message, whose sender reads no answer, and when the UI has gone.
  virtual bool Answer(const vt::WString& command, const std::string& payload) = 0;
};

constexpr int32_t kSentType = 0x100;
constexpr int32_t kPostedType = 0x101;

struct Message {
  int32_t type = 0;  // kSentType or kPostedType (anything else is handled as posted)
  vt::WString source;
  vt::WString target;
  vt::WString command;
  std::string payload;
  std::shared_ptr<Client> client;
  std::shared_ptr<Reply> reply;
  bool Sent() const { return type == kSentType; }
};

class Journal;

// The service's own counts, for its Diagnostics module.
struct ServiceFigures {
  uint32_t subscriptions = 0;
  uint32_t clients = 0;     // UI connections that have sent something and not gone
  uint32_t engineJobs = 0;  // engine work that exists now (EngineWorkCount)
  uint64_t connectionsGone = 0;  // pipe connections that have ended, whether they sent anything or not
  uint64_t requests = 0;
  uint64_t pushed = 0;
};

// What the service lends its modules at start.
struct ServiceContext {
  // Settings given on the command line as --set key=value (places of the engines, for
  // instance), each also readable from the environment as VELTO_<KEY>; empty when unset.
  std::function<std::string(const std::string& key)> setting;
  // Asks the service to stop (as its stop command does).
  std::function<void()> requestStop;
  // The folder of the service's executable, with a trailing separator.
  vt::WString programFolder;
  // The service's own state, for its Diagnostics module: its journal, its counts, and the end
  // of a UI's subscription (the UI subscribes again at once).
  const Journal* journal = nullptr;
  std::function<ServiceFigures()> figures;
  std::function<bool(const Client& client)> endSubscription;
  // Waits until the UI on the connection `client` has a subscription, at most `limitMs`.
  std::function<bool(const Client& client, uint32_t limitMs)> waitForSubscription;
};

class Module {
 public:
  virtual ~Module() = default;
  // The target name UIs address it by, e.g. "CleanerEngine".
  virtual vt::WString Name() const = 0;
  virtual void Start(const ServiceContext& context) { (void)context; }
  // A message to this module. An unknown command is logged and its request ended unanswered.
  virtual void OnMessage(const Message& message) = 0;
  // A UI's connection has gone: work for it can be dropped (its Client reads as not alive).
  virtual void OnClientGone(const std::shared_ptr<Client>& client) { (void)client; }
  virtual void Stop() {}
};

// The table of modules, filled by VELTO_KERNEL_MODULE before main runs.
using ModuleFactory = std::function<std::unique_ptr<Module>()>;
std::vector<ModuleFactory>& ModuleFactories();

struct ModuleRegistrar {
  explicit ModuleRegistrar(ModuleFactory factory) { ModuleFactories().push_back(std::move(factory)); }
};

// Logs an unknown command of a module (level 4); its request ends unanswered.
void LogUnknownCommand(const vt::WString& module, const Message& message);

// A payload message's bytes, for Client::Push and Reply::Answer.
template <class Proto>
std::string Serialized(const Proto& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

}  // namespace kernel

#define VELTO_KERNEL_MODULE(ClassName)                                                     \
  namespace {                                                                              \
  const ::kernel::ModuleRegistrar g_register_##ClassName(                                  \
      [] { return std::unique_ptr<::kernel::Module>(new ClassName()); });                 \
  }
