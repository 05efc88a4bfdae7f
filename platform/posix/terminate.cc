// Forced thread termination, as far as posix allows it: not at all for a running thread.
//
// pthread_cancel would unwind (or not) at arbitrary points, with locks held and C++ objects half
// built, which is worse than leaving the thread alone. So a running thread is reported as not
// ended and the caller decides what to give up; its handle stays truthful (it is signalled when
// the thread really ends).
#include "platform/posix/kernel.h"

namespace win32 {

BOOL TerminateThread(HANDLE thread, DWORD) {
  DWORD code = 0;
  if (!GetExitCodeThread(thread, &code)) return FALSE;  // last error already set
  // STILL_ACTIVE is also a possible exit code; the wait tells the two apart.
  if (code != STILL_ACTIVE || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) return TRUE;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

}  // namespace win32
