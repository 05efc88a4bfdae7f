// TerminateThread. A posix thread cannot be killed safely (its locks, its heap blocks, the C++
// objects on its stack would be left half-way), so a terminated thread ends at its next wait
// through this layer -- a Wait... function, Sleep/SleepEx, a message retrieval or wait, a
// SendMessage -- as if it had called ExitThread there: its stack unwinds, its handle is
// signalled with the given exit code. See docs/platform-threads-and-pipes.md.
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
  if (!state->exited && !state->terminate_requested) {
    state->terminate_requested = true;
    state->terminate_code = exit_code;
    detail::WakeThread(state.get());  // a thread blocked in a wait ends now
  }
  return TRUE;
}

}  // namespace win32
