// Reference counting shared between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "ipc/reference_counter.h"

namespace {

// Counts destructor runs in a shared atomic, so a test can see when, and how many times, the
// object was destroyed.
struct Counted : ipc::reference_counter {
  explicit Counted(std::atomic<int>* d) : destroyed(d) {}
  ~Counted() override { destroyed->fetch_add(1); }
  std::atomic<int>* destroyed;
};

// The count starts at zero, not one, so a new object belongs to no one until its first add_ref.
// After two adds and one release the count is 1. The last release deletes the object through the
// base pointer.
TEST(ReferenceCounter, StartsAtZeroAndDestroysAtTheLastRelease) {
  std::atomic<int> destroyed{0};
  auto* object = new Counted(&destroyed);
  EXPECT_EQ(object->use_count(), 0);
  ipc::intrusive_ptr_add_ref(object);
  ipc::intrusive_ptr_add_ref(object);
  ipc::intrusive_ptr_release(object);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(object->use_count(), 1);
  ipc::intrusive_ptr_release(object);  // through the base: the virtual destructor runs
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReferenceCounter, HoldersOnManyThreadsDestroyItExactlyOnce) {
  std::atomic<int> destroyed{0};
  for (int round = 0; round < 20; ++round) {
    // Each of the 8 threads captures its own copy of this holder, so use_count is 9 until the test
    // drops its own.
    ipc::intrusive_ptr<Counted> shared(new Counted(&destroyed));
    std::vector<std::thread> threads;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (int t = 0; t < 8; ++t) {
      // Each thread gets its own holder and keeps copying it; the last one out destroys it.
      threads.emplace_back([holder = shared, start]() mutable {
        start.wait();
        for (int i = 0; i < 2000; ++i) {
          ipc::intrusive_ptr<Counted> copy(holder);
          ipc::intrusive_ptr<Counted> moved(std::move(copy));
        }
        holder.reset();
      });
    }
    EXPECT_EQ(shared->use_count(), 9);
    shared.reset();
    // The shared future releases all threads at once, so their copies, moves and resets overlap.
    // One destruction per round shows that the count reaches zero exactly once.
    go.set_value();
    for (auto& t : threads) t.join();
    EXPECT_EQ(destroyed.load(), round + 1);
  }
}

TEST(ReferenceCounter, AdoptingAndDetachingMoveOneReference) {
  std::atomic<int> destroyed{0};
  auto* object = new Counted(&destroyed);
  ipc::intrusive_ptr_add_ref(object);
  // false adopts the reference added above instead of adding another. detach hands that reference
  // back without releasing it, leaving the count at 1 and the pointer empty; the single manual
  // release then destroys the object.
  ipc::intrusive_ptr<Counted> adopted(object, false);
  EXPECT_EQ(object->use_count(), 1);
  Counted* raw = adopted.detach();
  EXPECT_EQ(raw->use_count(), 1);
  EXPECT_FALSE(adopted);
  ipc::intrusive_ptr_release(raw);
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
