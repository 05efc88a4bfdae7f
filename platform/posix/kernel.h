// Internal core of the emulation: kernel objects behind HANDLEs, the dispatcher lock under
// which every waitable object changes state, and the per-thread wait state.
//
// One process-wide dispatcher lock guards the signal state of all objects and all wait
// registrations (as the classic NT dispatcher lock did). A waiting thread sleeps on its own
// condition variable; whoever changes an object's state wakes the threads registered on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/win32_api.h"

namespace win32::detail {

using Clock = std::chrono::steady_clock;

struct ThreadState;
struct MessageQueue;  // messages.cc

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
  // The thread's message queue, made on its first use of windows or messages; and the
  // user-mode APCs (completion routines) queued to it, run only in its alertable waits.
  // Both guarded by the dispatcher lock.
  std::shared_ptr<MessageQueue> queue;
  std::deque<std::function<void()>> apcs;
  bool exited = false;               // dispatcher lock: the thread has ended
  bool blocked = false;              // dispatcher lock: inside WaitOnObjects, or suspended
  bool terminate_requested = false;  // dispatcher lock: TerminateThread asked it to end
  DWORD terminate_code = 0;
  bool exit_hooks_ran = false;       // touched only by the thread itself
};
// Thread ids are multiples of 4 and never 0, as on Windows.
DWORD AllocateThreadId();
// Gives the calling thread a state with this id (before anything else touches it).
void AdoptThreadId(DWORD id);
// Gives the calling thread a state made for it by its creator.
void AdoptThreadState(std::shared_ptr<ThreadState> state);
// The state of the thread behind a thread handle (null when it is none).
std::shared_ptr<ThreadState> ThreadStateOfHandle(HANDLE thread);
// The state of a running thread by id, whoever started it (null once it has ended).
std::shared_ptr<ThreadState> FindThreadState(DWORD id);
// Called last when a thread ends (threads.cc): signals handles opened on it by id.
void OnThreadEnded(ThreadState& thread);

// Work done once per thread when it ends, before its handle is signalled: modules release what
// the thread owned (windows, queued completion routines, outstanding I/O). Hooks run on the
// ending thread, in the order they were added, without the dispatcher lock.
using ThreadExitHook = void (*)(ThreadState& thread);
void AddThreadExitHook(ThreadExitHook hook);
void RunThreadExitHooks(ThreadState& thread);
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
  // A moment at which Ready should be asked again although nobody woke the thread (timers).
  virtual bool Deadline(Clock::time_point* when) {
    (void)when;
    return false;
  }
};

// The one wait loop behind every Wait... function. Objects may be empty. A thread that
// TerminateThread asked to end leaves from here, as if it had called ExitThread.
DWORD WaitOnObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool wait_all,
                    DWORD milliseconds, WaitExtra* extra);

}  // namespace win32::detail
