// Window classes, message-only windows and the per-thread message queues: posted and sent
// messages, the quit flag, timers, and the waits that include messages.
//
// Everything here is guarded by the dispatcher lock, so that a post or a send can wake the
// owner thread in the same step in which it changes its queue. Window procedures always run
// without any lock held.
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/alertable.h"
#include "platform/posix/kernel.h"

namespace win32 {
namespace detail {

// A send from another thread, waiting in the receiver's queue until the receiver handles it.
struct SentMessage {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  // Written by Deliver under the dispatcher lock before done is set, so a sender that sees done
  // also sees the answer.
  LRESULT result = 0;
  bool done = false;       // the receiver has answered (or cannot any more)
  bool delivered = false;  // the window procedure ran
  // The receiver wakes this thread through WakeThread once done is set; the shared reference keeps
  // the state alive even if the sender's thread ends first.
  std::shared_ptr<ThreadState> sender;
};

// One timer of a queue, keyed by the pair (hwnd, id); hwnd is null for thread timers. `due` moves
// forward each time a retrieval with PM_REMOVE hands out its WM_TIMER, so the timer fires again
// only after that.
struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT elapse;
  Clock::time_point due;
  // When not null it travels in the WM_TIMER lParam, and DispatchMessageW calls it instead of the
  // window procedure.
  TIMERPROC proc;
};

// Owned through ThreadState::queue and touched only under the dispatcher lock. Retrieve serves
// sent messages first, then posted ones, then the quit flag, then timers.
struct MessageQueue {
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  // Set by PostQuitMessage. Unlike a posted WM_QUIT, it is handed out only after every posted
  // message that passes the filter, and it stays set until a PM_REMOVE retrieval takes it.
  bool quit = false;
  int quit_code = 0;
  // QS_ bits of input that arrived since the thread last looked at its queue (GetMessage,
  // PeekMessage): what MsgWaitForMultipleObjectsEx counts as new input.
  UINT changed = 0;
  // Time of the last GetMessage or PeekMessage look. A timer counts as new input only if it fell
  // due after this moment (see InputExtra::Changed).
  Clock::time_point looked{};
  // SetTimer with a null window takes the next id from here when the id it was given is 0 or
  // unknown.
  UINT_PTR next_thread_timer = 0x7FFF;  // where Windows starts the ids of thread timers
};

namespace {

// A queue holds at most this many posted messages, as on Windows by default.
constexpr size_t kPostQuota = 10000;

// A registered class. `folded` is the lower-cased name used for lookups; `windows` counts the live
// windows of the class and blocks UnregisterClassW while it is above zero.
struct WindowClass {
  std::u16string folded;
  HINSTANCE instance = nullptr;
  WNDCLASSEXW info{};
  // Shared by every class with the same folded name, whatever its instance, because
  // RegisterClassExW reuses the atom it finds in User::atoms.
  ATOM atom = 0;
  int windows = 0;
};

// Set from CreateWindowExW's parent: null gives top-level, HWND_MESSAGE gives message-only, and
// any other window gives child. FindWindowExW picks one list by it.
enum class Kind { kTopLevel, kMessageOnly, kChild };

// Shared between the windows map and any caller that looked it up, so a window removed from the
// map stays usable for a call already under way.
struct Window {
  HWND hwnd = nullptr;
  std::shared_ptr<WindowClass> cls;
  std::shared_ptr<ThreadState> owner;
  Kind kind = Kind::kMessageOnly;
  HWND parent = nullptr;
  HINSTANCE instance = nullptr;
  WNDPROC proc = nullptr;
  LONG_PTR user_data = 0;
  LONG_PTR id = 0;
  // The class's cbWndExtra bytes, zero-filled. Get/SetWindowLongPtrW read and write them at
  // non-negative offsets.
  std::vector<char> extra;
  std::u16string folded_title;  // what FindWindowExW compares
  // Set once by DestroyWindow. A second DestroyWindow returns TRUE at once, and PostMessageW
  // refuses the window while this is set.
  bool destroying = false;
};

// Process-wide state of classes, atoms, windows and queue lookups, guarded by the dispatcher lock.
struct User {
  std::vector<std::shared_ptr<WindowClass>> classes;
  // Maps a folded class name to its atom. Entries stay after a class is unregistered, so
  // registering the same name again gets the same atom.
  std::map<std::u16string, ATOM> atoms;
  ATOM next_atom = 0xC000;
  // Handles grow with every window, so the map's order is the order of creation.
  std::map<uintptr_t, std::shared_ptr<Window>> windows;
  // Advances by 4 per window, so a handle is never given out twice.
  uintptr_t next_handle = 0x10010;
  // Threads that have a message queue, for PostThreadMessageW.
  std::map<DWORD, std::weak_ptr<ThreadState>> queues;
};

// A function-local static, so the first call builds it under C++'s thread-safe static
// initialization.
User& U() {
  static User* user = new User;  // never destroyed: threads may outlive statics
  return *user;
}

// A name pointer below 0x10000 carries an atom in its value instead of pointing at text, as
// MAKEINTATOM makes it; such a name must not be read as a string.
bool IsAtom(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }
// Keeps the low 16 bits of the pointer value.
ATOM AtomOf(LPCWSTR name) { return static_cast<ATOM>(reinterpret_cast<uintptr_t>(name)); }

// Class and window names compare without regard to case.
std::u16string Fold(LPCWSTR text) {
  // Only A–Z are lowered; every other character, non-ASCII letters included, compares as it is.
  // Example: u"MyClass" becomes u"myclass", and a null text gives an empty string.
  std::u16string out;
  if (text == nullptr) return out;
  for (; *text; ++text) {
    char16_t c = *text;
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    out.push_back(c);
  }
  return out;
}

// Dispatcher lock held for all of these.
std::shared_ptr<Window> FindLocked(HWND hwnd) {
  // A window whose owner thread has exited counts as gone even before OnThreadExit erases it from
  // the map.
  auto& windows = U().windows;
  auto it = windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == windows.end() || it->second->owner->exited) return nullptr;
  return it->second;
}

// A thread's queue is made on its own first use of windows or messages; other threads only
// reach queues that exist (through windows, which their owners made).
MessageQueue& QueueOf(ThreadState& thread) {
  if (!thread.queue) {
    thread.queue = std::make_shared<MessageQueue>();
    // Registers the queue for PostThreadMessageW only when the calling thread makes its own queue.
    if (&thread == &CurrentThread()) U().queues[thread.id] = CurrentThreadShared();
  }
  return *thread.queue;
}

// Classes match only within the same instance. A lookup by atom compares atoms, a lookup by name
// compares folded names, and the first match in registration order wins.
std::shared_ptr<WindowClass> FindClassLocked(HINSTANCE instance, LPCWSTR name) {
  const bool by_atom = IsAtom(name);
  const ATOM atom = by_atom ? AtomOf(name) : 0;
  const std::u16string folded = by_atom ? std::u16string() : Fold(name);
  for (const auto& c : U().classes) {
    if (c->instance != instance) continue;
    if (by_atom ? c->atom == atom : c->folded == folded) return c;
  }
  return nullptr;
}

// Drops every timer of the window from its owner's queue; a thread without a queue has no timers
// to drop.
void PurgeTimersLocked(Window& w) {
  if (!w.owner->queue) return;
  MessageQueue& q = *w.owner->queue;
  q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(),
                                [&](const Timer& t) { return t.hwnd == w.hwnd; }),
                 q.timers.end());
}

