// Threads with waitable handles, exit codes and ids; events; waits; Sleep; the tick counter.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/posix/kernel.h"

namespace win32 {
namespace detail {
namespace {

// The waitable object behind a thread handle. It turns signalled once the thread has finished, so
// waits on the handle return at the thread's end.
class ThreadObject : public KernelObject {
 public:
  bool IsSignaled() const override { return finished; }
  bool finished = false;           // dispatcher lock
  DWORD exit_code = STILL_ACTIVE;  // dispatcher lock
  bool started = false;            // dispatcher lock; false while CREATE_SUSPENDED holds it
  std::shared_ptr<ThreadState> state;  // made by CreateThread, before the thread runs
  // Set before the thread can run and never changed, so GetThreadId reads it without the lock.
  DWORD id = 0;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
};

// Threads by id, for OpenThread: an id names its thread until the thread ends.
std::mutex& IdsLock() {
  // Never freed, so the lock and map stay usable by threads that end while static objects are
  // being destroyed.
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::map<DWORD, std::weak_ptr<ThreadObject>>& Ids() {
  static auto* ids = new std::map<DWORD, std::weak_ptr<ThreadObject>>;
  return *ids;
}

// The current thread's exit code. It is set by the start routine's return, by ExitThread, or by a
// termination while suspended, and FinishOnExit reads it.
thread_local DWORD t_exit_code = 0;

// Runs on normal return and during the forced unwind of ExitThread alike.
struct FinishOnExit {
  std::shared_ptr<ThreadObject> self;
  // The id is dropped before the handle is signalled, so OpenThread can no longer reach this
  // object by id once waiters see the thread as finished.
  ~FinishOnExit() {
    // What the thread owned goes first: once its handle is signalled, its windows are gone.
    RunThreadExitHooks(*self->state);
    {
      std::lock_guard<std::mutex> guard(IdsLock());
      Ids().erase(self->id);
    }
    std::lock_guard<std::mutex> guard(DispatcherLock());
    self->exit_code = t_exit_code;
    self->finished = true;
    WakeWaiters(self.get());
  }
};

// Takes over the shared pointer CreateThread boxed on the heap and frees the box, so the object
// lives as long as the thread. The thread then parks until ResumeThread or TerminateThread, or
// passes straight through if it was created running.
void* ThreadMain(void* arg) {
  std::shared_ptr<ThreadObject> self = std::move(*static_cast<std::shared_ptr<ThreadObject>*>(arg));
  delete static_cast<std::shared_ptr<ThreadObject>*>(arg);
  AdoptThreadState(self->state);
  FinishOnExit finish{self};
  bool run = true;
  {
    std::unique_lock<std::mutex> lock(DispatcherLock());
    ThreadState& me = *self->state;
    me.blocked = true;  // a suspended thread may be terminated
    // The predicate is checked under the dispatcher lock before sleeping, so a ResumeThread that
    // came before this wait is not lost.
    me.wake.wait(lock, [&] { return self->started || me.terminate_requested; });
    me.blocked = false;
    if (me.terminate_requested) {  // terminated while suspended: it never runs
      me.terminate_requested = false;
      run = false;
      t_exit_code = me.terminate_code;
    }
  }
  // A start routine that calls ExitThread never returns here; pthread_exit unwinds past this line,
  // and FinishOnExit still records the code.
  if (run) t_exit_code = self->start(self->parameter);
  return nullptr;
}

}  // namespace
}  // namespace detail

// Registers the id and the handle before the thread exists, so OpenThread and TerminateThread work
// on it at once; a failed pthread_create undoes both.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD thread_id) {
  using namespace detail;
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->start = start;
  object->parameter = parameter;
  object->started = (flags & CREATE_SUSPENDED) == 0;
  object->id = AllocateThreadId();
  object->state = std::make_shared<ThreadState>();
  object->state->id = object->id;
  // Marked blocked now, not only once ThreadMain reaches its wait, so TerminateThread succeeds on
  // a freshly created suspended thread; ThreadMain then sees terminate_requested and never calls
  // start.
  object->state->blocked = !object->started;  // suspended from the start
  {
    std::lock_guard<std::mutex> guard(IdsLock());
    Ids()[object->id] = object;
  }
  HANDLE handle = InsertHandle(object);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) {
    // A requested size below 256 KiB is raised: 65536 becomes 262144 bytes. Zero keeps the pthread
    // default.
    pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stack_size, 256 * 1024));
  }
  pthread_t thread;
  // The boxed reference keeps the object alive until ThreadMain takes it, even if the caller
  // closes the handle first.
  auto* arg = new std::shared_ptr<ThreadObject>(object);
  const int rc = pthread_create(&thread, &attr, ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    {
      std::lock_guard<std::mutex> guard(IdsLock());
      Ids().erase(object->id);
    }
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (thread_id != nullptr) *thread_id = object->id;
  return handle;
}

// Suspension has one level only. The call returns 1 when it started the thread, 0 when the thread
// already ran, and (DWORD)-1 for a handle that is not a thread.
DWORD ResumeThread(HANDLE thread) {
  auto object = detail::LookupHandleAs<detail::ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  if (object->started) return 0;
  object->started = true;
  detail::WakeThread(object->state.get());
  return 1;
}

