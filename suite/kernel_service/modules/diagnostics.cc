// The service's own module, "Diagnostics", for tests, tools and benchmarks: answers on demand,
// pushes on demand, reads back the journal, reports the service's figures, holds a request,
// ends the sender's subscription, stops the service. Payloads are EngineMessages.proto's Diag*
// messages.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/EngineMessages.pb.h"
#include "suite/kernel_service/figure_signal.h"
#include "suite/kernel_service/journal.h"
#include "suite/kernel_service/module.h"
#include "suite/kernel_service/probes/process_probe.h"
#include "suite/kernel_service/work_group.h"
#include "suite/log/log.h"

namespace kernel {
namespace {

const vt::WString kName = TEXT("Diagnostics");
constexpr uint32_t kDefaultJournalPage = 1000;
// The most filler one pushed message may carry. The size comes from any local process: a
// larger one would have the service allocate up to 4 GiB (and fail, ending the service, in a
// 32-bit process).
constexpr uint32_t kMaxPushFiller = 1u << 20;

std::string Utf8(const vt::WString& text) { return vt::Utf16ToUtf8(text); }

// Counts one running piece of work in `count` for as long as it lives.
class Counted {
 public:
  explicit Counted(std::atomic<uint32_t>* count) : m_pCount(count) {
    ++*m_pCount;
    FigureSignal().Changed();
  }
  ~Counted() {
    --*m_pCount;
    FigureSignal().Changed();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::atomic<uint32_t>* m_pCount;
};

// Parses the payload, or logs that it does not parse (the request then ends unanswered).
template <class Proto>
bool Parse(const Message& message, Proto* out) {
  if (out->ParseFromString(message.payload)) return true;
  WriteLog("Diagnostics::OnMessage", __LINE__, 4, TEXT("[TidewellSvc] Diagnostics: \"%s\" from %s has a payload that does not parse (%u bytes)"),
           message.command.c_str(), message.source.c_str(), static_cast<unsigned>(message.payload.size()));
  return false;
}

class Diagnostics : public Module {
 public:
  vt::WString Name() const override { return kName; }
  void Start(const ServiceContext& context) override { m_context = context; }
  void Stop() override {
    {
      std::lock_guard<std::mutex> guard(m_holdLock);
      m_bStopping = true;
      for (auto& hold : m_holds) hold.second->Raise();
    }
    m_work.Stop();
  }

  void OnMessage(const Message& message) override {
    const vt::WString& command = message.command;
    if (command == TEXT("Echo")) {
      Echo(message);
    } else if (command == TEXT("Push")) {
      Push(message);
    } else if (command == TEXT("PushRaw")) {
      PushRaw(message);
    } else if (command == TEXT("Journal")) {
      Journal(message);
    } else if (command == TEXT("Stats")) {
      Stats(message);
    } else if (command == TEXT("Mark")) {
      ++m_nMarks;
      FigureSignal().Changed();
    } else if (command == TEXT("AwaitFigures")) {
      AwaitFigures(message);
    } else if (command == TEXT("Hold")) {
      Hold(message);
    } else if (command == TEXT("WaitSubscribed")) {
      // Answered once the sender's subscription is in place (its InitTask and this message
      // may be handled in either order).
      VeltoEngine::DiagHold limit;
      if (!Parse(message, &limit) || !m_context.waitForSubscription) return;
      // Waits on a thread of its own: the sender's next messages (its InitTask among them)
      // are handled meanwhile.
      std::shared_ptr<Client> client = message.client;
      std::shared_ptr<Reply> reply = message.reply;
      auto wait = m_context.waitForSubscription;
      const uint32_t ms = limit.milliseconds();
      m_work.Run([client, reply, wait, ms](const StopSignal&) {
        if (wait(*client, ms)) reply->Answer(TEXT("Subscribed"), std::string());
      });
    } else if (command == TEXT("EndSubscription")) {
      if (!m_context.endSubscription || !m_context.endSubscription(*message.client)) {
        WriteLog("Diagnostics::OnMessage", __LINE__, 4, TEXT("[TidewellSvc] Diagnostics: %s has no subscription to end"),
                 message.source.c_str());
      }
    } else if (command == TEXT("Stop")) {
      WriteLog("Diagnostics::OnMessage", __LINE__, 2, TEXT("[TidewellSvc] stop asked by %s"), message.source.c_str());
      message.reply->Answer(TEXT("Stopping"), std::string());
      if (m_context.requestStop) m_context.requestStop();
    } else {
      LogUnknownCommand(kName, message);
    }
  }