// Also drops the window's posted messages. Sent messages already queued stay; Deliver then finds
// no window and reports them as undelivered.
void PurgeWindowLocked(Window& w) {
  PurgeTimersLocked(w);
  if (!w.owner->queue) return;
  MessageQueue& q = *w.owner->queue;
  q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                [&](const MSG& m) { return m.hwnd == w.hwnd; }),
                 q.posted.end());
}

// The class count drops only if the window was still in the map, so removing the same window twice
// counts it once.
void RemoveWindowLocked(const std::shared_ptr<Window>& w) {
  if (U().windows.erase(reinterpret_cast<uintptr_t>(w->hwnd)) != 0) w->cls->windows--;
  PurgeWindowLocked(*w);
}

// A 0/0 range lets every message through. A reversed range wraps: low 0x400 with high 0x10 passes
// messages ≥ 0x400 or ≤ 0x10.
bool PassesRange(UINT message, UINT low, UINT high) {
  if (low == 0 && high == 0) return true;
  if (low <= high) return message >= low && message <= high;
  return message >= low || message <= high;
}

// A filter of -1 passes only thread messages (null hwnd); null passes everything; any other value
// passes exactly that window, not its children.
bool PassesWindow(HWND hwnd, HWND filter) {
  if (filter == nullptr) return true;
  if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return hwnd == nullptr;
  return hwnd == filter;
}

// The hwnd and range arguments of GetMessageW/PeekMessageW. They apply to posted messages and
// timers, but not to sent messages or the quit flag.
struct Filter {
  HWND hwnd;
  UINT low;
  UINT high;
  bool Passes(HWND target, UINT message) const {
    return PassesWindow(target, hwnd) && PassesRange(message, low, high);
  }
};

// True when any posted message would pass the filter; RetrieveExtra uses it to decide whether a
// waiting retrieval can end.
bool HasPostedLocked(const MessageQueue& q, const Filter& f) {
  for (const MSG& m : q.posted) {
    if (f.Passes(m.hwnd, m.message)) return true;
  }
  return false;
}

// Writes into *when the earliest due time strictly after `after` among timers passing the filter
// (all timers when f is null). Returns false when none qualifies, leaving *when untouched.
// Example: timers due at t+5 and t+2, with after = t, give t+2.
bool EarliestTimerLocked(const MessageQueue& q, const Filter* f, Clock::time_point after,
                         Clock::time_point* when) {
  bool any = false;
  for (const Timer& t : q.timers) {
    if (f != nullptr && !f->Passes(t.hwnd, WM_TIMER)) continue;
    if (t.due <= after) continue;
    if (!any || t.due < *when) *when = t.due;
    any = true;
  }
  return any;
}

// A timer is due when `now` has reached it and it fell due after not_before. Passing
// time_point::min() as not_before counts every due timer.
bool TimerDueLocked(const MessageQueue& q, const Filter* f, Clock::time_point now,
                    Clock::time_point not_before) {
  for (const Timer& t : q.timers) {
    if (f != nullptr && !f->Passes(t.hwnd, WM_TIMER)) continue;
    if (t.due <= now && t.due > not_before) return true;
  }
  return false;
}

// Runs one sent message on the receiving (calling) thread and answers the sender.
void Deliver(const std::shared_ptr<SentMessage>& m) {
  // The procedure is read under the lock but called without it, so the window procedure can itself
  // post, send or destroy.
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    auto w = FindLocked(m->hwnd);
    if (w) proc = w->proc;
  }
  LRESULT result = 0;
  // A window that is gone by now leaves result 0 and delivered false.
  if (proc != nullptr) result = proc(m->hwnd, m->message, m->wparam, m->lparam);
  std::lock_guard<std::mutex> guard(DispatcherLock());
  m->result = result;
  m->delivered = proc != nullptr;
  m->done = true;
  // Every field is written before done under the same lock, and WakeThread ends the sender's
  // SendExtra wait.
  if (m->sender) WakeThread(m->sender.get());
}

