// Internal core of the emulation: kernel objects behind HANDLEs, the dispatcher lock under
// which every waitable object changes state, and the per-thread wait state.
//
// One process-wide dispatcher lock guards the signal state of all objects and all wait
// registrations (as the classic NT dispatcher lock did). A waiting thread sleeps on its own
// condition variable; whoever changes an object's state wakes the threads registered on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/win32_api.h"

namespace win32::detail {

struct ThreadState;

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Both called with the dispatcher lock held.
  virtual bool IsSignaled() const { return false; }
  virtual void OnWaitSatisfied() {}  // e.g. an auto-reset event resets itself
  // Called (without the lock) when the last handle to the object is closed.
  virtual void OnLastHandleClosed() {}

  std::vector<ThreadState*> waiters;  // guarded by the dispatcher lock
  int handle_count = 0;               // guarded by the handle table lock
};

std::mutex& DispatcherLock();
// Wakes every thread waiting on `object`. Dispatcher lock held.
void WakeWaiters(KernelObject* object);

// Per-thread state of the emulation, created on a thread's first use.
struct ThreadState {
  DWORD id = 0;
  DWORD last_error = 0;
  std::condition_variable wake;  // signalled under the dispatcher lock
  bool woken = false;            // set with `wake`; cleared by the waiter
  // Extension points for message queues and APCs: a wait that should also end for them asks
  // these (dispatcher lock held). Returns a WAIT_ code, or WAIT_FAILED for "nothing".
  std::shared_ptr<void> message_queue;
  std::shared_ptr<void> apc_queue;
};
// Thread ids are multiples of 4 and never 0, as on Windows.
DWORD AllocateThreadId();
// Gives the calling thread a state with this id (before anything else touches it).
void AdoptThreadId(DWORD id);
ThreadState& CurrentThread();
// The same, as a shared reference for objects that must outlive the thread's own use of it.
std::shared_ptr<ThreadState> CurrentThreadShared();
// Wakes the given thread's wait, whatever it waits on. Dispatcher lock held.
void WakeThread(ThreadState* thread);

// Handle table.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Extra conditions that end a wait besides the objects: checked under the dispatcher lock
// each time the thread wakes. Return true and set `result` to end the wait.
struct WaitExtra {
  virtual ~WaitExtra() = default;
  virtual bool Ready(DWORD* result) = 0;
};

// The one wait loop behind every Wait... function. Objects may be empty.
DWORD WaitOnObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool wait_all,
                    DWORD milliseconds, WaitExtra* extra);

using Clock = std::chrono::steady_clock;

}  // namespace win32::detail
