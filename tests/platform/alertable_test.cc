// User-mode APCs and alertable waits; _beginthread; TerminateThread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "tests/platform/window_support.h"

using namespace win32;
using platform_test::RunOnNewThread;

namespace {

// Only the thread that queues to itself touches it.
std::vector<ULONG_PTR>& Log() {
  static std::vector<ULONG_PTR> log;
  return log;
}

// Appends the APC's value, so the log shows both whether APCs ran and in which order.
void CALLBACK LogApc(ULONG_PTR value) { Log().push_back(value); }

TEST(Apcs, RunOnlyInAlertableWaitsAndInTheOrderQueued) {
  RunOnNewThread([] {
    Log().clear();
    // A real handle to the current thread, which QueueUserAPC takes and which is closed at the
    // end.
    HANDLE self = OpenThread(THREAD_ALL_ACCESS, FALSE, GetCurrentThreadId());
    ASSERT_NE(self, nullptr);
    HANDLE signalled = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    ASSERT_NE(QueueUserAPC(LogApc, self, 1), 0u);
    // Neither a wait that is satisfied at once, nor non-alertable waits that time out, nor a
    // message look, Sleep or SleepEx with FALSE may run the pending APC.
    EXPECT_EQ(WaitForSingleObject(signalled, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObjectEx(never, 10, FALSE), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &never, 10, QS_ALLINPUT, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    Sleep(1);
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_TRUE(Log().empty());

    // The first alertable wait runs the pending APC and returns WAIT_IO_COMPLETION instead of
    // sleeping.
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(Log(), (std::vector<ULONG_PTR>{1}));

    QueueUserAPC(LogApc, self, 2);
    QueueUserAPC(LogApc, self, 3);
    // One alertable wait runs both queued APCs, 2 then 3, before returning; its 5000 ms limit is
    // never reached.
    EXPECT_EQ(WaitForSingleObjectEx(never, 5000, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(Log(), (std::vector<ULONG_PTR>{1, 2, 3}));

    QueueUserAPC(LogApc, self, 4);
    // MWMO_ALERTABLE makes a message wait alertable, as TRUE does for WaitForMultipleObjectsEx.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &never, 5000, QS_ALLINPUT, MWMO_ALERTABLE), WAIT_IO_COMPLETION);
    QueueUserAPC(LogApc, self, 5);
    EXPECT_EQ(WaitForMultipleObjectsEx(1, &never, FALSE, 5000, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(Log(), (std::vector<ULONG_PTR>{1, 2, 3, 4, 5}));

    // Nothing queued: the alertable waits end as plain ones do.
    EXPECT_EQ(SleepEx(10, TRUE), 0u);
    // A handle already signalled ends an alertable wait with WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObjectEx(signalled, 0, TRUE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObjectEx(never, 10, TRUE), static_cast<DWORD>(WAIT_TIMEOUT));
    for (HANDLE h : {self, signalled, never}) CloseHandle(h);
  });
}

// about_to_sleep lets the main thread queue its APC only once the thread runs; ran counts the
// APC's calls.
struct Sleeper {
  HANDLE about_to_sleep;
  int ran = 0;
};

void CALLBACK CountApc(ULONG_PTR p) { reinterpret_cast<Sleeper*>(p)->ran++; }

DWORD WINAPI SleepAlertably(LPVOID p) {
  SetEvent(static_cast<Sleeper*>(p)->about_to_sleep);
  // The thread's exit code is SleepEx's result, which the test reads back.
  return SleepEx(INFINITE, TRUE);
}

TEST(Apcs, QueuedFromAnotherThreadTheyWakeAnAlertableSleep) {
  Sleeper s{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, SleepAlertably, &s, 0, nullptr);
  WaitForSingleObject(s.about_to_sleep, INFINITE);
  // If the APC is queued just before SleepEx starts, the alertable sleep runs it at once, so the
  // thread ends either way.
  ASSERT_NE(QueueUserAPC(CountApc, thread, reinterpret_cast<ULONG_PTR>(&s)), 0u);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, WAIT_IO_COMPLETION);
  EXPECT_EQ(s.ran, 1);
  CloseHandle(thread);
  CloseHandle(s.about_to_sleep);

  SetLastError(0);
  // A made-up handle value that no open handle has.
  EXPECT_EQ(QueueUserAPC(CountApc, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0)), 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

struct Started {
  HANDLE event;
  void* argument = nullptr;
};

void __cdecl BeginRoutine(void* p) {
  auto* s = static_cast<Started*>(p);
  // Keeps the pointer the routine was given, for comparison with what was passed to _beginthread.
  s->argument = p;
  SetEvent(s->event);
}

TEST(Threads, BeginThreadRunsTheRoutineWithItsArgument) {
  Started s{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // _beginthread reports failure as -1 cast to uintptr_t.
  EXPECT_NE(_beginthread(BeginRoutine, 0, &s), static_cast<uintptr_t>(-1));
  EXPECT_EQ(WaitForSingleObject(s.event, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(s.argument, &s);
  CloseHandle(s.event);
}

TEST(Threads, AnyThreadCanBeOpenedByIdAndWaitedFor) {
  // A thread this layer did not start, such as one of the C++ library.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE known = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> id{0};
  // Holds on go, so the thread is certainly alive while it is opened and waited for.
  std::thread other([&] {
    id = GetCurrentThreadId();
    SetEvent(known);
    WaitForSingleObject(go, INFINITE);
  });
  WaitForSingleObject(known, INFINITE);
  HANDLE opened = OpenThread(SYNCHRONIZE, FALSE, id.load());
  ASSERT_NE(opened, nullptr);
  // A thread's handle is signalled only when it ends; held on go, it must time out after 50 ms.
  EXPECT_EQ(WaitForSingleObject(opened, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(go);
  other.join();
  EXPECT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
  CloseHandle(opened);
  // The thread running this test, too.
  HANDLE self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  ASSERT_NE(self, nullptr);
  // The calling thread is still running, so its own handle is unsignalled.
  EXPECT_EQ(WaitForSingleObject(self, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(self);
  for (HANDLE h : {go, known}) CloseHandle(h);
}

// Each routine would return 1 if it ended on its own, so an exit code of 55 shows that
// TerminateThread ended it.
DWORD WINAPI WaitForever(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 1;
}

DWORD WINAPI RetrieveForever(LPVOID) {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 1;
}

// Created suspended and never resumed, so the flag it would set must stay false.
DWORD WINAPI MustNotRun(LPVOID p) {
  *static_cast<bool*>(p) = true;
  return 1;
}

TEST(Threads, TerminateEndsAThreadWithTheGivenCode) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool ran = false;
  struct Case {
    const char* name;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    DWORD flags;
  };
  const Case cases[] = {
      {"blocked in a wait", WaitForever, never, 0},
      {"blocked in a message retrieval", RetrieveForever, nullptr, 0},
      {"never resumed", MustNotRun, &ran, CREATE_SUSPENDED},
  };
  for (const Case& c : cases) {
    HANDLE thread = CreateThread(nullptr, 0, c.routine, c.parameter, c.flags, nullptr);
    ASSERT_NE(thread, nullptr) << c.name;
    EXPECT_EQ(WaitForSingleObject(thread, 50), static_cast<DWORD>(WAIT_TIMEOUT)) << c.name;
    // Windows ends any thread. The emulation ends a thread only where it waits (or while it is
    // suspended) and refuses while it runs, which a thread just started may still do.
    int refused = 0;
    // Retries every 1 ms while the call fails with ERROR_NOT_SUPPORTED, at most 5000 times; any
    // other error ends the test.
    while (!TerminateThread(thread, 55) && refused < 5000) {
      ASSERT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << c.name;
      ++refused;
      Sleep(1);
    }
    EXPECT_LT(refused, 5000) << c.name;
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << c.name;
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 55u) << c.name;
    CloseHandle(thread);
  }
  EXPECT_FALSE(ran);
  CloseHandle(never);
  SetLastError(0);
  // A null handle is rejected with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(TerminateThread(nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