namespace detail {
// Empty for any handle that is not a thread. The returned state is shared, so it stays valid after
// the handle is closed.
std::shared_ptr<ThreadState> ThreadStateOfHandle(HANDLE thread) {
  auto object = LookupHandleAs<ThreadObject>(thread);
  return object ? object->state : nullptr;
}
}  // namespace detail

namespace detail {
namespace {
// Objects for threads that CreateThread did not start (the main thread, std::thread...), made
// when one is first opened by id and signalled when it ends. Guarded by IdsLock.
std::map<DWORD, std::weak_ptr<ThreadObject>>& Foreign() {
  static auto* foreign = new std::map<DWORD, std::weak_ptr<ThreadObject>>;
  return *foreign;
}
}  // namespace

// Only threads opened by id through OpenThread have an entry here. If every handle to that object
// is already closed, the weak pointer has expired and nothing is signalled.
void OnThreadEnded(ThreadState& thread) {
  std::shared_ptr<ThreadObject> object;
  {
    std::lock_guard<std::mutex> guard(IdsLock());
    auto it = Foreign().find(thread.id);
    if (it == Foreign().end()) return;
    object = it->second.lock();
    Foreign().erase(it);
  }
  if (!object) return;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  object->exit_code = 0;  // such a thread has no exit code of its own
  object->finished = true;
  WakeWaiters(object.get());
}
}  // namespace detail

// Looks in order at threads made by CreateThread, then objects already made for foreign threads,
// then any live thread state. Repeated opens of one foreign thread share one object while a handle
// to it stays open.
HANDLE OpenThread(DWORD, BOOL, DWORD thread_id) {
  std::shared_ptr<detail::ThreadObject> object;
  {
    std::lock_guard<std::mutex> guard(detail::IdsLock());
    auto it = detail::Ids().find(thread_id);
    if (it != detail::Ids().end()) object = it->second.lock();
    if (!object) {
      auto f = detail::Foreign().find(thread_id);
      if (f != detail::Foreign().end()) object = f->second.lock();
    }
    if (!object) {
      if (auto state = detail::FindThreadState(thread_id)) {
        object = std::make_shared<detail::ThreadObject>();
        object->id = thread_id;
        object->state = state;
        // Marked started, so ResumeThread on such a handle returns 0 and does nothing.
        object->started = true;
        detail::Foreign()[thread_id] = object;
      }
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return detail::InsertHandle(object);
}

// Reports STILL_ACTIVE until the thread has finished. It is read under the dispatcher lock because
// FinishOnExit writes it there.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto object = detail::LookupHandleAs<detail::ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (exit_code == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  *exit_code = object->exit_code;
  return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
  auto object = detail::LookupHandleAs<detail::ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return object->id;
}

void ExitThread(DWORD exit_code) {
  detail::t_exit_code = exit_code;
  pthread_exit(nullptr);  // unwinds the stack; FinishOnExit records the code
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// ---- events ------------------------------------------------------------------------------
namespace detail {
namespace {
// After a wait it satisfies, an auto-reset event turns unsignalled; a manual-reset one stays
// signalled until ResetEvent.
class EventObject : public KernelObject {
 public:
  bool IsSignaled() const override { return signaled; }
  void OnWaitSatisfied() override {
    if (!manual_reset) signaled = false;
  }
  bool manual_reset = false;
  bool signaled = false;  // dispatcher lock
};
}  // namespace
}  // namespace detail

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR) {
  auto event = std::make_shared<detail::EventObject>();
  event->manual_reset = manual_reset != FALSE;
  event->signaled = initial_state != FALSE;
  SetLastError(ERROR_SUCCESS);
  return detail::InsertHandle(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
  auto event = detail::LookupHandleAs<detail::EventObject>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  event->signaled = true;
  detail::WakeWaiters(event.get());
  return TRUE;
}

// Only clears the flag; no waiter is woken, since a cleared event satisfies none.
BOOL ResetEvent(HANDLE handle) {
  auto event = detail::LookupHandleAs<detail::EventObject>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  event->signaled = false;
  return TRUE;
}

// ---- waits -------------------------------------------------------------------------------
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  return WaitForMultipleObjectsEx(count, handles, wait_all, milliseconds, FALSE);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForSingleObjectEx(handle, milliseconds, FALSE);
}

void Sleep(DWORD milliseconds) {
  // Zero gives up the processor once and returns at once instead of waiting.
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // A wait on nothing: sleeps in the kernel for the given time.
  detail::WaitOnObjects({}, false, milliseconds, nullptr);
}

DWORD GetTickCount() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 3 s and 250000000 ns give 3250 ms; the 64-bit sum is cut to 32 bits on return.
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);  // wraps every 49.7 days, as on Windows
}

// ---- critical sections -------------------------------------------------------------------
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
  // A recursive mutex lets the owning thread enter again without deadlock, as with Win32 critical
  // sections. Each enter then needs its own leave.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(&section->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  section->spin_count = spin_count;
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  InitializeCriticalSectionAndSpinCount(section, 0);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->mutex); }

// Also succeeds when the calling thread already owns the section, which adds one more level to
// leave.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }

}  // namespace win32
