/*
 * Replaces the global operator new and delete with malloc and free wrappers that count every
 * allocation and can make one chosen allocation fail. FailAllocation arms a countdown. Each
 * allocation takes one step off it, and the one that finds 1 records that it was reached and
 * throws std::bad_alloc. The nothrow forms turn that throw into a null result.
 * StopFailingAllocations disarms the countdown and reports whether that allocation was hit.
 */
#include "tests/settings/failing_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_countdown{0};  // allocations up to the failing one; 0 when none is armed
std::atomic<bool> g_reached{false};
std::atomic<long> g_count{0};

void* Allocate(std::size_t size) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  long left = g_countdown.load();
  // The count only goes down while it is positive, so with nothing armed it stays at 0. Racing
  // threads each take a distinct value, so only one allocation sees 1.
  while (left > 0 && !g_countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) {
    g_reached = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, so a zero-size request asks for one byte instead of throwing.
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace testing_support {

void FailAllocation(long n) {
  g_reached = false;
  g_countdown = n;
}

bool StopFailingAllocations() {
  g_countdown = 0;
  return g_reached.exchange(false);
}

long AllocationCount() { return g_count.load(); }

}  // namespace testing_support

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
