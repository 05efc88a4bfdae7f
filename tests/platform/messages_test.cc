// Window classes, message-only windows, message queues, sends, timers and message waits.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "tests/platform/window_support.h"

using namespace win32;
using platform_test::CreateTestWindow;
using platform_test::Recorder;
using platform_test::RunOnNewThread;
using platform_test::TestClass;
using platform_test::UniqueName;
using platform_test::WindowThread;

namespace {

// Hands everything to DefWindowProcW; the class test only needs a procedure whose address it can
// compare.
LRESULT CALLBACK PlainProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Takes every message waiting for the calling thread and dispatches it.
void PumpAll() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

TEST(WindowClasses, RegisteredOncePerInstanceAndFoundWithoutRegardToCase) {
  const vt::WString name = UniqueName("VeltoConfClass");
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = PlainProc;
  wc.hInstance = instance;
  wc.lpszClassName = name.c_str();
  EXPECT_NE(RegisterClassW(&wc), 0);
  // Registering the same name again in the same instance fails with ERROR_CLASS_ALREADY_EXISTS.
  SetLastError(0);
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  WNDCLASSW found{};
  ASSERT_TRUE(GetClassInfoW(instance, name.c_str(), &found));
  // The class keeps the procedure and instance given at registration.
  EXPECT_EQ(found.lpfnWndProc, &PlainProc);
  EXPECT_EQ(found.hInstance, instance);
  vt::WString upper = name;
  // The name in upper case must find the same class.
  for (auto& c : upper) c = vt::ToUpperAscii(c);
  EXPECT_TRUE(GetClassInfoW(instance, upper.c_str(), &found));

  const vt::WString missing = UniqueName("VeltoConfNoSuchClass");
  SetLastError(0);
  EXPECT_FALSE(GetClassInfoW(instance, missing.c_str(), &found));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  SetLastError(0);
  // Creating a window of an unknown class fails, even as a message-only window under HWND_MESSAGE.
  EXPECT_EQ(CreateWindowExW(0, missing.c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            instance, nullptr),
            nullptr);
  // Windows answers ERROR_CANNOT_FIND_WND_CLASS; Wine answers ERROR_CLASS_DOES_NOT_EXIST.
  EXPECT_PRED2(platform_test::OneOf, GetLastError(),
               (std::vector<DWORD>{ERROR_CANNOT_FIND_WND_CLASS, ERROR_CLASS_DOES_NOT_EXIST}));

  // Once unregistered, the class is no longer found.
  EXPECT_TRUE(UnregisterClassW(name.c_str(), instance));
  EXPECT_FALSE(GetClassInfoW(instance, name.c_str(), &found));
}

TEST(Windows, MessageOnlyWindowBelongsToItsCreatorAndKeepsUserData) {
  Recorder rec;
  int marker = 0;
  HWND hwnd = CreateTestWindow(&rec);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(IsWindow(hwnd));
  DWORD pid = 0;
  // Returns the creating thread's id and writes the process id through pid.
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_EQ(reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE)),
            GetModuleHandleW(nullptr));
  // The creation parameter arrived with WM_NCCREATE, before WM_CREATE.
  EXPECT_EQ(rec.IndexOf(WM_NCCREATE), 0);
  EXPECT_GT(rec.IndexOf(WM_CREATE), 0);
  // CreateTestWindow stores the Recorder as user data; SetWindowLongPtrW returns the previous
  // value, then the new one reads back.
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&rec));
  EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&marker)),
            reinterpret_cast<LONG_PTR>(&rec));
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&marker));
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&rec));
  // A window of the test class is found among message-only windows by searching with HWND_MESSAGE
  // as parent.
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, TestClass(), nullptr), hwnd);
  EXPECT_TRUE(DestroyWindow(hwnd));

  // A window made on another thread belongs to that thread.
  Recorder other;
  WindowThread thread(&other);
  EXPECT_EQ(GetWindowThreadProcessId(thread.hwnd(), &pid), thread.id());
  EXPECT_EQ(pid, GetCurrentProcessId());
}

