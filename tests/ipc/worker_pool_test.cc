// The worker pool: order, concurrency, stop and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ipc/worker_pool.h"
#include "tests/support/log_capture.h"

using namespace win32;
using ipc::WorkerPool;

namespace {

// Items are small integers stored as pointers and never dereferenced.
void* Item(uintptr_t n) { return reinterpret_cast<void*>(n); }
uintptr_t Number(void* item) { return reinterpret_cast<uintptr_t>(item); }

// Items seen by a job or a discard function; `done` is set once `expected` items are in.
class Seen {
 public:
  // Add records each item under the mutex and sets the manual-reset event when the count reaches
  // `expected`. With the default 0 it never sets it, since the count is already 1 after the first
  // Add. WaitDone waits up to 10 seconds.
  explicit Seen(size_t expected = 0) : expected_(expected), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Seen() { CloseHandle(done_); }
  void Add(void* item) {
    std::lock_guard<std::mutex> guard(lock_);
    items_.push_back(Number(item));
    if (items_.size() == expected_) SetEvent(done_);
  }
  bool WaitDone() { return WaitForSingleObject(done_, 10000) == WAIT_OBJECT_0; }
  std::vector<uintptr_t> Items() {
    std::lock_guard<std::mutex> guard(lock_);
    return items_;
  }

 private:
  std::mutex lock_;
  std::vector<uintptr_t> items_;
  size_t expected_;
  HANDLE done_;
};

// A manual-reset event owned by a test.
struct Event {
  Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle); }
  HANDLE handle;
};

TEST(WorkerPool, RefusesBadStartsAndPushesBeforeStart) {
  WorkerPool pool;
  // A push before Start is refused with -1.
  EXPECT_EQ(pool.Push(Item(1)), -1);
  // Start refuses an empty job or zero workers, and a second Start on a running pool.
  EXPECT_FALSE(pool.Start(WorkerPool::Job(), 2));
  EXPECT_FALSE(pool.Start([](void*) {}, 0));
  ASSERT_TRUE(pool.Start([](void*) {}, 1));
  EXPECT_FALSE(pool.Start([](void*) {}, 1));
}

// With one worker, all 500 items arrive exactly in push order.
TEST(WorkerPool, OneWorkerTakesItemsOneAtATimeInPushOrder) {
  Seen seen(500);
  WorkerPool pool;
  ASSERT_TRUE(pool.Start([&](void* item) { seen.Add(item); }, 1));
  for (uintptr_t i = 1; i <= 500; ++i) ASSERT_EQ(pool.Push(Item(i)), 0);
  ASSERT_TRUE(seen.WaitDone());
  std::vector<uintptr_t> expected(500);
  for (uintptr_t i = 0; i < 500; ++i) expected[i] = i + 1;
  EXPECT_EQ(seen.Items(), expected);
  pool.Shutdown();
}

// Eight threads push the distinct numbers 1 to 2000 into five workers. Sorted, the items must be
// each number exactly once. Shutdown must log nothing.
TEST(WorkerPool, ItemsPushedFromManyThreadsRunExactlyOnce) {
  constexpr uintptr_t kThreads = 8, kPerThread = 250;
  Seen seen(kThreads * kPerThread);
  WorkerPool pool;
  ASSERT_TRUE(pool.Start([&](void* item) { seen.Add(item); }, 5));
  std::vector<std::thread> pushers;
  for (uintptr_t t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&pool, t] {
      for (uintptr_t i = 0; i < kPerThread; ++i) EXPECT_EQ(pool.Push(Item(1 + t * kPerThread + i)), 0);
    });
  }
  for (auto& p : pushers) p.join();
  ASSERT_TRUE(seen.WaitDone());
  std::vector<uintptr_t> items = seen.Items();
  std::sort(items.begin(), items.end());
  for (uintptr_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], i + 1);
  testing_support::LogCapture log;
  pool.Shutdown();
  EXPECT_EQ(log.Size(), 0u);  // every worker ended in time
}

TEST(WorkerPool, StopRefusesPushesAndActsOnce) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Start([](void*) {}, 3));
  pool.Stop();
  // One signal, even with three workers waiting.
  EXPECT_EQ(pool.WakeSignals(), 1);  // the stop releases the idle workers
  pool.Stop();
  EXPECT_EQ(pool.WakeSignals(), 1);  // the second call does nothing
  // Pushes after Stop and after Shutdown are refused with -1.
  EXPECT_EQ(pool.Push(Item(1)), -1);
  testing_support::LogCapture log;
  pool.Shutdown();
  EXPECT_EQ(log.Size(), 0u);
  EXPECT_EQ(pool.Push(Item(2)), -1);
}

// Only a push into an empty queue can find workers asleep, so only it touches the event.
TEST(WorkerPool, OnlyAPushIntoAnEmptyQueueSignalsTheWorkers) {
  Event started, gate;
  WorkerPool pool;
  ASSERT_TRUE(pool.Start(
      [&](void*) {
        SetEvent(started.handle);
        WaitForSingleObject(gate.handle, INFINITE);
      },
      1));
  ASSERT_EQ(pool.Push(Item(1)), 0);
  // The first push went into an empty queue and counts one signal.
  EXPECT_EQ(pool.WakeSignals(), 1);
  ASSERT_EQ(WaitForSingleObject(started.handle, 10000), WAIT_OBJECT_0);  // the queue is empty again
  ASSERT_EQ(pool.Push(Item(2)), 0);  // into an empty queue
  EXPECT_EQ(pool.WakeSignals(), 2);
  ASSERT_EQ(pool.Push(Item(3)), 0);  // into a queue that holds item 2
  ASSERT_EQ(pool.Push(Item(4)), 0);
  EXPECT_EQ(pool.WakeSignals(), 2);
  SetEvent(gate.handle);
  pool.Shutdown();
}