// Sent messages are served first in, first out.
std::shared_ptr<SentMessage> TakeSentLocked(MessageQueue& q) {
  if (q.sent.empty()) return nullptr;
  auto m = std::move(q.sent.front());
  q.sent.pop_front();
  return m;
}

// Ends a message retrieval's wait when something it may take has arrived.
class RetrieveExtra : public WaitExtra {
 public:
  // Only references are kept, so the queue and filter must outlive the WaitOnObjects call that
  // uses this object.
  RetrieveExtra(MessageQueue& q, const Filter& f) : q_(q), f_(f) {}
  bool Ready(DWORD* result) override {
    *result = WAIT_OBJECT_0;
    // A sent message or the quit flag ends the wait whatever the filter, matching what Retrieve
    // takes regardless of it.
    if (!q_.sent.empty() || q_.quit || HasPostedLocked(q_, f_)) return true;
    return TimerDueLocked(q_, &f_, Clock::now(), Clock::time_point::min());
  }
  bool Deadline(Clock::time_point* when) override {
    // Gives WaitOnObjects a time to check again even when nobody wakes the thread, since a timer
    // falling due calls no WakeThread.
    return EarliestTimerLocked(q_, &f_, Clock::time_point::min(), when);
  }

 private:
  MessageQueue& q_;
  const Filter& f_;
};

// 1: a message; 0: WM_QUIT; -1: nothing (only when not waiting).
int Retrieve(MSG* out, const Filter& f, UINT remove, bool wait) {
  ThreadState& self = CurrentThread();
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    MessageQueue* queue = nullptr;
    {
      // Each pass takes the lock anew, so anything that arrives while a sent message is being
      // delivered is seen on the next pass.
      std::lock_guard<std::mutex> guard(DispatcherLock());
      MessageQueue& q = QueueOf(self);
      queue = &q;
      // A pending sent message is taken even by PeekMessage with PM_NOREMOVE, and it is delivered
      // before anything else is looked at.
      sent = TakeSentLocked(q);
      if (!sent) {
        // Sent messages first, then posted ones, then the quit flag, then timers.
        const Clock::time_point now = Clock::now();
        // Looking at the queue clears what MsgWaitForMultipleObjectsEx counts as new input. It
        // also sets the time against which later timers count as new.
        q.changed = 0;
        q.looked = now;
        // The first posted message that passes the filter wins, in posting order; a posted WM_QUIT
        // makes the return value 0.
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
          if (!f.Passes(it->hwnd, it->message)) continue;
          *out = *it;
          // The erase invalidates `it`, but the function returns at once.
          if (remove & PM_REMOVE) q.posted.erase(it);
          return out->message == WM_QUIT ? 0 : 1;
        }
        if (q.quit) {
          *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, GetTickCount(), {0, 0}};
          // Without PM_REMOVE the flag stays set, so every peek keeps returning WM_QUIT.
          if (remove & PM_REMOVE) q.quit = false;
          return 0;
        }
        for (Timer& t : q.timers) {
          if (t.due > now || !f.Passes(t.hwnd, WM_TIMER)) continue;
          *out = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), GetTickCount(), {0, 0}};
          // Taking the timer reschedules it from now, not from its old due time. Example: a 100 ms
          // timer due at t and taken at t+30 next falls due at t+130. Without PM_REMOVE it stays
          // due.
          if (remove & PM_REMOVE) t.due = now + std::chrono::milliseconds(t.elapse);
          return 1;
        }
        // PeekMessage returns here; GetMessage goes on to wait below.
        if (!wait) return -1;
      }
    }
    if (sent) {
      // Runs the procedure with no lock held, then loops to look again.
      Deliver(sent);
      continue;
    }
    // Waits with no objects and no time-out until RetrieveExtra sees something or a timer falls
    // due. The result is ignored because the loop looks again under the lock.
    RetrieveExtra extra(*queue, f);
    WaitOnObjects({}, false, INFINITE, &extra);
  }
}

// The answer of a BOOL call that failed with `error` or succeeded (ERROR_SUCCESS).
BOOL Answer(DWORD error) {
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// The thread whose queue holds the timers of `hwnd` (the caller's own for thread timers); null
// when the window is not there.
std::shared_ptr<ThreadState> TimerOwnerLocked(HWND hwnd) {
  // A null window means thread timers, which live in the caller's own queue.
  if (hwnd == nullptr) return CurrentThreadShared();
  auto w = FindLocked(hwnd);
  return w ? w->owner : nullptr;
}

// The -1 window filter, which passes only messages posted with a null hwnd (see PassesWindow).
HWND ThreadMessagesOnly() { return reinterpret_cast<HWND>(static_cast<intptr_t>(-1)); }

// A filter naming no live window makes GetMessageW and PeekMessageW fail.
bool ValidFilterWindow(HWND hwnd) {
  if (hwnd == nullptr || hwnd == ThreadMessagesOnly()) return true;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return FindLocked(hwnd) != nullptr;
}

// The end of a thread destroys its windows (without messages: there is nobody to run them),
// answers every send still waiting for it, and empties its queue.
void OnThreadExit(ThreadState& thread) {
  std::vector<std::shared_ptr<Window>> gone;
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    // The class count drops here because the window leaves the map without going through
    // RemoveWindowLocked; no WM_DESTROY or WM_NCDESTROY is sent.
    for (auto it = U().windows.begin(); it != U().windows.end();) {
      if (it->second->owner.get() == &thread) {
        it->second->cls->windows--;
        gone.push_back(std::move(it->second));
        it = U().windows.erase(it);
      } else {
        ++it;
      }
    }
    // The queue leaves both the thread and the PostThreadMessageW map in the same locked step.
    queue = std::move(thread.queue);
    U().queues.erase(thread.id);
    if (queue) {
      // Each waiting sender sees done with delivered false, so its SendToOtherThread fails with
      // ERROR_INVALID_WINDOW_HANDLE instead of waiting on.
      for (auto& m : queue->sent) {
        m->done = true;
        if (m->sender) WakeThread(m->sender.get());
      }
    }
  }
  // Destroyed outside the lock.
}