 private:
  void Echo(const Message& message) {
    VeltoEngine::DiagEcho request;
    if (!Parse(message, &request)) return;
    for (uint32_t i = 0; i < request.count(); ++i) {
      VeltoEngine::DiagEchoAnswer answer;
      answer.set_index(i);
      answer.set_data(request.data());
      if (!message.reply->Answer(TEXT("Echo"), Serialized(answer))) break;
    }
  }

  void Push(const Message& message) {
    VeltoEngine::DiagPush request;
    if (!Parse(message, &request)) return;
    if (request.size() > kMaxPushFiller) {
      WriteLog("Diagnostics::Push", __LINE__, 4,
               TEXT("[TidewellSvc] Diagnostics: \"Push\" from %s refused: %u filler bytes, at most %u"),
               message.source.c_str(), static_cast<unsigned>(request.size()), static_cast<unsigned>(kMaxPushFiller));
      VeltoEngine::DiagPushDone none;
      none.set_pushed(0);
      message.reply->Answer(TEXT("PushDone"), Serialized(none));
      return;
    }
    // On a thread of its own: the pushes wait for the UI to read them.
    std::shared_ptr<Client> client = message.client;
    std::shared_ptr<Reply> reply = message.reply;
    std::atomic<uint32_t>* pushing = &m_nPushing;
    const bool started = m_work.Run([client, reply, request, pushing](const StopSignal& stop) {
      Counted counted(pushing);
      const std::string filler(request.size(), '\x5A');
      uint32_t pushed = 0;
      for (uint32_t i = 0; i < request.count() && !stop.Raised(); ++i) {
        VeltoEngine::DiagPushed one;
        one.set_sequence(i);
        one.set_filler(filler);
        one.set_process_id(client->ProcessId());
        if (!client->Push(kName, TEXT("Pushed"), Serialized(one))) break;
        ++pushed;
      }
      VeltoEngine::DiagPushDone done;
      done.set_pushed(pushed);
      reply->Answer(TEXT("PushDone"), Serialized(done));
    });
    if (!started) WriteLog("Diagnostics::Push", __LINE__, 4, TEXT("[TidewellSvc] Diagnostics: stopping, push not started"));
  }

  void PushRaw(const Message& message) {
    VeltoEngine::DiagPushRaw request;
    if (!Parse(message, &request)) return;
    uint32_t pushed = 0;
    for (const std::string& body : request.bodies()) {
      if (!message.client->PushBody(body)) break;
      ++pushed;
    }
    VeltoEngine::DiagPushDone done;
    done.set_pushed(pushed);
    message.reply->Answer(TEXT("PushDone"), Serialized(done));
  }

  void Journal(const Message& message) {
    VeltoEngine::DiagJournalQuery query;
    if (!Parse(message, &query) || m_context.journal == nullptr) return;
    const uint32_t max = query.has_max() ? query.max() : kDefaultJournalPage;
    const Journal::Page page = m_context.journal->Read(query.first(), max);
    VeltoEngine::DiagJournalPage answer;
    for (const JournalEntry& entry : page.entries) {
      VeltoEngine::DiagJournalEntry* out = answer.add_entries();
      out->set_sequence(entry.sequence);
      out->set_request(entry.request);
      out->set_type(entry.type);
      out->set_command(Utf8(entry.command));
      out->set_source(Utf8(entry.source));
      out->set_target(Utf8(entry.target));
      out->set_payload(entry.payload);
      if (entry.processId != 0) out->set_process_id(entry.processId);
    }
    answer.set_next(page.next);
    answer.set_total(page.total);
    answer.set_dropped(page.dropped);
    message.reply->Answer(TEXT("Journal"), Serialized(answer));
  }