TEST(Windows, DestroyDeliversDestroyThenNcDestroyAndTheHandleDies) {
  Recorder rec;
  HWND hwnd = CreateTestWindow(&rec);
  ASSERT_NE(hwnd, nullptr);
  BOOL alive_in_ncdestroy = FALSE;
  // Returns false so the Recorder's own handling still runs; it only notes whether the handle is
  // still valid during WM_NCDESTROY.
  rec.hook = [&](HWND h, UINT m, WPARAM, LPARAM, LRESULT*) {
    if (m == WM_NCDESTROY) alive_in_ncdestroy = IsWindow(h);
    return false;
  };
  // Posted before destruction, to check that the queue drops it with the window.
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 9, 0, 0));
  ASSERT_TRUE(DestroyWindow(hwnd));
  ASSERT_GE(rec.messages.size(), 2u);
  // WM_DESTROY and WM_NCDESTROY must be the last two messages, in that order.
  EXPECT_EQ(rec.messages[rec.messages.size() - 2], WM_DESTROY);
  EXPECT_EQ(rec.messages.back(), WM_NCDESTROY);
  // The handle stays valid inside WM_NCDESTROY and is invalid only after DestroyWindow returns.
  EXPECT_TRUE(alive_in_ncdestroy);
  EXPECT_FALSE(IsWindow(hwnd));
  // What was posted to it went with it.
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 9, WM_USER + 9, PM_REMOVE));

  // The emulation answers ERROR_INVALID_WINDOW_HANDLE throughout, as Windows does; Wine
  // answers some of these calls with another code (given as the second).
  struct Case {
    const char* name;
    std::function<BOOL()> call;
    DWORD wine_error;
  };
  const Case cases[] = {
      {"PostMessageW", [&] { return PostMessageW(hwnd, WM_USER, 0, 0); }, ERROR_INVALID_WINDOW_HANDLE},
      {"DestroyWindow", [&] { return DestroyWindow(hwnd); }, ERROR_ACCESS_DENIED},
      {"SendMessageW", [&] { return static_cast<BOOL>(SendMessageW(hwnd, WM_USER, 0, 0)); },
       ERROR_INVALID_WINDOW_HANDLE},
      {"GetWindowThreadProcessId",
       [&] { return static_cast<BOOL>(GetWindowThreadProcessId(hwnd, nullptr)); },
       ERROR_INVALID_WINDOW_HANDLE},
      {"SetTimer", [&] { return static_cast<BOOL>(SetTimer(hwnd, 1, 100, nullptr)); },
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Cleared first, so a code left over from an earlier call cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_PRED2(platform_test::OneOf, GetLastError(),
                 (std::vector<DWORD>{ERROR_INVALID_WINDOW_HANDLE, c.wine_error}))
        << c.name;
  }
  // With a dead window as filter, GetMessageW returns -1 rather than 0 or 1.
  EXPECT_EQ(GetMessageW(&msg, hwnd, 0, 0), -1);
}

TEST(Windows, OnlyTheOwningThreadMayDestroyAWindow) {
  Recorder rec;
  WindowThread thread(&rec);
  // DestroyWindow from a thread other than the owner fails with ERROR_ACCESS_DENIED and leaves the
  // window alive.
  SetLastError(0);
  EXPECT_FALSE(DestroyWindow(thread.hwnd()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(IsWindow(thread.hwnd()));
}

TEST(Windows, WindowsOfAThreadEndWithIt) {
  HWND left_behind = nullptr;
  // The thread ends without destroying its window; its end must take the window with it.
  RunOnNewThread([&] { left_behind = CreateTestWindow(nullptr); });
  ASSERT_NE(left_behind, nullptr);
  EXPECT_FALSE(IsWindow(left_behind));
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(left_behind, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(Windows, EnumerationGivesTheMostRecentFirstAndResumesAfterAWindow) {
  const vt::WString cls = UniqueName("VeltoConfEnum");
  platform_test::RegisterTestClass(cls.c_str());
  HWND a = CreateTestWindow(nullptr, cls.c_str());
  HWND other = CreateTestWindow(nullptr);  // another class in between
  HWND b = CreateTestWindow(nullptr, cls.c_str());
  HWND c = CreateTestWindow(nullptr, cls.c_str());
  ASSERT_TRUE(a && b && c && other);

  struct Case { HWND after; HWND expected; };
  // Each search resumes after the given window and finds the next older one of the class: c was
  // made last, so it comes first, and nothing follows a. The window of another class between them
  // is skipped.
  const Case cases[] = {{nullptr, c}, {c, b}, {b, a}, {a, nullptr}};
  for (const Case& k : cases) {
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, k.after, cls.c_str(), nullptr), k.expected);
  }
  vt::WString lower = cls;
  for (auto& ch : lower) ch = vt::ToLowerAscii(ch);
  // The class name matches regardless of case.
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, lower.c_str(), nullptr), c);

  // A destroyed window drops out; the others keep their order.
  DestroyWindow(b);
  // With b destroyed, the search after c goes straight to a.
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, c, cls.c_str(), nullptr), a);
  for (HWND h : {a, c, other}) DestroyWindow(h);
  // With all of them destroyed, no window of the class is left.
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), nullptr), nullptr);
}

