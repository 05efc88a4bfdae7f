/*
 * Lets an engine run one job at a time and report how it ended. A Job counts as stopped when its
 * own signal is raised, the WorkGroup's signal is raised, it is marked client-gone, or its client
 * is no longer alive. A JobSlot keeps the running job under its mutex and hands the work to the
 * WorkGroup, which runs it and then calls Finish to release the slot. Stop and ClientGone raise
 * the current job's signal under the same lock. Free helpers push results, log ignored payloads,
 * time work and limit how often progress is sent.
 */
#include "suite/kernel_service/engine_job.h"

#include "suite/log/log.h"

namespace kernel {

bool Job::Stopped() const {
  return m_stop.Raised() || m_pGroupStop->Raised() || m_bClientGone.load() || !m_client->Alive();
}

VeltoEngine::Outcome Job::Outcome() const {
  // The client check comes first because a job whose UI left is also Stopped, and it must report
  // OUTCOME_CLIENT_GONE rather than OUTCOME_STOPPED.
  if (m_bClientGone.load() || !m_client->Alive()) return VeltoEngine::OUTCOME_CLIENT_GONE;
  return Stopped() ? VeltoEngine::OUTCOME_STOPPED : VeltoEngine::OUTCOME_DONE;
}

void Job::Finish() {
  // The exchange lets only the first call release the slot, so a repeated Finish does nothing.
  if (!m_bFinished.exchange(true)) m_pSlot->Release(this);
}

bool JobSlot::Start(WorkGroup& group, const std::string& kind, const std::shared_ptr<Client>& client,
                    const std::function<void(Job& job)>& work, std::string* running) {
  std::lock_guard<std::mutex> guard(m_lock);
  running->clear();
  if (m_current) {
    *running = m_current->Kind();
    return false;
  }
  // The lambda holds its own shared_ptr to the job, so the job outlives Release clearing m_current
  // until the work returns.
  auto job = std::make_shared<Job>(this, kind, client, &group.Signal());
  // m_lock is held across Run, so a job that finishes at once waits in Release until m_current is
  // set below. If Run refuses, `running` stays empty.
  if (!group.Run([job, work](const StopSignal&) {
        work(*job);
        job->Finish();
      })) {
    return false;
  }
  m_current = job;
  return true;
}

bool JobSlot::Stop(const std::string& kind) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_current || m_current->Kind() != kind) return false;
  m_current->m_stop.Raise();
  return true;
}

void JobSlot::ClientGone(const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_current || m_current->ClientOf() != client) return;
  m_current->m_bClientGone = true;
  m_current->m_stop.Raise();
}

void JobSlot::Release(const Job* job) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Compares pointers so that a late Release from an older job cannot clear a newer one.
  if (m_current.get() == job) m_current.reset();
}

void PushAndAnswer(const vt::WString& module, const Message& message, const vt::WString& command,
                   const std::string& payload) {
  if (!message.client->Push(module, command, payload)) {
    WriteLog("kernel::PushAndAnswer", __LINE__, 4, TEXT("[TidewellSvc] %s: \"%s\" could not be pushed to %s"),
             module.c_str(), command.c_str(), message.source.c_str());
  }
  // A failed push is only logged; the answer still goes back whenever the message was sent.
  if (message.Sent()) message.reply->Answer(command, payload);
}

void IgnorePayload(const vt::WString& module, const Message& message) {
  if (message.payload.empty()) return;
  WriteLog("kernel::IgnorePayload", __LINE__, 4,
           TEXT("[TidewellSvc] %s: \"%s\" from %s takes no payload: %u bytes ignored"), module.c_str(),
           message.command.c_str(), message.source.c_str(), static_cast<unsigned>(message.payload.size()));
}

uint32_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  // The cast wraps after 2^32 ms, about 49.7 days.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

bool ProgressPace::Due() {
  const auto now = std::chrono::steady_clock::now();
  // The first call is always due; after that a call is due only 100 ms after the last due one. For
  // example, calls at 0, 50 and 120 ms give true, false, true.
  if (m_bStarted && now - m_last < std::chrono::milliseconds(100)) return false;
  m_bStarted = true;
  m_last = now;
  return true;
}

}  // namespace kernel