// The comma expression makes the registration run when this variable is initialized, during static
// initialization.
const bool g_hooked = (AddThreadExitHook(&OnThreadExit), true);

// Returns a shared reference, so the window stays usable after the lock is dropped even if it is
// destroyed meanwhile.
std::shared_ptr<Window> Find(HWND hwnd) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return FindLocked(hwnd);
}

// Reads the procedure under the lock and calls it without, so a GWLP_WNDPROC change made by
// another thread takes effect on the next call. A null procedure answers 0.
LRESULT Call(const std::shared_ptr<Window>& w, UINT message, WPARAM wparam, LPARAM lparam) {
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    proc = w->proc;
  }
  return proc != nullptr ? proc(w->hwnd, message, wparam, lparam) : 0;
}

// Sends to a window of another thread and waits for the answer, handling what is sent to
// this thread meanwhile (unless `block`). False on time-out or when the receiver went away.
class SendExtra : public WaitExtra {
 public:
  // Ends the sender's wait with WAIT_OBJECT_0 when the message is answered, or with WAIT_OBJECT_0
  // + 1 when something is sent to the sender meanwhile and `block` is false.
  SendExtra(const SentMessage& m, ThreadState& self, bool block)
      : m_(m), self_(self), block_(block) {}
  bool Ready(DWORD* result) override {
    if (m_.done) {
      *result = WAIT_OBJECT_0;
      return true;
    }
    // Checked after done, so an answer wins over an incoming send when both are present.
    if (!block_ && self_.queue && !self_.queue->sent.empty()) {
      *result = WAIT_OBJECT_0 + 1;
      return true;
    }
    return false;
  }

 private:
  const SentMessage& m_;
  ThreadState& self_;
  bool block_;
};

// The message is queued on the receiver and the receiver is woken in one locked step. The sender
// then loops, waiting and serving sends to itself, until it is answered or the deadline passes.
bool SendToOtherThread(const std::shared_ptr<Window>& w, UINT message, WPARAM wparam,
                       LPARAM lparam, DWORD timeout, bool block, LRESULT* result) {
  ThreadState& self = CurrentThread();
  auto m = std::make_shared<SentMessage>();
  m->hwnd = w->hwnd;
  m->message = message;
  m->wparam = wparam;
  m->lparam = lparam;
  m->sender = CurrentThreadShared();
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (!FindLocked(w->hwnd)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    QueueOf(self);  // the sender can be sent to while it waits
    MessageQueue& q = QueueOf(*w->owner);
    q.sent.push_back(m);
    // Marks new input for a receiver that waits in MsgWaitForMultipleObjectsEx.
    q.changed |= QS_SENDMESSAGE;
    WakeThread(w->owner.get());
  }
  const bool forever = timeout == INFINITE;
  // With INFINITE the deadline is not used. Otherwise the remaining time is worked out afresh on
  // each pass, rounded up. Example: with a 50 ms timeout and 20.4 ms spent delivering an incoming
  // send, ceil(29.6) = 30 ms is left.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout);
  for (;;) {
    DWORD left = INFINITE;
    if (!forever) {
      const auto now = Clock::now();
      left = now >= deadline
                 ? 0
                 : static_cast<DWORD>(
                       std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    SendExtra extra(*m, self, block);
    // With no objects, any result other than the two Ready codes means the time ran out.
    const DWORD r = WaitOnObjects({}, false, left, &extra);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_OBJECT_0 + 1) {
      std::shared_ptr<SentMessage> incoming;
      {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        incoming = TakeSentLocked(QueueOf(self));
      }
      // Nested sends run here, on the sender's thread, before it goes back to waiting.
      if (incoming) Deliver(incoming);
      continue;
    }
    SetLastError(ERROR_TIMEOUT);  // the message stays queued; its answer is dropped
    return false;
  }
  std::lock_guard<std::mutex> guard(DispatcherLock());
  // done without delivered means the window was gone when the receiver came to the message, or the
  // receiver's thread ended.
  if (!m->delivered) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  *result = m->result;
  return true;
}

// Ends MsgWaitForMultipleObjectsEx with WAIT_OBJECT_0 + count, the index just past the handles. It
// does so when input of a kind in `mask` is present (MWMO_INPUTAVAILABLE) or is new since the last
// look.
class InputExtra : public WaitExtra {
 public:
  InputExtra(MessageQueue& q, UINT mask, bool available, DWORD count)
      : q_(q), mask_(mask), available_(available), count_(count) {}
  bool Ready(DWORD* result) override {
    UINT bits = available_ ? Available() : Changed();
    if ((bits & mask_) == 0) return false;
    *result = WAIT_OBJECT_0 + count_;
    return true;
  }
  // Only a QS_TIMER mask needs a wake-up time. In the new-input mode, timers due before the last
  // look are skipped, so they do not end the wait again.
  bool Deadline(Clock::time_point* when) override {
    if ((mask_ & QS_TIMER) == 0) return false;
    return EarliestTimerLocked(q_, nullptr, available_ ? Clock::time_point::min() : q_.looked,
                               when);
  }

 private:
  UINT Available() const {
    UINT bits = 0;
    if (!q_.sent.empty()) bits |= QS_SENDMESSAGE;
    // A pending quit counts as posted input.
    if (!q_.posted.empty() || q_.quit) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    if (TimerDueLocked(q_, nullptr, Clock::now(), Clock::time_point::min())) bits |= QS_TIMER;
    return bits;
  }
  UINT Changed() const {
    UINT bits = q_.changed;
    // A timer counts as new only if it fell due after the last GetMessage or PeekMessage. One
    // already due then does not count until it is taken and falls due again.
    if (TimerDueLocked(q_, nullptr, Clock::now(), q_.looked)) bits |= QS_TIMER;
    return bits;
  }
  MessageQueue& q_;
  UINT mask_;
  bool available_;
  DWORD count_;
};

}  // namespace
}  // namespace detail

