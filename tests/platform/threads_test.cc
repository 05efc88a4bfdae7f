// Threads, events, waits, critical sections, interlocked operations and the tick counter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/win32.h"

using namespace win32;

namespace {

// The exit code is the pointer-sized parameter narrowed to 32 bits, so passing 1234 as a pointer
// must come back as exit code 1234.
DWORD WINAPI ReturnParameter(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

// Blocks with no timeout on the handle it is given (an event in the test), so the thread stays
// alive until the test sets it; code 7 shows it then returned normally.
DWORD WINAPI WaitThenReturn(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 7;
}

// The body never reaches a return, so exit code 42 can only come from ExitThread.
DWORD WINAPI CallExitThread(LPVOID) {
  ExitThread(42);
}

// The creator reads this value only after waiting for the thread to end, which orders the write
// before the read.
DWORD WINAPI ReportOwnId(LPVOID p) {
  *static_cast<DWORD*>(p) = GetCurrentThreadId();
  return 0;
}

// Each case is one way a thread ends, by returning a value or by calling ExitThread, and both must
// signal the handle and leave the exit code readable.
TEST(Threads, HandleSignalsAtExitAndCarriesTheExitCode) {
  struct Case { LPTHREAD_START_ROUTINE start; LPVOID parameter; DWORD expected; };
  const Case cases[] = {
      {ReturnParameter, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(1234)), 1234},
      {CallExitThread, nullptr, 42},
  };
  for (const Case& c : cases) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, c.start, c.parameter, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // The 5000 ms bound turns a thread that never ends into a failure instead of a stalled run.
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, c.expected);
    EXPECT_TRUE(CloseHandle(thread));
  }
}

