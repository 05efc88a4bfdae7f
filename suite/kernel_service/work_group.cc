/*
 * Runs jobs on threads of their own. Each thread marks itself done under the group lock when its
 * job ends, so the next Run joins it and drops it. Stop marks the group stopping, takes the list,
 * raises the shared signal and joins what is left.
 */
#include "suite/kernel_service/work_group.h"

#include <utility>

namespace kernel {

void StopSignal::Raise() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bRaised = true;
  m_raised.notify_all();
}

bool StopSignal::Raised() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bRaised;
}

bool StopSignal::WaitFor(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_raised.wait_for(guard, limit, [this] { return m_bRaised; });
}

bool WorkGroup::Run(std::function<void(const StopSignal& stop)> job) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_bStopping) return false;
  JoinFinished();
  auto worker = std::make_shared<Worker>();
  std::weak_ptr<Worker> self = worker;
  // The thread keeps only a weak reference to its Worker. Run holds m_lock until push_back, so
  // done can't be set before the worker is listed.
  worker->thread = std::thread([this, job = std::move(job), self] {
    job(m_stop);
    std::lock_guard<std::mutex> guard(m_lock);
    if (auto me = self.lock()) me->done = true;
  });
  m_workers.push_back(std::move(worker));
  return true;
}

void WorkGroup::JoinFinished() {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkGroup::Stop() {
  std::list<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bStopping = true;
    // Threads are joined outside the lock, because an ending thread needs m_lock to set done.
    workers.swap(m_workers);
  }
  m_stop.Raise();
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

}  // namespace kernel
