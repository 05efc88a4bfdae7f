// Threads a module runs its work on, and the signal that stops that work.
//
// A StopSignal is raised once; work looks at it between steps, and waits on it instead of
// sleeping, so that a stop ends the work at once. A WorkGroup runs jobs on threads of their
// own and, at Stop, raises its signal and joins every thread: after Stop no job of the group
// runs. Threads of finished jobs are joined as new jobs start, so the group holds only what
// still runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kernel {

class StopSignal {
 public:
  void Raise();
  bool Raised() const;
  // Waits until the signal is raised or `limit` has passed; true when raised.
  bool WaitFor(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex m_lock;
  mutable std::condition_variable m_raised;
  bool m_bRaised = false;
};

class WorkGroup {
 public:
  WorkGroup() = default;
  ~WorkGroup() { Stop(); }
  WorkGroup(const WorkGroup&) = delete;
  WorkGroup& operator=(const WorkGroup&) = delete;

  // Runs `job` on a new thread; it is handed the group's stop signal. False (the job not run)
  // once the group is stopping.
  bool Run(std::function<void(const StopSignal& stop)> job);
  // Raises the stop signal and waits for every job to end. Not from one of its own jobs.
  void Stop();
  const StopSignal& Signal() const { return m_stop; }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void JoinFinished();  // m_lock held

  std::mutex m_lock;
  std::list<std::shared_ptr<Worker>> m_workers;
  bool m_bStopping = false;
  StopSignal m_stop;
};

}  // namespace kernel