TEST(Messages, PostedMessagesKeepTheirOrderAndFilterByWindowAndRange) {
  HWND w1 = CreateTestWindow(nullptr);
  HWND w2 = CreateTestWindow(nullptr);
  ASSERT_TRUE(PostMessageW(w1, WM_USER + 1, 11, 0));
  ASSERT_TRUE(PostMessageW(w2, WM_USER + 2, 22, 0));
  ASSERT_TRUE(PostMessageW(w1, WM_USER + 3, 33, 0));
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 4, 44, 0));  // a thread message

  MSG m;
  struct Case { HWND filter; UINT low, high, remove; UINT expected; HWND hwnd; WPARAM wparam; };
  // Taken in this order: a filter on w2 takes its one message; a range takes WM_USER + 3 ahead of
  // WM_USER + 1; a filter of -1 takes only the thread message; then PM_NOREMOVE shows WM_USER + 1
  // and the next call removes it. A range of 0, 0 means every message.
  const Case cases[] = {
      {w2, 0, 0, PM_REMOVE, WM_USER + 2, w2, 22},
      {nullptr, WM_USER + 3, WM_USER + 3, PM_REMOVE, WM_USER + 3, w1, 33},
      {reinterpret_cast<HWND>(static_cast<intptr_t>(-1)), 0, 0, PM_REMOVE, WM_USER + 4, nullptr, 44},
      {nullptr, 0, 0, PM_NOREMOVE, WM_USER + 1, w1, 11},
      {nullptr, 0, 0, PM_REMOVE, WM_USER + 1, w1, 11},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(PeekMessageW(&m, c.filter, c.low, c.high, c.remove));
    EXPECT_EQ(m.message, c.expected);
    EXPECT_EQ(m.hwnd, c.hwnd);
    EXPECT_EQ(m.wParam, c.wparam);
  }
  // All four were taken, so the queue is empty.
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(w1);
  DestroyWindow(w2);
}

// Filled in by the sending thread; result is read only after that thread has ended.
struct Send {
  HWND hwnd;
  LRESULT result;
};

DWORD WINAPI SendUser2(LPVOID p) {
  auto* s = static_cast<Send*>(p);
  s->result = SendMessageW(s->hwnd, WM_USER + 2, 0, 0);
  return 0;
}