using detail::DispatcherLock;
using detail::Find;
using detail::U;

// ---- classes -------------------------------------------------------------------------------

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  // The class name must be a non-empty string; an atom is refused as a name here.
  if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXW) || wc->lpszClassName == nullptr ||
      detail::IsAtom(wc->lpszClassName) || wc->lpszClassName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(DispatcherLock());
  // The duplicate check is per instance. The same name under another instance registers and shares
  // the atom.
  if (detail::FindClassLocked(wc->hInstance, wc->lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<detail::WindowClass>();
  c->folded = detail::Fold(wc->lpszClassName);
  c->instance = wc->hInstance;
  c->info = *wc;
  // The caller's strings are not kept. GetClassInfoExW puts back the name it was asked with, and
  // the menu name reads back as null.
  c->info.lpszClassName = nullptr;
  c->info.lpszMenuName = nullptr;
  auto& atoms = U().atoms;
  auto it = atoms.find(c->folded);
  // Example: the first new name gets 0xC000 and the next one 0xC001. A name seen before, even
  // under another instance or after unregistering, gets its old atom back.
  c->atom = it != atoms.end() ? it->second : (atoms[c->folded] = U().next_atom++);
  U().classes.push_back(c);
  return c->atom;
}

// Copies the fields into a WNDCLASSEXW with the right cbSize and leaves hIconSm null.
ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (wc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSEXW ex{};
  ex.cbSize = sizeof(ex);
  ex.style = wc->style;
  ex.lpfnWndProc = wc->lpfnWndProc;
  ex.cbClsExtra = wc->cbClsExtra;
  ex.cbWndExtra = wc->cbWndExtra;
  ex.hInstance = wc->hInstance;
  ex.hIcon = wc->hIcon;
  ex.hCursor = wc->hCursor;
  ex.hbrBackground = wc->hbrBackground;
  ex.lpszMenuName = wc->lpszMenuName;
  ex.lpszClassName = wc->lpszClassName;
  return RegisterClassExW(&ex);
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance) {
  if (class_name == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    auto c = detail::FindClassLocked(instance, class_name);
    if (!c) {
      error = ERROR_CLASS_DOES_NOT_EXIST;
    } else if (c->windows > 0) {
      error = ERROR_CLASS_HAS_WINDOWS;
    } else {
      auto& classes = U().classes;
      // FindClassLocked returned an element of this vector under the same lock, so find locates
      // it.
      classes.erase(std::find(classes.begin(), classes.end(), c));
    }
  }
  return detail::Answer(error);
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR class_name, LPWNDCLASSEXW wc) {
  if (class_name == nullptr || wc == nullptr) {
    // A null name fails as a missing class, and a null output fails as a bad parameter.
    SetLastError(class_name == nullptr ? ERROR_CLASS_DOES_NOT_EXIST : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ATOM atom = 0;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    auto c = detail::FindClassLocked(instance, class_name);
    if (c) {
      *wc = c->info;
      wc->lpszClassName = class_name;
      atom = c->atom;
    }
  }
  if (atom == 0) SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
  // The atom is the BOOL result: non-zero on success.
  return atom;
}

// Fills only the fields WNDCLASSW has; cbSize is set for the inner call.
BOOL GetClassInfoW(HINSTANCE instance, LPCWSTR class_name, LPWNDCLASSW wc) {
  if (wc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WNDCLASSEXW ex{};
  ex.cbSize = sizeof(ex);
  if (!GetClassInfoExW(instance, class_name, &ex)) return FALSE;
  wc->style = ex.style;
  wc->lpfnWndProc = ex.lpfnWndProc;
  wc->cbClsExtra = ex.cbClsExtra;
  wc->cbWndExtra = ex.cbWndExtra;
  wc->hInstance = ex.hInstance;
  wc->hIcon = ex.hIcon;
  wc->hCursor = ex.hCursor;
  wc->hbrBackground = ex.hbrBackground;
  wc->lpszMenuName = ex.lpszMenuName;
  wc->lpszClassName = ex.lpszClassName;
  return TRUE;
}

// ---- windows -------------------------------------------------------------------------------

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID parameter) {
  if (class_name == nullptr) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  auto w = std::make_shared<detail::Window>();
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    // The class and parent are checked under the lock. The lock is then dropped while the window
    // is filled in.
    w->cls = detail::FindClassLocked(instance, class_name);
    if (!w->cls) {
      error = ERROR_CANNOT_FIND_WND_CLASS;
    } else if (parent != nullptr && parent != HWND_MESSAGE && !detail::FindLocked(parent)) {
      error = ERROR_INVALID_WINDOW_HANDLE;
    }
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  w->owner = detail::CurrentThreadShared();
  w->kind = parent == nullptr        ? detail::Kind::kTopLevel
            : parent == HWND_MESSAGE ? detail::Kind::kMessageOnly
                                     : detail::Kind::kChild;
  w->parent = parent;
  w->instance = instance;
  w->proc = w->cls->info.lpfnWndProc;
  // A negative cbWndExtra gives no extra bytes.
  w->extra.assign(static_cast<size_t>(std::max(0, w->cls->info.cbWndExtra)), 0);
  w->folded_title = detail::Fold(window_name);
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    // The creating thread gets its queue here, so every window's owner has one and
    // PostThreadMessageW can reach that thread.
    detail::QueueOf(*w->owner);
    w->hwnd = reinterpret_cast<HWND>(U().next_handle);
    U().next_handle += 4;
    // From here the window is visible to other threads, before WM_NCCREATE runs.
    U().windows[reinterpret_cast<uintptr_t>(w->hwnd)] = w;
    w->cls->windows++;
  }
  // An aggregate in CREATESTRUCTW's member order, which puts cy before cx and y before x.
  CREATESTRUCTW cs{parameter, instance, menu,      parent,      height,   width,
                   y,         x,        static_cast<LONG>(style), window_name, class_name, ex_style};
  const LPARAM cs_param = reinterpret_cast<LPARAM>(&cs);
  // A zero answer to WM_NCCREATE fails creation: only WM_NCDESTROY follows, and the window leaves
  // the map without WM_DESTROY.
  if (detail::Call(w, WM_NCCREATE, 0, cs_param) == 0) {
    detail::Call(w, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> guard(DispatcherLock());
    detail::RemoveWindowLocked(w);
    return nullptr;
  }
  // A -1 from WM_CREATE goes through the full DestroyWindow path, so both WM_DESTROY and
  // WM_NCDESTROY reach the procedure.
  if (detail::Call(w, WM_CREATE, 0, cs_param) == -1) {
    DestroyWindow(w->hwnd);
    return nullptr;
  }
  return w->hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  std::shared_ptr<detail::Window> w;
  DWORD error = ERROR_SUCCESS;
  bool already = false;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    w = detail::FindLocked(hwnd);
    if (!w) {
      error = ERROR_INVALID_WINDOW_HANDLE;
    } else if (w->owner.get() != &detail::CurrentThread()) {
      error = ERROR_ACCESS_DENIED;  // only the owning thread may destroy a window
    } else if (w->destroying) {
      already = true;
    } else {
      w->destroying = true;
      // Its posted messages stay until WM_NCDESTROY has run: a window whose messages carry
      // objects it owns takes them off its queue there and frees them. Nothing more is
      // posted to it from now on (PostMessageW fails and the sender keeps what it sent).
      detail::PurgeTimersLocked(*w);
    }
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  if (already) return TRUE;
  // Both messages run with no lock held. The window is still in the map during them, so its handle
  // still works inside the procedure.
  detail::Call(w, WM_DESTROY, 0, 0);
  detail::Call(w, WM_NCDESTROY, 0, 0);
  std::lock_guard<std::mutex> guard(DispatcherLock());
  detail::RemoveWindowLocked(w);  // from here on the handle names no window
  return TRUE;
}

// Also false for a window whose owner thread has exited.
BOOL IsWindow(HWND hwnd) { return Find(hwnd) ? TRUE : FALSE; }

// Only WM_NCCREATE (TRUE, so creation goes on) and WM_CLOSE (destroys the window) get handling;
// every other message answers 0.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    default:
      return 0;
  }
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  DWORD error = ERROR_SUCCESS;
  LONG_PTR value = 0;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    auto w = detail::FindLocked(hwnd);
    if (!w) {
      error = ERROR_INVALID_WINDOW_HANDLE;
    } else if (index >= 0) {
      // A non-negative index is a byte offset into the extra bytes, and the whole LONG_PTR must
      // fit. Example: with cbWndExtra 16 and an 8-byte LONG_PTR, offsets 0 to 8 work and 9 fails.
      if (static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        error = 1413;  // ERROR_INVALID_INDEX
      } else {
        // Copied byte by byte, so any offset works without alignment.
        std::copy_n(w->extra.data() + index, sizeof(value), reinterpret_cast<char*>(&value));
      }
    } else {
      switch (index) {
        case GWLP_USERDATA: value = w->user_data; break;
        case GWLP_HINSTANCE: value = reinterpret_cast<LONG_PTR>(w->instance); break;
        case GWLP_WNDPROC: value = reinterpret_cast<LONG_PTR>(w->proc); break;
        case GWLP_ID: value = w->id; break;
        default: error = 1413;
      }
    }
  }
  // On failure the result is 0, which can also be a stored value, so the last error is what tells
  // the two apart.
  if (error != ERROR_SUCCESS) SetLastError(error);
  return value;
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  DWORD error = ERROR_SUCCESS;
  LONG_PTR previous = 0;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    auto w = detail::FindLocked(hwnd);
    if (!w) {
      error = ERROR_INVALID_WINDOW_HANDLE;
    } else if (index >= 0) {
      if (static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) {
        error = 1413;
      } else {
        char* at = w->extra.data() + index;
        // The old value is read before the new one is written, so the previous contents are what
        // gets returned.
        std::copy_n(at, sizeof(previous), reinterpret_cast<char*>(&previous));
        std::copy_n(reinterpret_cast<const char*>(&value), sizeof(value), at);
      }
    } else {
      switch (index) {
        case GWLP_USERDATA:
          previous = w->user_data;
          w->user_data = value;
          break;
        case GWLP_HINSTANCE:
          previous = reinterpret_cast<LONG_PTR>(w->instance);
          w->instance = reinterpret_cast<HINSTANCE>(value);
          break;
        case GWLP_WNDPROC:
          previous = reinterpret_cast<LONG_PTR>(w->proc);
          // A new procedure applies from the next Call or Deliver, which read it under the lock.
          w->proc = reinterpret_cast<WNDPROC>(value);
          break;
        case GWLP_ID:
          previous = w->id;
          w->id = value;
          break;
        default:
          error = 1413;
      }
    }
  }
  // On success the last error is left as it was, as Win32 does.
  if (error != ERROR_SUCCESS) SetLastError(error);
  return previous;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id) {
  auto w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Every window lives in this process, so the process id is this process's own.
  if (process_id != nullptr) *process_id = static_cast<DWORD>(getpid());
  return w->owner->id;
}

