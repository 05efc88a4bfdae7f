/*
 * Holds the state that the emulated kernel objects share: each thread's ThreadState, reached
 * through a thread-local pointer and a registry by id, a process-wide table mapping handle values
 * to shared objects, and the wait loop. A waiting thread adds itself to each object's waiter list
 * under the dispatcher lock and sleeps on its own condition variable until WakeThread marks it
 * woken, then rechecks every condition. Thread exit runs the exit hooks once, drops queued APCs
 * and removes the thread from the registry. The locks and tables are heap objects that are never
 * freed, so threads running during process exit still find them.
 */
#include "platform/posix/kernel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace win32::detail {

std::mutex& DispatcherLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: threads may outlive statics
  return *lock;
}

// Sets the flag that the wait loop's predicate tests before notifying, so a notify that comes
// before the waiter sleeps is not lost.
void WakeThread(ThreadState* thread) {
  thread->woken = true;
  thread->wake.notify_one();
}

void WakeWaiters(KernelObject* object) {
  for (ThreadState* t : object->waiters) WakeThread(t);
}

namespace {
// Ids start at 4 and step by 4 (4, 8, 12, ...), so none is 0 and none is reused.
std::atomic<DWORD> g_next_thread_id{4};
}

DWORD AllocateThreadId() { return g_next_thread_id.fetch_add(4); }

namespace {
std::mutex& HooksLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<ThreadExitHook>& Hooks() {
  static auto* hooks = new std::vector<ThreadExitHook>;
  return *hooks;
}

// Every thread's state by id, for OpenThread of threads that CreateThread did not start.
std::mutex& StatesLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::unordered_map<DWORD, std::weak_ptr<ThreadState>>& States() {
  static auto* states = new std::unordered_map<DWORD, std::weak_ptr<ThreadState>>;
  return *states;
}

void Register(const std::shared_ptr<ThreadState>& state) {
  std::lock_guard<std::mutex> guard(StatesLock());
  // Overwrites any entry with the same id; the map holds weak pointers, so it never keeps a state
  // alive.
  States()[state->id] = state;
}

// The calling thread's state. The thread-local slot holds a plain pointer (it has no
// destructor of its own), so the state stays usable while the thread's other thread-local
// objects and, for the main thread, the process's static objects are destroyed. A thread that
// ends runs its exit hooks (if CreateThread did not start it and run them already) and releases
// its state through the key's destructor, which runs after those; the main thread's state lives
// until the process is gone.
thread_local std::shared_ptr<ThreadState>* t_state = nullptr;

pthread_key_t StateKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* holder) {
      auto* state = static_cast<std::shared_ptr<ThreadState>*>(holder);
      // Runs when a thread holding a state ends; RunThreadExitHooks returns at once if it already
      // ran for this state.
      RunThreadExitHooks(**state);
      delete state;
      t_state = nullptr;
    });
    return k;
  }();
  return key;
}
}  // namespace

// Gives the calling thread a state, creating it on first use, sets its id and makes it findable by
// that id.
void AdoptThreadId(DWORD id) {
  if (t_state == nullptr) {
    t_state = new std::shared_ptr<ThreadState>(std::make_shared<ThreadState>());
    pthread_setspecific(StateKey(), t_state);
  }
  (*t_state)->id = id;
  Register(*t_state);
}

// Installs a state made elsewhere as the calling thread's own, replacing any state the thread had.
void AdoptThreadState(std::shared_ptr<ThreadState> state) {
  if (t_state == nullptr) {
    t_state = new std::shared_ptr<ThreadState>(std::move(state));
    pthread_setspecific(StateKey(), t_state);
  } else {
    *t_state = std::move(state);
  }
  Register(*t_state);
}

std::shared_ptr<ThreadState> FindThreadState(DWORD id) {
  std::lock_guard<std::mutex> guard(StatesLock());
  auto it = States().find(id);
  // Null when the id is unknown or its state has already been released.
  return it == States().end() ? nullptr : it->second.lock();
}

std::shared_ptr<ThreadState> CurrentThreadShared() {
  // A thread that never adopted an id gets a fresh one here on first use.
  if (t_state == nullptr) AdoptThreadId(AllocateThreadId());
  return *t_state;
}

void AddThreadExitHook(ThreadExitHook hook) {
  std::lock_guard<std::mutex> guard(HooksLock());
  Hooks().push_back(hook);
}

void RunThreadExitHooks(ThreadState& thread) {
  // The flag makes a second call do nothing, so the key's destructor and an earlier exit path can
  // both call it.
  if (thread.exit_hooks_ran) return;
  thread.exit_hooks_ran = true;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    thread.exited = true;  // nothing is queued to it from now on
    dropped.swap(thread.apcs);
  }
  // The queued routines are destroyed outside the dispatcher lock, so the destructors of what they
  // captured never run while it is held.
  dropped.clear();  // completion routines queued to a thread that ended never run
  std::vector<ThreadExitHook> hooks;
  {
    std::lock_guard<std::mutex> guard(HooksLock());
    // The hooks are copied and then run without HooksLock, so a hook may itself call
    // AddThreadExitHook without deadlock.
    hooks = Hooks();
  }
  for (ThreadExitHook hook : hooks) hook(thread);
  {
    std::lock_guard<std::mutex> guard(StatesLock());
    States().erase(thread.id);
  }
  OnThreadEnded(thread);
}

