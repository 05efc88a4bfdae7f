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

void WakeThread(ThreadState* thread) {
  thread->woken = true;
  thread->wake.notify_one();
}

void WakeWaiters(KernelObject* object) {
  for (ThreadState* t : object->waiters) WakeThread(t);
}

namespace {
std::atomic<DWORD> g_next_thread_id{4};
}

DWORD AllocateThreadId() { return g_next_thread_id.fetch_add(4); }

namespace {
// The calling thread's state. The thread-local slot holds a plain pointer (it has no
// destructor of its own), so the state stays usable while the thread's other thread-local
// objects and, for the main thread, the process's static objects are destroyed. A thread that
// ends releases its state through the key's destructor, which runs after those; the main
// thread's state lives until the process is gone.
thread_local std::shared_ptr<ThreadState>* t_state = nullptr;

pthread_key_t StateKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* holder) {
      delete static_cast<std::shared_ptr<ThreadState>*>(holder);
      t_state = nullptr;
    });
    return k;
  }();
  return key;
}
}  // namespace

void AdoptThreadId(DWORD id) {
  if (t_state == nullptr) {
    t_state = new std::shared_ptr<ThreadState>(std::make_shared<ThreadState>());
    pthread_setspecific(StateKey(), t_state);
  }
  (*t_state)->id = id;
}

std::shared_ptr<ThreadState> CurrentThreadShared() {
  if (t_state == nullptr) AdoptThreadId(AllocateThreadId());
  return *t_state;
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
  object->handle_count++;
  t.entries.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.entries.end()) return nullptr;
  return it->second;
}

DWORD WaitOnObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool wait_all,
                    DWORD milliseconds, WaitExtra* extra) {
  ThreadState& self = CurrentThread();
  const bool forever = milliseconds == INFINITE;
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
  for (;;) {
    self.woken = false;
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
    if (!forever && Clock::now() >= deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    if (!registered) {
      for (const auto& o : objects) o->waiters.push_back(&self);
      registered = true;
    }
    if (forever) {
      self.wake.wait(lock, [&] { return self.woken; });
    } else {
      self.wake.wait_until(lock, deadline, [&] { return self.woken; });
    }
  }
  unregister();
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
    if (--object->handle_count > 0) object.reset();
  }
  if (object) object->OnLastHandleClosed();
  return TRUE;
}

}  // namespace win32