TEST(Messages, SentMessageIsHandledBeforeAnEarlierPostedOne) {
  Recorder rec;
  // Answers 77 to WM_USER + 2 only, so the sender's result shows the send reached this window's
  // procedure.
  rec.hook = [](HWND, UINT m, WPARAM, LPARAM, LRESULT* result) {
    if (m != WM_USER + 2) return false;
    *result = 77;
    return true;
  };
  HWND hwnd = CreateTestWindow(&rec);
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 0, 0));

  Send send{hwnd, 0};
  HANDLE sender = CreateThread(nullptr, 0, SendUser2, &send, 0, nullptr);
  // The wait sees the send arrive but does not handle it.
  ASSERT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 10000, QS_SENDMESSAGE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(rec.Count(WM_USER + 2), 0);
  // One pump handles the waiting send before the posted message, though the post came first.
  PumpAll();
  const int sent = rec.IndexOf(WM_USER + 2);
  const int posted = rec.IndexOf(WM_USER + 1);
  ASSERT_GE(sent, 0);
  ASSERT_GE(posted, 0);
  EXPECT_LT(sent, posted);
  // The sender returns only once its send has been handled.
  EXPECT_EQ(WaitForSingleObject(sender, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(send.result, 77);
  CloseHandle(sender);
  DestroyWindow(hwnd);
}

TEST(Messages, SendRunsOnTheOwnerThreadAndReturnsItsResult) {
  Recorder rec;
  DWORD handled_on = 0;
  // Notes the thread the handler runs on and answers w + l: 40 + 2 = 42.
  rec.hook = [&](HWND, UINT m, WPARAM w, LPARAM l, LRESULT* result) {
    if (m != WM_USER + 5) return false;
    handled_on = GetCurrentThreadId();
    *result = static_cast<LRESULT>(w + l);
    return true;
  };
  WindowThread thread(&rec);
  EXPECT_EQ(SendMessageW(thread.hwnd(), WM_USER + 5, 40, 2), 42);
  EXPECT_EQ(handled_on, thread.id());
  DWORD_PTR answer = 0;
  // SendMessageTimeoutW returns nonzero on success and gives the result through answer: 1 + 2 = 3.
  EXPECT_NE(SendMessageTimeoutW(thread.hwnd(), WM_USER + 5, 1, 2, SMTO_NORMAL, 5000, &answer), 0);
  EXPECT_EQ(answer, 3u);

  // To a window of the calling thread it is a direct call: no message loop needed.
  Recorder mine;
  mine.hook = rec.hook;
  HWND own = CreateTestWindow(&mine);
  EXPECT_EQ(SendMessageW(own, WM_USER + 5, 1, 1), 2);
  EXPECT_EQ(handled_on, GetCurrentThreadId());
  DestroyWindow(own);
}

TEST(Messages, AThreadBlockedInASendHandlesWhatIsSentToIt) {
  // Main sends to B; B's handler sends back to main's window while main is still blocked.
  Recorder main_rec;
  // Main's window answers 5 to WM_USER + 1.
  main_rec.hook = [](HWND, UINT m, WPARAM, LPARAM, LRESULT* result) {
    if (m != WM_USER + 1) return false;
    *result = 5;
    return true;
  };
  HWND main_window = CreateTestWindow(&main_rec);
  Recorder b_rec;
  b_rec.hook = [&](HWND, UINT m, WPARAM, LPARAM, LRESULT* result) {
    if (m != WM_USER + 2) return false;
    *result = 10 + SendMessageW(main_window, WM_USER + 1, 0, 0);
    return true;
  };
  WindowThread b(&b_rec);
  // Main blocks in its send to B; B's handler sends to main_window, which main handles while still
  // blocked, so the result is 10 + 5 = 15.
  EXPECT_EQ(SendMessageW(b.hwnd(), WM_USER + 2, 0, 0), 15);
  EXPECT_EQ(main_rec.Count(WM_USER + 1), 1);
  DestroyWindow(main_window);
}

// mine is where a thread publishes its own window and peer is the other thread's, so each thread
// sends to the other's window.
struct CrossSender {
  HANDLE go;
  HANDLE created;
  std::atomic<HWND>* mine;
  std::atomic<HWND>* peer;
  LRESULT result = 0;
};

DWORD WINAPI SendToPeer(LPVOID p) {
  auto* s = static_cast<CrossSender*>(p);
  Recorder rec;
  // Doubles wParam, which the sender sets to its own thread id, so each thread's result is twice
  // its id.
  rec.hook = [](HWND, UINT m, WPARAM w, LPARAM, LRESULT* result) {
    if (m != WM_USER + 7) return false;
    *result = static_cast<LRESULT>(w) * 2;
    return true;
  };
  HWND own = CreateTestWindow(&rec);
  s->mine->store(own);
  SetEvent(s->created);
  // The main thread sets go only after both windows exist, so peer is loaded after it was stored.
  WaitForSingleObject(s->go, INFINITE);
  s->result = SendMessageW(s->peer->load(), WM_USER + 7, GetCurrentThreadId(), 0);
  // Stay until the peer's send has been answered too: it arrives while this one waits, or
  // after it (a look at the queue handles it; GetMessageW would handle it and wait on).
  MSG msg;
  while (rec.Count(WM_USER + 7) == 0) {
    MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_SENDMESSAGE, 0);
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  }
  DestroyWindow(own);
  return 0;
}

