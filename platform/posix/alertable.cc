// Alertable waits, SleepEx and QueueUserAPC.
#include "platform/posix/alertable.h"

namespace win32 {
namespace detail {

// The caller must hold DispatcherLock. A thread marked exited gets nothing queued; otherwise the
// routine is appended and the thread is woken, so that a wait already in progress checks its
// conditions again.
bool QueueApcLocked(ThreadState& thread, std::function<void()> routine) {
  if (thread.exited) return false;
  thread.apcs.push_back(std::move(routine));
  WakeThread(&thread);
  return true;
}

bool QueueApc(ThreadState& thread, std::function<void()> routine) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return QueueApcLocked(thread, std::move(routine));
}

// Pops one routine at a time under the lock and runs it after releasing the lock. Routines queued
// while the loop runs are drained in the same call. Returns true if at least one routine ran.
bool RunQueuedApcs() {
  ThreadState& self = CurrentThread();
  bool ran = false;
  for (;;) {
    std::function<void()> routine;
    {
      std::lock_guard<std::mutex> guard(DispatcherLock());
      if (self.apcs.empty()) break;
      routine = std::move(self.apcs.front());
      self.apcs.pop_front();
    }
    routine();  // without any lock: the routine may wait, post, issue more I/O
    ran = true;
  }
  return ran;
}

namespace {
// In an alertable wait, a non-empty APC queue ends the wait with WAIT_IO_COMPLETION before the
// chained extra condition is asked. The deadline comes only from that chained extra.
class ApcExtra : public WaitExtra {
 public:
  ApcExtra(ThreadState& self, WaitExtra* more, bool alertable)
      : self_(self), more_(more), alertable_(alertable) {}
  bool Ready(DWORD* result) override {
    if (alertable_ && !self_.apcs.empty()) {
      *result = WAIT_IO_COMPLETION;
      return true;
    }
    return more_ != nullptr && more_->Ready(result);
  }
  bool Deadline(Clock::time_point* when) override {
    return more_ != nullptr && more_->Deadline(when);
  }

 private:
  ThreadState& self_;
  WaitExtra* more_;
  bool alertable_;
};
}  // namespace

DWORD AlertableWait(const std::vector<std::shared_ptr<KernelObject>>& objects, bool wait_all,
                    DWORD milliseconds, WaitExtra* more, bool alertable) {
  // APCs already queued are delivered before the wait looks at anything else.
  if (alertable && RunQueuedApcs()) return WAIT_IO_COMPLETION;
  ApcExtra extra(CurrentThread(), more, alertable);
  const DWORD result = WaitOnObjects(objects, wait_all, milliseconds, &extra);
  // APCs that ended the wait run before the result is returned.
  if (result == WAIT_IO_COMPLETION) RunQueuedApcs();
  return result;
}

// On an unknown handle it stops with ERROR_INVALID_HANDLE, leaving objects partly filled.
bool WaitObjectsOf(DWORD count, const HANDLE* handles, DWORD limit,
                   std::vector<std::shared_ptr<KernelObject>>* objects) {
  if (count > limit || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  objects->reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = LookupHandle(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    objects->push_back(std::move(object));
  }
  return true;
}

}  // namespace detail

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable) {
  std::vector<std::shared_ptr<detail::KernelObject>> objects;
  // A zero count is refused here, although WaitObjectsOf would accept it.
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (!detail::WaitObjectsOf(count, handles, MAXIMUM_WAIT_OBJECTS, &objects)) return WAIT_FAILED;
  return detail::AlertableWait(objects, wait_all != FALSE, milliseconds, nullptr,
                               alertable != FALSE);
}

// A wait on a one-element array with wait_all false, so a signalled handle yields WAIT_OBJECT_0.
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, alertable);
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  if (!alertable) {
    Sleep(milliseconds);
    return 0;
  }
  // A wait on no objects returns only through APCs or the timeout. For example, SleepEx(100, TRUE)
  // with one APC already queued runs it and returns WAIT_IO_COMPLETION at once; with none queued
  // it returns 0 after 100 ms.
  const DWORD result = detail::AlertableWait({}, false, milliseconds, nullptr, true);
  return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

// The handle is checked before the routine, so a bad handle with a null routine reports
// ERROR_INVALID_HANDLE.
DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR parameter) {
  auto state = detail::ThreadStateOfHandle(thread);
  if (!state) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (routine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Windows queues to an ended thread without complaint; the routine simply never runs.
  detail::QueueApc(*state, [routine, parameter] { routine(parameter); });
  // Returns 1 even when QueueApc refused an exited thread.
  return 1;
}

}  // namespace win32
