// The process heap and the read probe.
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/kernel.h"

namespace win32 {
namespace {
int g_process_heap_tag;  // the process heap's handle points here

// This process's id for the read probe, which runs on hot paths: asked once, and again in a
// child made by fork.
pid_t OwnPid() {
  static pid_t pid = [] {
    pthread_atfork(nullptr, nullptr, [] { pid = getpid(); });
    return getpid();
  }();
  return pid;
}
}

HANDLE GetProcessHeap() { return &g_process_heap_tag; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != &g_process_heap_tag) return nullptr;
  const SIZE_T n = bytes == 0 ? 1 : bytes;
  void* memory = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, n) : std::malloc(n);
  return memory;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID memory) {
  if (heap != &g_process_heap_tag) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(memory);
  return TRUE;
}

BOOL IsBadReadPtr(const void* address, UINT_PTR size) {
  if (size == 0) return FALSE;
  if (address == nullptr) return TRUE;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  if (begin + size < begin) return TRUE;  // wraps around the address space
  // Ask the kernel to copy one byte of every page of the range from our own address space: it
  // stops at the first unmapped or unreadable page instead of faulting, and reports how much it
  // copied. The pages go in batches, so that a range of a few pages costs one system call.
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  constexpr int kBatch = 64;
  char scratch[kBatch];
  iovec local{scratch, kBatch};
  iovec remote[kBatch];
  const uintptr_t last = begin + size - 1;
  uintptr_t at = begin;
  for (;;) {
    int count = 0;
    while (count < kBatch && at <= last) {
      remote[count++] = iovec{reinterpret_cast<void*>(at), 1};
      const uintptr_t next_page = (at / page + 1) * page;
      if (next_page == 0 || next_page > last) {
        at = last + 1;  // the page of the last byte has been taken
        break;
      }
      at = next_page;
    }
    local.iov_len = static_cast<size_t>(count);
    if (process_vm_readv(OwnPid(), &local, 1, remote, static_cast<unsigned long>(count), 0) != count) return TRUE;
    if (at > last || at == 0) return FALSE;
  }
}

}  // namespace win32