  VeltoEngine::DiagStats Figures() const {
    VeltoEngine::DiagStats stats;
    if (m_context.figures) {
      const ServiceFigures figures = m_context.figures();
      stats.set_subscriptions(figures.subscriptions);
      stats.set_requests(figures.requests);
      stats.set_pushed(figures.pushed);
      stats.set_clients(figures.clients);
      stats.set_engine_jobs(figures.engineJobs);
      stats.set_connections_gone(figures.connectionsGone);
    }
    stats.set_held(m_nHeld.load());
    stats.set_pushing(m_nPushing.load());
    stats.set_marks(m_nMarks.load());
    const probe::ProcessFigures own = probe::OwnProcessFigures();
    stats.set_memory_bytes(own.residentBytes);
    if (own.heapBytes != 0) stats.set_heap_bytes(own.heapBytes);
    stats.set_threads(own.threads);
    stats.set_handles(own.handles);
    stats.set_cpu_microseconds(own.cpuMicroseconds);
    stats.set_process_id(win32::GetCurrentProcessId());
    return stats;
  }

  void Stats(const Message& message) { message.reply->Answer(TEXT("Stats"), Serialized(Figures())); }

  static bool Reached(const VeltoEngine::DiagAwait& want, const VeltoEngine::DiagStats& now) {
    return (!want.has_subscriptions() || want.subscriptions() == now.subscriptions()) &&
           (!want.has_clients() || want.clients() == now.clients()) &&
           (!want.has_engine_jobs() || want.engine_jobs() == now.engine_jobs()) &&
           (!want.has_held() || want.held() == now.held()) &&
           (!want.has_pushing() || want.pushing() == now.pushing()) &&
           (!want.has_connections_gone() || want.connections_gone() == now.connections_gone()) &&
           (!want.has_marks() || want.marks() == now.marks());
  }

  void AwaitFigures(const Message& message) {
    VeltoEngine::DiagAwait want;
    if (!Parse(message, &want)) return;
    // On a thread of its own: the changes it waits for may come from the sender itself.
    std::shared_ptr<Reply> reply = message.reply;
    m_work.Run([this, want, reply](const StopSignal& stop) {
      VeltoEngine::DiagStats now;
      const bool reached = FigureSignal().WaitUntil(
          [&] {
            now = Figures();
            return stop.Raised() || Reached(want, now);
          },
          std::chrono::milliseconds(want.milliseconds()));
      if (reached && !stop.Raised()) reply->Answer(TEXT("Stats"), Serialized(now));
    });
  }

  void Hold(const Message& message) {
    VeltoEngine::DiagHold request;
    if (!Parse(message, &request)) return;
    std::shared_ptr<Reply> reply = message.reply;
    const uint32_t limit = request.milliseconds();
    std::atomic<uint32_t>* held = &m_nHeld;
    // Its own signal, raised by the module's stop and by its UI's going: a request held for a
    // UI that has gone would keep that UI's connection for nothing.
    auto end = std::make_shared<StopSignal>();
    {
      std::lock_guard<std::mutex> guard(m_holdLock);
      if (m_bStopping) return;
      m_holds.emplace(message.client.get(), end);
    }
    std::shared_ptr<Client> client = message.client;  // kept: its address names its holds
    const bool started = m_work.Run([this, reply, limit, held, end, client](const StopSignal&) {
      {
        Counted counted(held);
        if (limit == 0) {
          while (!end->WaitFor(std::chrono::hours(24))) {
          }
        } else {
          end->WaitFor(std::chrono::milliseconds(limit));
        }
      }
      ForgetHold(client.get(), end);
    });  // the request ends when the job lets go of the reply
    if (!started) ForgetHold(client.get(), end);
  }

  void ForgetHold(const Client* client, const std::shared_ptr<StopSignal>& end) {
    std::lock_guard<std::mutex> guard(m_holdLock);
    auto range = m_holds.equal_range(client);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == end) {
        m_holds.erase(it);
        return;
      }
    }
  }

  void OnClientGone(const std::shared_ptr<Client>& client) override {
    std::lock_guard<std::mutex> guard(m_holdLock);
    auto range = m_holds.equal_range(client.get());
    for (auto it = range.first; it != range.second; ++it) it->second->Raise();
  }

  ServiceContext m_context;
  std::atomic<uint32_t> m_nHeld{0};     // Hold requests held now
  std::atomic<uint32_t> m_nPushing{0};  // Push streams running now
  std::atomic<uint32_t> m_nMarks{0};    // Mark messages received
  std::mutex m_holdLock;                 // the two below
  std::multimap<const Client*, std::shared_ptr<StopSignal>> m_holds;  // by the UI they are held for
  bool m_bStopping = false;
  WorkGroup m_work;
};

}  // namespace
}  // namespace kernel

using kernel::Diagnostics;
VELTO_KERNEL_MODULE(Diagnostics)
