// Alertable waits and user-mode APCs (the completion routines of overlapped I/O among them).
//
// An APC is queued to one thread and runs only on that thread, inside one of its alertable
// waits (SleepEx, WaitFor...Ex, MsgWaitForMultipleObjectsEx with MWMO_ALERTABLE), which then
// return WAIT_IO_COMPLETION. APCs queued to a thread that has ended are dropped.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/posix/kernel.h"

namespace win32::detail {

// Queue `routine` to `thread` and wake it. Returns false when the thread has ended.
bool QueueApc(ThreadState& thread, std::function<void()> routine);
// The same with the dispatcher lock already held.
bool QueueApcLocked(ThreadState& thread, std::function<void()> routine);

// Runs every APC queued to the calling thread (including those queued meanwhile), in order.
// Returns true if at least one ran.
bool RunQueuedApcs();

// WaitOnObjects for the Ex waits: when `alertable`, APCs queued before or during the wait end
// it and run before it returns WAIT_IO_COMPLETION. `more` may add conditions (messages).
DWORD AlertableWait(const std::vector<std::shared_ptr<KernelObject>>& objects, bool wait_all,
                    DWORD milliseconds, WaitExtra* more, bool alertable);

// Looks up `count` wait handles; on failure sets the Win32 error and returns false.
bool WaitObjectsOf(DWORD count, const HANDLE* handles, DWORD limit,
                   std::vector<std::shared_ptr<KernelObject>>* objects);

}  // namespace win32::detail