HWND FindWindowExW(HWND parent, HWND child_after, LPCWSTR class_name, LPCWSTR window_name) {
  const bool by_atom = class_name != nullptr && detail::IsAtom(class_name);
  // The class can be an atom. A null class or a null title matches any.
  const std::u16string folded_class = by_atom ? std::u16string() : detail::Fold(class_name);
  const std::u16string folded_title = detail::Fold(window_name);
  DWORD error = ERROR_SUCCESS;
  HWND found = nullptr;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (parent != nullptr && parent != HWND_MESSAGE && !detail::FindLocked(parent)) {
      error = ERROR_INVALID_WINDOW_HANDLE;
    } else if (child_after != nullptr && !detail::FindLocked(child_after)) {
      // Nothing comes after a window that is not there (no error, as Wine shows).
    } else {
      // The most recently created window comes first, as Win32 enumerates them.
      auto& windows = U().windows;
      auto it = windows.rbegin();
      if (child_after != nullptr) {
        // A reverse iterator built from find points at the element before child_after in the map,
        // the next older window, so the search goes on after it.
        it = std::make_reverse_iterator(windows.find(reinterpret_cast<uintptr_t>(child_after)));
      }
      for (; it != windows.rend(); ++it) {
        const detail::Window& w = *it->second;
        // Windows of exited owners are skipped, as FindLocked does.
        if (w.owner->exited) continue;
        // A null parent lists top-level windows, HWND_MESSAGE lists message-only ones, and a
        // window lists its direct children.
        const bool in_list = parent == HWND_MESSAGE ? w.kind == detail::Kind::kMessageOnly
                             : parent == nullptr    ? w.kind == detail::Kind::kTopLevel
                                                    : (w.kind == detail::Kind::kChild && w.parent == parent);
        if (!in_list) continue;
        if (class_name != nullptr &&
            !(by_atom ? w.cls->atom == detail::AtomOf(class_name) : w.cls->folded == folded_class)) {
          continue;
        }
        // Titles compare as folded text. A given empty title matches only windows created with an
        // empty or null name.
        if (window_name != nullptr && w.folded_title != folded_title) continue;
        found = w.hwnd;
        break;
      }
    }
  }
  if (error != ERROR_SUCCESS) SetLastError(error);
  return found;
}