TEST(Threads, RunningThreadIsStillActiveAndCanBeOpenedById) {
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn, gate, 0, &id);
  ASSERT_NE(thread, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  // While the thread blocks on the gate, GetExitCodeThread reports STILL_ACTIVE rather than an
  // exit code, and a 50 ms wait on it times out.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);

  // Opened by id before the gate is set, so the thread is surely still running; this second handle
  // must then be signalled and carry code 7 like the first.
  HANDLE opened = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id);
  ASSERT_NE(opened, nullptr);
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(opened, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(opened, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(opened);
  CloseHandle(thread);
  CloseHandle(gate);
}

TEST(Threads, IdsAreDistinctAndMatchTheCreator) {
  DWORD reported = 0, created = 0;
  HANDLE thread = CreateThread(nullptr, 0, ReportOwnId, &reported, 0, &created);
  ASSERT_NE(thread, nullptr);
  // Waiting for the thread before reading `reported` is what makes the other thread's write
  // visible here.
  WaitForSingleObject(thread, 5000);
  CloseHandle(thread);
  EXPECT_EQ(reported, created);
  EXPECT_NE(reported, GetCurrentThreadId());
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

TEST(Threads, SuspendedThreadRunsAfterResume) {
  DWORD reported = 0, created = 0;
  HANDLE thread = CreateThread(nullptr, 0, ReportOwnId, &reported, CREATE_SUSPENDED, &created);
  ASSERT_NE(thread, nullptr);
  // CREATE_SUSPENDED: ReportOwnId has not run, so the handle times out and `reported` is still 0.
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  EXPECT_EQ(reported, 0u);
  // ResumeThread returns the suspend count before the call, 1 for a thread created suspended;
  // after it the thread runs.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(reported, created);
  CloseHandle(thread);
}

TEST(Handles, InvalidHandlesFailWithTheWin32Error) {
  // No handle is expected to have this value; SetLastError(0) first keeps the first check from
  // passing on a leftover error.
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(bogus));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(bogus));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(bogus, &code));
  // An unknown thread id fails with ERROR_INVALID_PARAMETER rather than ERROR_INVALID_HANDLE, and
  // gives null rather than INVALID_HANDLE_VALUE.
  EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, 0xFFFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Events, ManualAndAutoResetSemantics) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Created signalled so that its first zero-timeout wait succeeds and takes the signal.
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);

  // A zero timeout polls: WAIT_TIMEOUT means unsignalled, without blocking.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);  // initially set
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);   // consumed by the wait
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST(Waits, AnyReturnsTheLowestSignalledIndexAndAllNeedsEvery) {
  HANDLE e[3];
  for (auto& h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(e[2]);
  SetEvent(e[1]);
  // With e[1] and e[2] both set, wait-any reports the lowest index, WAIT_OBJECT_0 + 1; setting
  // e[2] first shows that setting order does not matter.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Wait-all needs every handle, so unset e[0] gives WAIT_TIMEOUT; manual-reset events stay set
  // after the any-wait, so setting e[0] then lets wait-all return WAIT_OBJECT_0.
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(e[0]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
  SetLastError(0);
  // A handle count of zero is rejected with WAIT_FAILED and ERROR_INVALID_PARAMETER.
  EXPECT_EQ(WaitForMultipleObjects(0, e, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (auto h : e) CloseHandle(h);
}

TEST(Waits, TimeOutTakesAboutTheGivenTime) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const DWORD before = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(never, 200), WAIT_TIMEOUT);
  const DWORD elapsed = GetTickCount() - before;  // unsigned arithmetic survives a wrap
  // The tick counter advances in steps of up to ~16 ms on Windows: allow two steps.
  EXPECT_GE(elapsed, 200u - 32u);
  // The upper bound catches a wait that ignores its timeout while leaving room for a slow machine.
  EXPECT_LT(elapsed, 5000u);
  CloseHandle(never);
}

struct Handoff {
  HANDLE event;
  // Atomic because both waiter threads increment it while the test reads it.
  std::atomic<int> woken{0};
};

DWORD WINAPI WaitOnAutoEvent(LPVOID p) {
  auto* h = static_cast<Handoff*>(p);
  // Only a successful wait counts; a timeout leaves `woken` unchanged.
  if (WaitForSingleObject(h->event, 5000) == WAIT_OBJECT_0) h->woken++;
  return 0;
}

TEST(Events, AutoResetReleasesExactlyOneWaiterPerSet) {
  Handoff h;
  h.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE threads[2];
  for (auto& t : threads) t = CreateThread(nullptr, 0, WaitOnAutoEvent, &h, 0, nullptr);
  SetEvent(h.event);
  SetEvent(h.event);  // may coalesce if nobody woke yet; set again until both are through
  // Up to 100 rounds of 20 ms: a round ends early once both threads are done, or else sets the
  // event again for a waiter that missed a coalesced set.
  for (int i = 0; i < 100 && h.woken.load() < 2; ++i) {
    if (WaitForMultipleObjects(2, threads, TRUE, 20) == WAIT_OBJECT_0) break;
    SetEvent(h.event);
  }
  EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 5000), WAIT_OBJECT_0);
  // Each waiter waits once, so 2 means neither timed out.
  EXPECT_EQ(h.woken.load(), 2);
  for (auto t : threads) CloseHandle(t);
  CloseHandle(h.event);
}

struct Counter {
  CRITICAL_SECTION cs;
  // Updated only inside cs, while atomic_value is updated only by InterlockedIncrement; both must
  // reach the same total.
  long value = 0;  // guarded by cs
  LONG volatile atomic_value = 0;
};

DWORD WINAPI CountUp(LPVOID p) {
  auto* c = static_cast<Counter*>(p);
  // 20000 per thread times 4 threads gives the 80000 expected in both counters.
  for (int i = 0; i < 20000; ++i) {
    EnterCriticalSection(&c->cs);
    EnterCriticalSection(&c->cs);  // re-entrant
    c->value++;
    // Two leaves match the two enters; only after the second is the section free for other
    // threads.
    LeaveCriticalSection(&c->cs);
    LeaveCriticalSection(&c->cs);
    InterlockedIncrement(&c->atomic_value);
  }
  return 0;
}

