#include "ipc/worker_pool.h"

#include <exception>
#include <new>

#include "ipc/reference_counter.h"
#include "suite/log/log.h"

using namespace win32;

namespace ipc {

std::atomic<DWORD> WorkerPool::s_dwShutdownWaitMs{10000};

namespace {
// Exit code given to a worker ended by force.
constexpr DWORD kForcedExitCode = 0xDEAD;
bool IsCallingThread(HANDLE thread) { return thread != nullptr && GetThreadId(thread) == GetCurrentThreadId(); }
}  // namespace

// What a worker reaches its pool through. A worker that does not end within the shutdown wait
// is ended by force where the platform can do that; where it cannot (posix), the worker is
// given up and runs on until its job returns. It must then not touch the pool, which may be
// gone by then: so every worker takes the pool's state only through this shared block, under
// its guard, and finds the pool pointer cleared once it has been given up. The block, and the
// work event a worker may still wait on, live until the pool and the last worker let go.
struct WorkerPool::Lifeline : reference_counter {
  explicit Lifeline(WorkerPool* owner, HANDLE event) : pool(owner), hWorkEvent(event) {}
  ~Lifeline() override {
    if (hWorkEvent != nullptr) CloseHandle(hWorkEvent);
  }
  CCSWrap guard;
  WorkerPool* pool;  // guarded; null once the pool has given its workers up
  HANDLE hWorkEvent;
};

WorkerPool::WorkerPool()
    : m_hWorkEvent(nullptr),
      m_nStop(0),
      m_phThreads(nullptr),
      m_nThreadCount(0),
      m_nStopping(0),
      m_pLifeline(nullptr),
      m_nWakeSignals(0) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::OnOwnWorker() const {
  // The handles are written by Start and Shutdown only: a job, or the owner before it shuts the
  // pool down, reads them after Start and before Shutdown.
  for (int i = 0; i < m_nThreadCount; ++i) {
    if (IsCallingThread(m_phThreads[i])) return true;
  }
  return false;
}

bool WorkerPool::Stopped() { return InterlockedCompareExchange(&m_nStop, 0, 0) != 0; }

bool WorkerPool::Start(Job job, int threadCount, Job discard) {
  if (!job || threadCount <= 0) {
    WriteLog("WorkerPool::Start", __LINE__, 4, TEXT("[WorkerPool] 启动参数无效(任务:%d 线程数:%d)"),
             job ? 1 : 0, threadCount);
    return false;
  }
  if (m_pLifeline != nullptr || InterlockedCompareExchange(&m_nStopping, 0, 0) != 0) {
    WriteLog("WorkerPool::Start", __LINE__, 4, TEXT("[WorkerPool] 线程池不能重复启动"));
    return false;
  }
  m_job = std::move(job);
  m_discard = std::move(discard);
  InterlockedExchange(&m_nStop, 0);
  m_hWorkEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hWorkEvent == nullptr) {
    WriteLog("WorkerPool::Start", __LINE__, 4, TEXT("[WorkerPool] 创建工作事件失败，lastError值为%d"),
             static_cast<int>(GetLastError()));
    return false;
  }
  m_pLifeline = new Lifeline(this, m_hWorkEvent);
  intrusive_ptr_add_ref(m_pLifeline);  // the pool's own reference

  m_phThreads = new HANDLE[threadCount]();
  m_nThreadCount = threadCount;
  for (int i = 0; i < threadCount; ++i) {
    intrusive_ptr_add_ref(m_pLifeline);  // handed to the worker
    m_phThreads[i] = CreateThread(nullptr, 0, WorkerMain, m_pLifeline, 0, nullptr);
    if (m_phThreads[i] == nullptr) {
      WriteLog("WorkerPool::Start", __LINE__, 4, TEXT("[WorkerPool] 创建工作线程失败，lastError值为%d"),
               static_cast<int>(GetLastError()));
      intrusive_ptr_release(m_pLifeline);
    }
  }
  return true;
}

