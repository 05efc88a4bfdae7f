// TerminateThread, as far as posix allows it.
//
// A posix thread cannot be killed safely: its locks, its heap blocks, the C++ objects on its
// stack would be left half-way (pthread_cancel would unwind at arbitrary points). What can be
// done safely is ending a thread that sits in a wait of this layer (a Wait... function,
// Sleep/SleepEx, a message retrieval or wait, a cross-thread SendMessage) or that was never
// resumed: it is woken and leaves that wait as if it had called ExitThread there -- its stack
// unwinds, its handle is signalled with the given exit code. A thread that is running (or
// blocked outside this layer) is not touched: the call fails with ERROR_NOT_SUPPORTED and the
// caller decides what to give up. See docs/platform-threads-and-pipes.md.
#include "platform/posix/kernel.h"

namespace win32 {

BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
  auto state = detail::ThreadStateOfHandle(thread);
  if (!state) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (state.get() == &detail::CurrentThread()) ExitThread(exit_code);
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  if (state->exited || state->terminate_requested) return TRUE;  // ended, or ending
  if (!state->blocked) {
    SetLastError(ERROR_NOT_SUPPORTED);  // running: it cannot be stopped where it is
    return FALSE;
  }
  state->terminate_requested = true;
  state->terminate_code = exit_code;
  detail::WakeThread(state.get());  // it leaves its wait now
  return TRUE;
}

}  // namespace win32