ThreadState& CurrentThread() {
  if (t_state == nullptr) AdoptThreadId(AllocateThreadId());
  return **t_state;
}

// ---- handle table ----------------------------------------------------------------------
namespace {
struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> entries;
  // Handle values start at 0x100 and step by 4 (0x100, 0x104, ...), so none is zero and none is
  // reused within the process.
  uintptr_t next = 0x100;
};
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}
}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t value = t.next;
  t.next += 4;
  // handle_count counts the table entries for the object; CloseHandle calls OnLastHandleClosed
  // when it falls to zero.
  object->handle_count++;
  t.entries.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.entries.end()) return nullptr;
  // Returns a shared reference, so the object outlives a CloseHandle on another thread while the
  // caller still uses it.
  return it->second;
}

DWORD WaitOnObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool wait_all,
                    DWORD milliseconds, WaitExtra* extra) {
  ThreadState& self = CurrentThread();
  const bool forever = milliseconds == INFINITE;
  // The deadline is fixed once, so wake-ups that find nothing ready do not extend the total wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);

  std::unique_lock<std::mutex> lock(DispatcherLock());
  bool registered = false;
  auto unregister = [&] {
    if (!registered) return;
    for (const auto& o : objects) {
      auto& w = o->waiters;
      w.erase(std::remove(w.begin(), w.end(), &self), w.end());
    }
    registered = false;
  };

  DWORD result = WAIT_TIMEOUT;
  self.blocked = true;
  for (;;) {
    self.woken = false;
    if (self.terminate_requested) {
      // Once: waits made while the stack unwinds (in destructors) are ordinary waits.
      self.terminate_requested = false;
      self.blocked = false;
      const DWORD code = self.terminate_code;
      // The thread leaves its waiter lists and releases the dispatcher lock before ExitThread, so
      // no object keeps a pointer to it and no other thread stays blocked on the lock.
      unregister();
      lock.unlock();
      ExitThread(code);
    }
    // With wait_all nothing is consumed until every object is signaled, and then all are; an empty
    // list falls to the other branch, where only extra or the timeout can end the wait.
    if (wait_all && !objects.empty()) {
      bool all = std::all_of(objects.begin(), objects.end(),
                             [](const auto& o) { return o->IsSignaled(); });
      if (all) {
        for (const auto& o : objects) o->OnWaitSatisfied();
        result = WAIT_OBJECT_0;
        break;
      }
    } else {
      bool found = false;
      // The lowest signaled index wins: with objects 0 and 2 both signaled, the result is
      // WAIT_OBJECT_0 and only object 0 is consumed.
      for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->IsSignaled()) {
          objects[i]->OnWaitSatisfied();
          result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (extra != nullptr && extra->Ready(&result)) break;
    // With a timeout of 0, the objects and extra are checked once and the call returns
    // WAIT_TIMEOUT without registering or sleeping.
    if (!forever && Clock::now() >= deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    // Registration waits until a first pass finds nothing, then stays until the loop ends, so
    // later passes only sleep and recheck.
    if (!registered) {
      for (const auto& o : objects) o->waiters.push_back(&self);
      registered = true;
    }
    Clock::time_point wake_at = forever ? Clock::time_point::max() : deadline;
    Clock::time_point extra_at;
    // An earlier deadline from extra only shortens the sleep; the loop then rechecks everything
    // instead of returning.
    if (extra != nullptr && extra->Deadline(&extra_at) && extra_at < wake_at) wake_at = extra_at;
    if (wake_at == Clock::time_point::max()) {
      self.wake.wait(lock, [&] { return self.woken; });
    } else {
      self.wake.wait_until(lock, wake_at, [&] { return self.woken; });
    }
  }
  unregister();
  self.blocked = false;
  return result;
}

}  // namespace win32::detail

namespace win32 {

DWORD GetLastError() { return detail::CurrentThread().last_error; }
void SetLastError(DWORD code) { detail::CurrentThread().last_error = code; }
DWORD GetCurrentThreadId() { return detail::CurrentThread().id; }

BOOL CloseHandle(HANDLE handle) {
  auto& t = detail::Table();
  std::shared_ptr<detail::KernelObject> object;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = std::move(it->second);
    t.entries.erase(it);
    // Only the closing of the last handle keeps the object here, and OnLastHandleClosed is then
    // called after the table lock is released.
    if (--object->handle_count > 0) object.reset();
  }
  if (object) object->OnLastHandleClosed();
  return TRUE;
}

}  // namespace win32
