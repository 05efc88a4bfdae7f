// A fixed set of threads running one job on queued items.
//
// Items are opaque pointers; the job takes ownership of each item it is given. Any thread may
// push. Items are taken in queue order; jobs run concurrently on all workers with no order
// between items taken by different workers. The lock is held only to add or take items,
// never while a job runs.
#pragma once

#include <atomic>
#include <deque>
#include <functional>

#include "common/lock.h"
#include "platform/win32.h"

namespace ipc {

class WorkerPool {
 public:
  using Job = std::function<void(void* item)>;

  // How long Shutdown gives each worker to end before it is ended by force. Tests lower it.
  static std::atomic<win32::DWORD> s_dwShutdownWaitMs;

  WorkerPool();
  // Shuts the pool down if its owner has not.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `threadCount` workers running `job`. `discard`, if set, receives the items still
  // queued at Shutdown. False when the job is empty, the count is not positive, the pool was
  // started before or the work event cannot be created. A worker that cannot be started is
  // logged and leaves an empty slot.
  bool Start(Job job, int threadCount, Job discard = Job());
  // 0 when queued; -1 when refused (not started, or stopped), the caller then keeps the item.
  int Push(void* item);
  // Refuses further pushes and releases every idle worker; each busy worker ends after its
  // current job. Only the first call acts.
  void Stop();
  // Stop, then wait for each worker (s_dwShutdownWaitMs each) and end by force any that
  // does not end in time; then hand the items still queued to the discard function, if any.
  // Without one they are left queued (the pool does not know how to free them).
  void Shutdown();

  // How many times the work event has been set (by a push into an empty queue, or by the
  // stop): what wakes sleeping workers. For tests and benchmarks.
  win32::LONG WakeSignals() const { return win32::InterlockedCompareExchange(&m_nWakeSignals, 0, 0); }

  // True when called from one of this pool's jobs, on its worker: the pool's owner must then
  // not wait for anything that waits for the pool's shutdown.
  bool OnOwnWorker() const;

 private:
  struct Lifeline;
  static win32::DWORD WINAPI WorkerMain(win32::LPVOID parameter);
  bool Stopped();

  std::deque<void*> m_queue;
  CCSWrap m_lock;                // the queue and the stop flag as seen by workers
  win32::HANDLE m_hWorkEvent;    // manual reset; set while the queue may hold items
  Job m_job;
  Job m_discard;
  volatile win32::LONG m_nStop;  // 0 running, 1 stopping
  win32::HANDLE* m_phThreads;
  int m_nThreadCount;
  volatile win32::LONG m_nStopping;  // 0 -> 1 by the one caller that performs the stop
  Lifeline* m_pLifeline;
  mutable volatile win32::LONG m_nWakeSignals;         // shared with the workers, see worker_pool.cc
};

}  // namespace ipc
