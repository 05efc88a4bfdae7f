// The process heap and the read probe.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/kernel.h"

namespace win32 {
namespace {
int g_process_heap_tag;  // the process heap's handle points here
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
  // Ask the kernel to copy the range from our own address space: it reports EFAULT for any
  // unmapped or unreadable page instead of faulting. Done a page at a time into a scratch
  // buffer so that large ranges need no large buffer.
  const long page = sysconf(_SC_PAGESIZE);
  char scratch[256];
  uintptr_t at = begin;
  const uintptr_t end = begin + size;
  while (at < end) {
    // one byte per page is enough to learn whether the page can be read
    iovec local{scratch, 1};
    iovec remote{reinterpret_cast<void*>(at), 1};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) return TRUE;
    const uintptr_t next_page = (at / page + 1) * page;
    at = next_page;
  }
  // the last byte of the range
  iovec local{scratch, 1};
  iovec remote{reinterpret_cast<void*>(end - 1), 1};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) return TRUE;
  return FALSE;
}

}  // namespace win32