TEST(CriticalSections, ReentrantAndExclusiveAcrossThreads) {
  Counter c;
  // Must be initialized before the threads start and deleted only after all of them have ended.
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&c.cs, 4000));
  HANDLE threads[4];
  for (auto& t : threads) t = CreateThread(nullptr, 0, CountUp, &c, 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 30000), WAIT_OBJECT_0);
  for (auto t : threads) CloseHandle(t);
  EXPECT_EQ(c.value, 80000);
  EXPECT_EQ(c.atomic_value, 80000);
  DeleteCriticalSection(&c.cs);
}

DWORD WINAPI TryEnterFromOtherThread(LPVOID p) {
  auto* cs = static_cast<CRITICAL_SECTION*>(p);
  // Exit code 0 when another thread owns the section, 1 when this thread could take it; it leaves
  // only if it entered.
  if (!TryEnterCriticalSection(cs)) return 0;
  LeaveCriticalSection(cs);
  return 1;
}

TEST(CriticalSections, TryEnterFailsWhileAnotherThreadOwnsIt) {
  CRITICAL_SECTION cs;
  InitializeCriticalSectionAndSpinCount(&cs, 4000);
  EnterCriticalSection(&cs);
  // The owner's TryEnter succeeds and raises the recursion count to 2; the leave below brings it
  // to 1, so the section is still owned while the other thread tries.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner may enter again
  LeaveCriticalSection(&cs);
  HANDLE t = CreateThread(nullptr, 0, TryEnterFromOtherThread, &cs, 0, nullptr);
  WaitForSingleObject(t, 5000);
  // Starts at 9 so that a GetExitCodeThread that writes nothing cannot pass as 0.
  DWORD code = 9;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(t);
  // Releases the last enter, so the second thread's TryEnter succeeds and it exits with 1.
  LeaveCriticalSection(&cs);
  t = CreateThread(nullptr, 0, TryEnterFromOtherThread, &cs, 0, nullptr);
  WaitForSingleObject(t, 5000);
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(t);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, ReturnValues) {
  LONG volatile v = 5;
  // Increment and Decrement return the new value; Exchange, ExchangeAdd and CompareExchange return
  // the old one: 5 to 6 to 5, exchange to 9 returns 5, adding 3 returns 9 and leaves 12.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 99), 12);  // no match: unchanged
  // Arguments are destination, new value, comparand: comparand 12 matches, so 1 is stored and the
  // old 12 returned.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  v = 0x7FFFFFFF;
  EXPECT_EQ(InterlockedIncrement(&v), static_cast<LONG>(0x80000000u));  // 32-bit wrap
}

TEST(TickCount, IsA32BitMillisecondCounterThatAdvances) {
  static_assert(sizeof(GetTickCount()) == 4, "the tick counter is 32 bits wide");
  // Compared with the C++ steady clock over the same stretch, which is sleepy rather than
  // exact (a loaded machine may wake a Sleep early or late).
  using std::chrono::steady_clock;
  const steady_clock::time_point start = steady_clock::now();
  const DWORD a = GetTickCount();
  while (steady_clock::now() - start < std::chrono::milliseconds(100)) Sleep(20);
  const DWORD b = GetTickCount();
  // Measured after b, so the steady-clock span covers slightly more than the tick window.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
  // b - a is taken in DWORD, so a counter wrap between the two reads still gives the right
  // difference before widening for the signed comparison.
  const auto ticks = static_cast<long long>(static_cast<DWORD>(b - a));
  // Two ~16 ms steps of the counter's resolution as slack on either side.
  EXPECT_GE(ticks, elapsed - 32);
  EXPECT_LE(ticks, elapsed + 32);
}

// The exit code carries this thread's last error out to the creator.
DWORD WINAPI SetAndReturnLastError(LPVOID) {
  SetLastError(77);
  return GetLastError();
}

TEST(LastError, IsPerThread) {
  SetLastError(1234);
  HANDLE t = CreateThread(nullptr, 0, SetAndReturnLastError, nullptr, 0, nullptr);
  WaitForSingleObject(t, 5000);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  EXPECT_EQ(code, 77u);
  // The creator's 1234 survives the other thread's SetLastError(77).
  EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
