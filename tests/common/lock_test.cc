#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

#include "common/lock.h"

using namespace win32;

namespace {

// Records the order of operations, to show the guard's contract on every path.
class RecordingLock : public CAutoLockTrait {
 public:
  void Lock() override { log += 'L'; }
  void Unlock() override { log += 'U'; }
  std::string log;
};

TEST(AutoLock, GuardLeavesTheRegionOnEveryPath) {
  RecordingLock lock;
  { CAutoLockWrap<RecordingLock> guard(&lock); }
  EXPECT_EQ(lock.log, "LU");
  try {
    CAutoLockWrap<RecordingLock> guard(&lock);
    throw std::runtime_error("x");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(lock.log, "LULU");
  auto early = [&](bool leave) {
    CAutoLockWrap<RecordingLock> guard(&lock);
    if (leave) return 1;
    return 2;
  };
  early(true);
  EXPECT_EQ(lock.log, "LULULU");
}

struct Shared {
  CCSWrap lock;
  long counter = 0;
};

DWORD WINAPI Work(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  for (int i = 0; i < 10000; ++i) {
    CAutoLockWrap<CCSWrap> guard(&s->lock);
    CAutoLockWrap<CCSWrap> again(&s->lock);  // re-entrant
    s->counter++;
  }
  return 0;
}

TEST(CCSWrap, SerialisesThreads) {
  Shared s;
  ASSERT_TRUE(s.lock.IsInitialized());
  HANDLE t[3];
  for (auto& h : t) h = CreateThread(nullptr, 0, Work, &s, 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, t, TRUE, 30000), WAIT_OBJECT_0);
  for (auto h : t) CloseHandle(h);
  EXPECT_EQ(s.counter, 30000);
}

// A CCSWrap that counts its destruction. Deleted through a CCSWrap pointer, its own destructor
// runs only when CCSWrap's is virtual (without it, ASan also reports the size mismatch).
class CountedCCSWrap : public CCSWrap {
 public:
  explicit CountedCCSWrap(int* destroyed) : m_pDestroyed(destroyed) {}
  ~CountedCCSWrap() { ++*m_pDestroyed; }

 private:
  int* m_pDestroyed;
  char m_padding[64] = {};
};

TEST(CCSWrap, DeletesThroughItsVirtualDestructor) {
  EXPECT_TRUE(std::has_virtual_destructor<CCSWrap>::value);
  int destroyed = 0;
  CCSWrap* lock = new CountedCCSWrap(&destroyed);
  ASSERT_TRUE(lock->IsInitialized());
  {
    CAutoLockWrap<CCSWrap> guard(lock);
  }
  delete lock;
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