// ---- posting and sending -------------------------------------------------------------------

namespace {
// Called with the dispatcher lock held, and makes the target's queue if it is missing. Once 10000
// messages wait, it fails without queuing.
BOOL PostTo(detail::ThreadState& thread, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  detail::MessageQueue& q = detail::QueueOf(thread);
  if (q.posted.size() >= detail::kPostQuota) return FALSE;
  q.posted.push_back(MSG{hwnd, message, wparam, lparam, GetTickCount(), {0, 0}});
  q.changed |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  // Wakes the thread whatever it waits on; the WaitExtra of its wait decides whether the post ends
  // the wait.
  detail::WakeThread(&thread);
  return TRUE;
}
}  // namespace

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (hwnd == nullptr) {  // a thread message to the calling thread
      if (!PostTo(detail::CurrentThread(), nullptr, message, wparam, lparam)) {
        error = ERROR_NOT_ENOUGH_QUOTA;
      }
    } else {
      auto w = detail::FindLocked(hwnd);
      if (!w || w->destroying) {
        error = ERROR_INVALID_WINDOW_HANDLE;
      } else if (!PostTo(*w->owner, hwnd, message, wparam, lparam)) {
        error = ERROR_NOT_ENOUGH_QUOTA;
      }
    }
  }
  return detail::Answer(error);
}

BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    std::shared_ptr<detail::ThreadState> thread;
    auto it = U().queues.find(thread_id);
    // The entry is weak: the thread state may be gone, and lock() then gives null.
    if (it != U().queues.end()) thread = it->second.lock();
    // The caller itself is accepted even without a queue, because PostTo makes one.
    if (thread_id == detail::CurrentThread().id) thread = detail::CurrentThreadShared();
    if (!thread || thread->exited) {
      error = ERROR_INVALID_THREAD_ID;  // only a thread with a message queue takes posts
    } else if (!PostTo(*thread, nullptr, message, wparam, lparam)) {
      error = ERROR_NOT_ENOUGH_QUOTA;
    }
  }
  return detail::Answer(error);
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A same-thread send calls the procedure directly, with no queue involved.
  if (w->owner.get() == &detail::CurrentThread()) return detail::Call(w, message, wparam, lparam);
  LRESULT result = 0;
  // On failure the result stays 0.
  detail::SendToOtherThread(w, message, wparam, lparam, INFINITE, false, &result);
  return result;
}

LRESULT SendMessageTimeoutW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT flags,
                            UINT timeout, PDWORD_PTR result) {
  auto w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LRESULT answer = 0;
  if (w->owner.get() == &detail::CurrentThread()) {
    answer = detail::Call(w, message, wparam, lparam);
  } else if (!detail::SendToOtherThread(w, message, wparam, lparam, timeout,
                                        (flags & SMTO_BLOCK) != 0, &answer)) {
    // A time-out or a vanished receiver returns 0; the last error tells which.
    return 0;
  }
  if (result != nullptr) *result = static_cast<DWORD_PTR>(answer);
  return 1;
}