// One worker is held inside item 1 while items 2 and 3 wait in the queue. After Stop and releasing
// the gate, Shutdown gives items 2 and 3, in order, to the discard function when one is given;
// without one they are neither run nor discarded.
TEST(WorkerPool, ShutdownLeavesQueuedItemsToTheDiscardFunctionOrInTheQueue) {
  for (const bool withDiscard : {true, false}) {
    Event started, gate;
    Seen ran, discarded;
    WorkerPool pool;
    auto job = [&](void* item) {
      ran.Add(item);
      SetEvent(started.handle);
      WaitForSingleObject(gate.handle, INFINITE);
    };
    WorkerPool::Job discard;
    if (withDiscard) discard = [&](void* item) { discarded.Add(item); };
    ASSERT_TRUE(pool.Start(job, 1, discard));
    ASSERT_EQ(pool.Push(Item(1)), 0);
    ASSERT_EQ(WaitForSingleObject(started.handle, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(pool.Push(Item(2)), 0);
    ASSERT_EQ(pool.Push(Item(3)), 0);
    pool.Stop();  // the busy worker ends after its job without taking more
    SetEvent(gate.handle);
    pool.Shutdown();
    EXPECT_EQ(ran.Items(), std::vector<uintptr_t>{1}) << withDiscard;
    EXPECT_EQ(discarded.Items(), withDiscard ? (std::vector<uintptr_t>{2, 3}) : std::vector<uintptr_t>{})
        << withDiscard;
  }
}

TEST(WorkerPool, AWorkerStuckPastTheShutdownWaitIsEndedOrGivenUp) {
  // s_dwShutdownWaitMs is static, so it is saved here and restored at the end. At 50 ms Shutdown
  // soon gives up on the blocked worker.
  const DWORD savedWait = WorkerPool::s_dwShutdownWaitMs;
  WorkerPool::s_dwShutdownWaitMs = 50;
  Event started, gate;
  DWORD workerId = 0;
  Seen discarded;
  auto pool = std::make_unique<WorkerPool>();
  ASSERT_TRUE(pool->Start(
      [&](void*) {
        workerId = GetCurrentThreadId();
        SetEvent(started.handle);
        WaitForSingleObject(gate.handle, INFINITE);  // stuck until the test lets go
      },
      1, [&](void* item) { discarded.Add(item); }));
  ASSERT_EQ(pool->Push(Item(1)), 0);
  ASSERT_EQ(WaitForSingleObject(started.handle, 10000), WAIT_OBJECT_0);
  // The thread handle is opened now so the test can wait for the worker to end after the pool is
  // gone.
  HANDLE worker = OpenThread(SYNCHRONIZE, FALSE, workerId);
  ASSERT_NE(worker, nullptr);
  ASSERT_EQ(pool->Push(Item(2)), 0);
  {
    testing_support::LogCapture log;
    pool->Shutdown();
    const auto lines = log.Lines();
    // Giving up on the worker logs exactly one line, at level 8, from WorkerPool::Shutdown. Queued
    // item 2 still reaches the discard function.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 8);
    EXPECT_EQ(lines[0].function, "WorkerPool::Shutdown");
  }
  EXPECT_EQ(discarded.Items(), std::vector<uintptr_t>{2});
  pool.reset();  // the worker, if it still runs, must not need the pool any more
  SetEvent(gate.handle);
  EXPECT_EQ(WaitForSingleObject(worker, 10000), WAIT_OBJECT_0);
  CloseHandle(worker);
  WorkerPool::s_dwShutdownWaitMs = savedWait;
}

// The job shuts down and deletes its own pool from the worker thread. That thread must then end by
// itself, and exactly one log line is expected.
TEST(WorkerPool, AJobMayShutTheLastOfItsPoolDown) {
  Event done;
  HANDLE self = nullptr;
  Seen discarded;
  auto* pool = new WorkerPool;
  ASSERT_TRUE(pool->Start(
      [&](void* item) {
        if (Number(item) != 1) return;
        self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
        pool->Shutdown();  // does not wait for, or end, the thread it runs on
        delete pool;
        SetEvent(done.handle);
      },
      1, [&](void* item) { discarded.Add(item); }));
  testing_support::LogCapture log;
  ASSERT_EQ(pool->Push(Item(1)), 0);
  ASSERT_EQ(WaitForSingleObject(done.handle, 10000), WAIT_OBJECT_0);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(WaitForSingleObject(self, 10000), WAIT_OBJECT_0);  // the worker ends by itself
  CloseHandle(self);
  EXPECT_EQ(log.Size(), 1u);
}

// Item 1's job throws. The worker must survive to run item 2, and exactly one level-8 line is
// logged with the exception's message appended.
TEST(WorkerPool, AJobThatThrowsDoesNotEndItsWorker) {
  Seen seen(1);
  WorkerPool pool;
  testing_support::LogCapture log;
  ASSERT_TRUE(pool.Start(
      [&](void* item) {
        if (Number(item) == 1) throw std::runtime_error("bad item");
        seen.Add(item);
      },
      1));
  ASSERT_EQ(pool.Push(Item(1)), 0);
  ASSERT_EQ(pool.Push(Item(2)), 0);
  ASSERT_TRUE(seen.WaitDone());
  EXPECT_EQ(log.Count(8, "[WorkerPool] 任务抛出异常: bad item"), 1u);
  pool.Shutdown();
}

}  // namespace