TEST(Messages, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  std::atomic<HWND> w1{nullptr}, w2{nullptr};
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE created[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                       CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  CrossSender s1{go, created[0], &w1, &w2};
  CrossSender s2{go, created[1], &w2, &w1};
  HANDLE threads[2] = {CreateThread(nullptr, 0, SendToPeer, &s1, 0, nullptr),
                       CreateThread(nullptr, 0, SendToPeer, &s2, 0, nullptr)};
  // Both windows must exist before either thread sends.
  ASSERT_EQ(WaitForMultipleObjects(2, created, TRUE, 10000), WAIT_OBJECT_0);
  SetEvent(go);
  // Each thread ends only once both sends are answered; a deadlock would let this wait run out
  // after 20 s.
  EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(s1.result, static_cast<LRESULT>(GetThreadId(threads[0])) * 2);
  EXPECT_EQ(s2.result, static_cast<LRESULT>(GetThreadId(threads[1])) * 2);
  for (HANDLE h : threads) CloseHandle(h);
  for (HANDLE h : created) CloseHandle(h);
  CloseHandle(go);
}

struct Sleeper {
  HANDLE created;
  HANDLE release;
  HWND hwnd = nullptr;
};

DWORD WINAPI OwnWindowButNeverRetrieve(LPVOID p) {
  auto* s = static_cast<Sleeper*>(p);
  s->hwnd = CreateTestWindow(nullptr);
  SetEvent(s->created);
  WaitForSingleObject(s->release, INFINITE);  // not a message wait: sends are not handled
  return 0;
}

TEST(Messages, SendWithATimeOutToAThreadThatNeverRetrievesTimesOut) {
  Sleeper s{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, OwnWindowButNeverRetrieve, &s, 0, nullptr);
  WaitForSingleObject(s.created, INFINITE);
  DWORD_PTR answer = 12345;
  SetLastError(0);
  // The send must give up after about its 300 ms limit: at least 250 ms and well under 5000 ms,
  // with ERROR_TIMEOUT.
  const DWORD before = GetTickCount();
  EXPECT_EQ(SendMessageTimeoutW(s.hwnd, WM_USER, 0, 0, SMTO_NORMAL, 300, &answer), 0);
  const DWORD elapsed = GetTickCount() - before;
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GE(elapsed, 250u);
  EXPECT_LT(elapsed, 5000u);
  // Released only after the send timed out, so the thread never handles it.
  SetEvent(s.release);
  WaitForSingleObject(thread, INFINITE);
  for (HANDLE h : {thread, s.created, s.release}) CloseHandle(h);
}

TEST(Messages, QuitEndsGetMessageAfterThePostedMessages) {
  HWND hwnd = CreateTestWindow(nullptr);
  // Quit is asked for before the post, yet GetMessageW returns the posted message first and
  // WM_QUIT with code 3 only after it.
  PostQuitMessage(3);
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 0, 0));
  MSG m;
  EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, WM_USER + 1u);
  EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));  // taken once
  DestroyWindow(hwnd);
}

TEST(Messages, QuitComesThroughAWindowFilter) {
  HWND hwnd = CreateTestWindow(nullptr);
  HWND other = CreateTestWindow(nullptr);
  ASSERT_TRUE(PostMessageW(other, WM_USER + 1, 0, 0));
  PostQuitMessage(4);
  MSG m;
  // A filter on hwnd does not hold back WM_QUIT, and the other window's message, which the filter
  // leaves out, stays queued.
  EXPECT_EQ(GetMessageW(&m, hwnd, 0, 0), FALSE);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 4u);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));  // the other window's message stays
  EXPECT_EQ(m.message, WM_USER + 1u);
  DestroyWindow(hwnd);
  DestroyWindow(other);
}