BOOL GetMessageW(LPMSG message, HWND hwnd, UINT filter_min, UINT filter_max) {
  if (message == nullptr) {
    SetLastError(ERROR_NOACCESS);
    // -1 is GetMessageW's error return, distinct from FALSE, which means WM_QUIT.
    return -1;
  }
  if (!detail::ValidFilterWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  // Retrieve returns 1 or 0 here, never -1, because it waits.
  return detail::Retrieve(message, detail::Filter{hwnd, filter_min, filter_max}, PM_REMOVE, true);
}

BOOL PeekMessageW(LPMSG message, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  if (message == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (!detail::ValidFilterWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Maps 1 and 0 (WM_QUIT) to TRUE, and -1 to FALSE.
  return detail::Retrieve(message, detail::Filter{hwnd, filter_min, filter_max}, remove, false) >= 0;
}

BOOL TranslateMessage(const MSG*) {
  return FALSE;  // there is no keyboard input to translate into characters
}

LRESULT DispatchMessageW(const MSG* message) {
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A timer message carrying a TIMERPROC calls it directly, even for a null window, with the
  // current tick count.
  if (message->message == WM_TIMER && message->lParam != 0) {
    reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam,
                                                 GetTickCount());
    return 0;
  }
  // Thread messages have no procedure to run.
  if (message->hwnd == nullptr) return 0;
  auto w = Find(message->hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (w->owner.get() != &detail::CurrentThread()) {
    SetLastError(1408);  // ERROR_WINDOW_OF_OTHER_THREAD
    return 0;
  }
  return detail::Call(w, message->message, message->wParam, message->lParam);
}

// Sets the flag instead of queuing a message, and wakes nobody: the queue is the caller's own, and
// the caller is running.
void PostQuitMessage(int exit_code) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  detail::MessageQueue& q = detail::QueueOf(detail::CurrentThread());
  q.quit = true;
  q.quit_code = exit_code;
  q.changed |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

// ---- timers --------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC timer_proc) {
  // Clamped into the allowed range; for example, 0 becomes USER_TIMER_MINIMUM.
  elapse = std::min(std::max(elapse, USER_TIMER_MINIMUM), USER_TIMER_MAXIMUM);
  UINT_PTR result = 0;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    const auto owner = detail::TimerOwnerLocked(hwnd);
    if (owner) {
      detail::MessageQueue& q = detail::QueueOf(*owner);
      if (hwnd == nullptr) {
        // A thread timer keeps its id only if a thread timer with that id already exists.
        // Otherwise it takes the next id from next_thread_timer.
        const bool known = id != 0 && std::any_of(q.timers.begin(), q.timers.end(), [&](const auto& t) {
                             return t.hwnd == nullptr && t.id == id;
                           });
        if (!known) id = q.next_thread_timer++;
      }
      const auto due = detail::Clock::now() + std::chrono::milliseconds(elapse);
      // Setting an existing (hwnd, id) pair restarts that timer with the new period and procedure
      // instead of adding a second one.
      auto it = std::find_if(q.timers.begin(), q.timers.end(),
                             [&](const auto& t) { return t.hwnd == hwnd && t.id == id; });
      if (it != q.timers.end()) {
        it->elapse = elapse;
        it->due = due;
        it->proc = timer_proc;
      } else {
        q.timers.push_back(detail::Timer{hwnd, id, elapse, due, timer_proc});
      }
      detail::WakeThread(owner.get());  // its wait may now end sooner
      result = hwnd == nullptr ? id : (id != 0 ? id : 1);
    }
  }
  // Zero only when the window was not found.
  if (result == 0) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return result;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    const auto owner = detail::TimerOwnerLocked(hwnd);
    if (!owner) {
      error = ERROR_INVALID_WINDOW_HANDLE;
    } else {
      detail::MessageQueue& q = detail::QueueOf(*owner);
      auto it = std::find_if(q.timers.begin(), q.timers.end(),
                             [&](const auto& t) { return t.hwnd == hwnd && t.id == id; });
      if (it == q.timers.end()) {
        // No timer with this (hwnd, id) pair; a thread timer needs the id SetTimer returned.
        error = ERROR_INVALID_PARAMETER;
      } else {
        q.timers.erase(it);
      }
    }
  }
  return detail::Answer(error);
}

// ---- waits with messages -------------------------------------------------------------------

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wake_mask, DWORD flags) {
  if ((flags & ~(MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // waiting for all handles is not supported
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<detail::KernelObject>> objects;
  // WaitObjectsOf is given a limit one below MAXIMUM_WAIT_OBJECTS, leaving one slot of the index
  // range for the queue.
  if (!detail::WaitObjectsOf(count, handles, MAXIMUM_WAIT_OBJECTS - 1, &objects)) {
    return WAIT_FAILED;
  }
  detail::MessageQueue* queue;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    // Makes the queue if needed, so there is input to wait on. InputExtra reads it only inside the
    // wait, under the lock.
    queue = &detail::QueueOf(detail::CurrentThread());
  }
  // count is the index the queue answers with, just past the handles.
  detail::InputExtra extra(*queue, wake_mask, (flags & MWMO_INPUTAVAILABLE) != 0, count);
  // With MWMO_ALERTABLE, the wait can also run the completion routines queued in
  // ThreadState::apcs.
  return detail::AlertableWait(objects, false, milliseconds, &extra,
                               (flags & MWMO_ALERTABLE) != 0);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD milliseconds, DWORD wake_mask) {
  if (wait_all) {
    SetLastError(ERROR_INVALID_PARAMETER);  // not supported
    return WAIT_FAILED;
  }
  // A wait with flags 0: it ends on new input of the mask, not on input that was already there.
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wake_mask, 0);
}

}  // namespace win32
