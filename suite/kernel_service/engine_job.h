// What the engine modules share: one piece of work at a time with a stop of its own, and the
// way a result goes back (pushed to the sender's subscription, and answered when sent).
//
// A JobSlot holds the one job an engine runs now (a scan, a fix-up...). Its stop ends that job
// alone; the module's WorkGroup stop ends every job; a UI that goes ends the job done for it.
// The job frees the slot itself (Finish) before it pushes its result, so that a UI which starts
// the next piece of work as soon as it reads the result is not refused.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/EngineMessages.pb.h"
#include "suite/kernel_service/figure_signal.h"
#include "suite/kernel_service/module.h"
#include "suite/kernel_service/work_group.h"

namespace kernel {

class JobSlot;

class Job {
 public:
  Job(JobSlot* slot, std::string kind, std::shared_ptr<Client> client, const StopSignal* groupStop)
      : m_pSlot(slot), m_kind(std::move(kind)), m_client(std::move(client)), m_pGroupStop(groupStop) {}
  const std::string& Kind() const { return m_kind; }
  const std::shared_ptr<Client>& ClientOf() const { return m_client; }
  // True once the job is to end: its stop, the module's stop, or its UI gone.
  bool Stopped() const;
  // How a job that ends now ends.
  VeltoEngine::Outcome Outcome() const;
  // Frees the slot for the next job; the first call counts.
  void Finish();

 private:
  friend class JobSlot;
  JobSlot* m_pSlot;
  std::string m_kind;
  std::shared_ptr<Client> m_client;
  const StopSignal* m_pGroupStop;
  StopSignal m_stop;
  std::atomic<bool> m_bClientGone{false};
  std::atomic<bool> m_bFinished{false};
  EngineWorkCount m_counted;
};

class JobSlot {
 public:
  // Runs `work` on `group` unless a job runs; then `running` gets that job's kind. Also false
  // (with `running` empty) when the group is stopping.
  bool Start(WorkGroup& group, const std::string& kind, const std::shared_ptr<Client>& client,
             const std::function<void(Job& job)>& work, std::string* running);
  // Stops the running job when it is of `kind`; false when no such job runs.
  bool Stop(const std::string& kind);
  // The UI `client` has gone: its job ends with OUTCOME_CLIENT_GONE.
  void ClientGone(const std::shared_ptr<Client>& client);

 private:
  friend class Job;
  void Release(const Job* job);

  std::mutex m_lock;
  std::shared_ptr<Job> m_current;  // guarded by m_lock
};

// Pushes `payload` to the sender's subscription as `command` and answers a sent message with
// it too.
void PushAndAnswer(const vt::WString& module, const Message& message, const vt::WString& command,
                   const std::string& payload);

// For commands that take no payload: one is logged and left unread.
void IgnorePayload(const vt::WString& module, const Message& message);

// The time since `start` in milliseconds, for the results' elapsed_ms.
uint32_t MillisecondsSince(std::chrono::steady_clock::time_point start);

// Keeps a progress message from going out more often than about ten times a second.
class ProgressPace {
 public:
  bool Due();

 private:
  std::chrono::steady_clock::time_point m_last{};
  bool m_bStarted = false;
};

}  // namespace kernel