TEST(Messages, QueueRefusesPostsBeyondTenThousand) {
  if (platform_test::RunningOnWine()) GTEST_SKIP() << "Wine has no limit on a message queue";
  HWND hwnd = CreateTestWindow(nullptr);
  int accepted = 0;
  while (accepted < 10000 && PostMessageW(hwnd, WM_USER, accepted, 0)) ++accepted;
  // Exactly 10000 posts are accepted; the next fails with ERROR_NOT_ENOUGH_QUOTA.
  EXPECT_EQ(accepted, 10000);
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  MSG m;
  // Messages leave in order, so the first one taken has wParam 0.
  ASSERT_TRUE(PeekMessageW(&m, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 0u);
  EXPECT_TRUE(PostMessageW(hwnd, WM_USER, 0, 0));  // room for one again
  int drained = 0;
  while (PeekMessageW(&m, hwnd, 0, 0, PM_REMOVE)) ++drained;
  // 9999 left from the full queue plus the one just posted makes 10000.
  EXPECT_EQ(drained, 10000);
  DestroyWindow(hwnd);
}

TEST(Messages, DefaultProcessingOfCloseDestroysTheWindowOnItsThread) {
  Recorder rec;
  WindowThread thread(&rec);
  // With no handler, WM_CLOSE reaches DefWindowProcW, which destroys the window on its own thread
  // before SendMessageW returns; the window's thread is then expected to end on its own.
  SendMessageW(thread.hwnd(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(thread.hwnd()));
  EXPECT_EQ(WaitForSingleObject(thread.handle(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(rec.Count(WM_DESTROY), 1);
  EXPECT_EQ(rec.Count(WM_NCDESTROY), 1);
}

TEST(Timers, FireWithTheirIdUntilKilled) {
  HWND hwnd = CreateTestWindow(nullptr);
  // Timer 7 every 20 ms; other messages are skipped until three WM_TIMER messages with id 7 have
  // come.
  ASSERT_NE(SetTimer(hwnd, 7, 20, nullptr), 0u);
  MSG m;
  for (int fired = 0; fired < 3;) {
    ASSERT_EQ(GetMessageW(&m, hwnd, 0, 0), TRUE);
    if (m.message != WM_TIMER) continue;
    EXPECT_EQ(m.hwnd, hwnd);
    EXPECT_EQ(m.wParam, 7u);
    ++fired;
  }
  // After KillTimer and a drained queue, 150 ms pass without a timer becoming pending, and a
  // second KillTimer fails because the timer is gone.
  EXPECT_TRUE(KillTimer(hwnd, 7));
  while (PeekMessageW(&m, hwnd, 0, 0, PM_REMOVE)) {
  }
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 150, QS_TIMER, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(PeekMessageW(&m, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_FALSE(KillTimer(hwnd, 7));
  DestroyWindow(hwnd);
}

// Counts only timer 3, the one the test below sets.
std::atomic<int> g_timer_proc_calls{0};
void CALLBACK CountTimer(HWND, UINT message, UINT_PTR id, DWORD) {
  if (message == WM_TIMER && id == 3) g_timer_proc_calls++;
}

TEST(Timers, TimerProcedureRunsFromDispatch) {
  HWND hwnd = CreateTestWindow(nullptr);
  // With a procedure given, DispatchMessageW calls CountTimer for WM_TIMER; the loop stops after
  // the first call and nothing is dispatched after it, so the count is exactly 1.
  ASSERT_NE(SetTimer(hwnd, 3, 10, CountTimer), 0u);
  MSG m;
  while (g_timer_proc_calls.load() == 0 && GetMessageW(&m, hwnd, 0, 0) > 0) DispatchMessageW(&m);
  EXPECT_TRUE(KillTimer(hwnd, 3));
  EXPECT_EQ(g_timer_proc_calls.load(), 1);
  DestroyWindow(hwnd);
}

TEST(Timers, AnotherThreadOfTheProcessMaySetAndKillAWindowsTimer) {
  Recorder rec;
  HANDLE fired = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Signals when the window's own thread handles timer 9.
  rec.hook = [&](HWND, UINT m, WPARAM w, LPARAM, LRESULT*) {
    if (m == WM_TIMER && w == 9) SetEvent(fired);
    return false;
  };
  WindowThread thread(&rec);
  // Set from this thread on the other thread's window.
  ASSERT_NE(SetTimer(thread.hwnd(), 9, 20, nullptr), 0u);
  EXPECT_EQ(WaitForSingleObject(fired, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(KillTimer(thread.hwnd(), 9));
  // Stopped before fired is closed, because the hook still refers to it.
  thread.Stop();
  CloseHandle(fired);
}

TEST(MessageWaits, ReportNewInputAndSignalledHandles) {
  HWND hwnd = CreateTestWindow(nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A zero timeout only checks; with nothing queued yet it times out.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_ALLINPUT, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER, 0, 0));
  // Only input of the kinds asked for counts.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_TIMER, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // WAIT_OBJECT_0 + 1, one past the single handle, means input of the asked kinds arrived.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_POSTMESSAGE, 0), WAIT_OBJECT_0 + 1);
  // Input that a look at the queue has seen is no longer new, though still there.
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_POSTMESSAGE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // MWMO_INPUTAVAILABLE counts input already seen as well.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE),
            WAIT_OBJECT_0 + 1);
  SetEvent(event);
  // With the handle signalled, WAIT_OBJECT_0 is reported ahead of the input.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
  PumpAll();
  DestroyWindow(hwnd);
  CloseHandle(event);
}

struct Poster {
  HWND hwnd;
  HANDLE event;
};

// Each waits a little so that the main thread is already blocked in its wait.
DWORD WINAPI PostLater(LPVOID arg) {
  Sleep(20);
  PostMessageW(static_cast<Poster*>(arg)->hwnd, WM_USER, 0, 0);
  return 0;
}

DWORD WINAPI SignalLater(LPVOID arg) {
  Sleep(20);
  SetEvent(static_cast<Poster*>(arg)->event);
  return 0;
}

TEST(MessageWaits, WakeForAPostOrAHandleFromAnotherThread) {
  HWND hwnd = CreateTestWindow(nullptr);
  // Auto-reset, so the wait that reports it also resets it.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Poster p{hwnd, event};
  HANDLE t1 = CreateThread(nullptr, 0, PostLater, &p, 0, nullptr);
  // The post comes about 20 ms in while the event stays unset, so the wait ends with index 1, for
  // input.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 10000, QS_POSTMESSAGE, 0), WAIT_OBJECT_0 + 1);
  PumpAll();
  HANDLE t2 = CreateThread(nullptr, 0, SignalLater, &p, 0, nullptr);
  // The queue was pumped, so only the event can end this wait.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 10000, QS_POSTMESSAGE, 0), WAIT_OBJECT_0);
  for (HANDLE h : {t1, t2}) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  CloseHandle(event);
  DestroyWindow(hwnd);
}

TEST(BadInput, InvalidWindowsAndNullArgumentsGiveWin32Errors) {
  // A made-up value that no window has as its handle.
  HWND bogus = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFF0));
  EXPECT_FALSE(IsWindow(nullptr));
  EXPECT_FALSE(IsWindow(bogus));
  // HWND_MESSAGE names the parent of message-only windows, not a window of its own.
  EXPECT_FALSE(IsWindow(HWND_MESSAGE));
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(bogus, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  SetLastError(0);
  EXPECT_EQ(SendMessageTimeoutW(bogus, WM_USER, 0, 0, SMTO_NORMAL, 100, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrW(bogus, GWLP_USERDATA), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // A search resuming after an unknown window finds nothing.
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, bogus, TestClass(), nullptr), nullptr);
  SetLastError(0);
  EXPECT_FALSE(KillTimer(bogus, 1));
  EXPECT_PRED2(platform_test::OneOf, GetLastError(),
               (std::vector<DWORD>{ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_HANDLE}));
  MSG m;
  SetLastError(0);
  EXPECT_FALSE(PeekMessageW(&m, bogus, 0, 0, PM_REMOVE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  WNDCLASSW wc{};
  SetLastError(0);
  // A null class name is treated as a class that does not exist.
  EXPECT_FALSE(GetClassInfoW(GetModuleHandleW(nullptr), nullptr, &wc));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  HWND hwnd = CreateTestWindow(nullptr);
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, 1000), 0);  // beyond the window's extra bytes
  EXPECT_EQ(GetLastError(), 1413u);             // ERROR_INVALID_INDEX
  SetLastError(0);
  EXPECT_FALSE(KillTimer(hwnd, 12345));  // no such timer
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  // Zero handles are refused with ERROR_INVALID_PARAMETER, even for an alertable wait with a zero
  // timeout.
  EXPECT_EQ(WaitForMultipleObjectsEx(0, nullptr, FALSE, 0, TRUE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DestroyWindow(hwnd);
}

}  // namespace
