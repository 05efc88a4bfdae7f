// _beginthread: a thread of the C runtime, whose handle closes itself when the thread ends.
#include <cerrno>

#include "platform/posix/kernel.h"

namespace win32 {
namespace {

struct BeginArgs {
  void(__cdecl* start)(void*);
  void* argument;
  HANDLE handle;
};

DWORD WINAPI BeginThreadMain(LPVOID p) {
  const BeginArgs args = *static_cast<BeginArgs*>(p);
  delete static_cast<BeginArgs*>(p);
  args.start(args.argument);
  CloseHandle(args.handle);
  return 0;
}

}  // namespace

uintptr_t _beginthread(void(__cdecl* start)(void*), unsigned stack_size, void* argument) {
  if (start == nullptr) {
    errno = EINVAL;
    return static_cast<uintptr_t>(-1);
  }
  auto* args = new BeginArgs{start, argument, nullptr};
  // Suspended until it knows its own handle, which it closes at its end.
  HANDLE thread = CreateThread(nullptr, stack_size, BeginThreadMain, args, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) {
    delete args;
    errno = EAGAIN;
    return static_cast<uintptr_t>(-1);
  }
  args->handle = thread;
  ResumeThread(thread);
  return reinterpret_cast<uintptr_t>(thread);
}

}  // namespace win32