int WorkerPool::Push(void* item) {
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  if (Stopped() || m_hWorkEvent == nullptr) return -1;
  // Only a push into an empty queue can find workers asleep; a worker resets the event only
  // under this lock after finding the queue empty, so no item waits while a worker sleeps.
  if (m_queue.empty()) {
    if (!SetEvent(m_hWorkEvent)) return -1;
    InterlockedIncrement(&m_nWakeSignals);
  }
  try {
    m_queue.push_back(item);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

void WorkerPool::Stop() {
  if (InterlockedCompareExchange(&m_nStopping, 1, 0) != 0) {
    Sleep(0);
    return;
  }
  // Under the lock: a worker that has just seen the flag clear and found the queue empty has
  // reset the event before this sets it, so it cannot fall asleep after the stop.
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  InterlockedExchange(&m_nStop, 1);
  if (m_hWorkEvent != nullptr && SetEvent(m_hWorkEvent)) InterlockedIncrement(&m_nWakeSignals);
}

void WorkerPool::Shutdown() {
  Stop();
  bool abandoned = false;
  if (m_phThreads != nullptr) {
    const DWORD wait = s_dwShutdownWaitMs;
    for (int i = 0; i < m_nThreadCount; ++i) {
      HANDLE thread = m_phThreads[i];
      if (thread == nullptr) continue;
      if (IsCallingThread(thread)) {
        // Shut down from one of its own jobs: this worker ends once the job returns, and
        // must then find the pool gone.
        WriteLog("WorkerPool::Shutdown", __LINE__, 4,
                 TEXT("[WorkerPool] 在工作线程(id:%d)的任务中关闭线程池，该线程在任务结束后退出"),
                 static_cast<int>(GetCurrentThreadId()));
        abandoned = true;
      } else if (WaitForSingleObject(thread, wait) != WAIT_OBJECT_0) {
        const int id = static_cast<int>(GetThreadId(thread));
        if (TerminateThread(thread, kForcedExitCode)) {
          // Its reference to the lifeline is never given back: the small block and the work
          // event stay allocated, like everything else the ended thread held.
          WriteLog("WorkerPool::Shutdown", __LINE__, 8,
                   TEXT("[WorkerPool] 工作线程(id:%d)%d毫秒内没有退出，已强制终止"), id,
                   static_cast<int>(wait));
        } else {
          WriteLog("WorkerPool::Shutdown", __LINE__, 8,
                   TEXT("[WorkerPool] 工作线程(id:%d)%d毫秒内没有退出，无法强制终止(lastError:%d)，放弃该线程"),
                   id, static_cast<int>(wait), static_cast<int>(GetLastError()));
          abandoned = true;
        }
      }
      CloseHandle(thread);
    }
    delete[] m_phThreads;
    m_phThreads = nullptr;
    m_nThreadCount = 0;
  }
  if (m_pLifeline != nullptr) {
    if (abandoned) {
      CAutoLockWrap<CCSWrap> guard(&m_pLifeline->guard);
      m_pLifeline->pool = nullptr;
    }
    // Closes the work event unless a given-up worker still holds the lifeline.
    intrusive_ptr_release(m_pLifeline);
    m_pLifeline = nullptr;
  }
  CAutoLockWrap<CCSWrap> lock(&m_lock);
  m_hWorkEvent = nullptr;
  if (m_discard) {
    for (void* item : m_queue) m_discard(item);
    m_queue.clear();
  }
}

DWORD WINAPI WorkerPool::WorkerMain(LPVOID parameter) {
  intrusive_ptr<Lifeline> life(static_cast<Lifeline*>(parameter), false);
  Job job;
  {
    CAutoLockWrap<CCSWrap> guard(&life->guard);
    if (life->pool == nullptr || !life->pool->m_job) return 0;
    job = life->pool->m_job;
  }
  for (;;) {
    void* item = nullptr;
    bool haveItem = false;
    {
      CAutoLockWrap<CCSWrap> guard(&life->guard);
      WorkerPool* pool = life->pool;
      if (pool == nullptr || pool->Stopped()) break;
      CAutoLockWrap<CCSWrap> lock(&pool->m_lock);
      if (pool->Stopped()) break;
      if (pool->m_queue.empty()) {
        ResetEvent(life->hWorkEvent);
      } else {
        item = pool->m_queue.front();
        pool->m_queue.pop_front();
        haveItem = true;
      }
    }
    if (!haveItem) {
      WaitForSingleObject(life->hWorkEvent, INFINITE);
      continue;
    }
    try {
      job(item);
    } catch (const std::exception& e) {
      WriteLog("WorkerPool::WorkerMain", __LINE__, 8, TEXT("[WorkerPool] 任务抛出异常: %S"), e.what());
    } catch (...) {
      // A thread being ended (ExitThread, or a termination) unwinds with an exception that is no
      // C++ object, which no exception_ptr can hold: let it unwind. (Catching it by reference
      // as abi::__forced_unwind would bind a reference to nothing.)
      if (!std::current_exception()) throw;
      WriteLog("WorkerPool::WorkerMain", __LINE__, 8, TEXT("[WorkerPool] 任务抛出未知异常"));
    }
  }
  return 0;
}

}  // namespace ipc
