/*
 * Gives a test a UI on its own thread that drives the store manager as a UI program does, plus a
 * fixture that keeps the kernel service stopped around each test. TestUi registers a message-only
 * main frame. Its WndProc logs each WM_KRN_* message and passes kernel messages to the manager.
 * Recorder listeners append what they hear to the same TestUi, and one mutex guards both logs. The
 * Diagnostics helpers serialize a request, send it to the service's Diagnostics module and parse
 * the answer. A TestUi is pumped on the thread that built it, and TearDown destroys it before
 * stopping the service.
 */
#include "tests/kernel_link/kernel_ui.h"

#include <gtest/gtest.h>

#include <utility>

using namespace win32;

namespace kernel_test {
namespace {

const WCHAR kWindowClass[] = TEXT("VeltoKernelTestMainFrame");

std::string Bytes(const BYTE* data, DWORD size) {
  // A null payload pointer yields an empty string whatever size is given.
  return data != nullptr ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

}  // namespace

std::string Utf8(const vt::WString& text) { return vt::Utf16ToUtf8(text); }

std::string Serialized(const google::protobuf::MessageLite& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

// The process id makes the name differ between test processes running at the same time.
std::string OwnUiName() { return "DOZAZOZU" + std::to_string(GetCurrentProcessId()); }

// ---- listeners ---------------------------------------------------------------------------------

Recorder::Recorder(TestUi* ui, const vt::WChar* name) : Velto_ListenData(name), m_pUi(ui) {}

int Recorder::OnKernelHandle(void* pMsg) {
  const CMsg* message = static_cast<const CMsg*>(pMsg);
  // Every field is copied into UTF-8 strings, so the record outlives the message, which the
  // manager frees after dispatch.
  m_pUi->Record(Heard{Utf8(m_szName), Utf8(message->szCommand), Utf8(message->szSource), Utf8(message->szTarget),
                      Bytes(message->GetPayload(), message->GetPayloadSize())});
  return 1;
}

// ---- the UI ------------------------------------------------------------------------------------

TestUi::TestUi() : m_pManager(CVeltoStoreMgr::GetInstance()) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &TestUi::WndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);  // fails harmlessly when registered by an earlier test
  // HWND_MESSAGE makes a message-only window: it is never shown, and messages posted to it are
  // handled only when the constructing thread pumps.
  m_hWnd = CreateWindowExW(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
  // Until this runs the window has no user data, so messages sent during CreateWindowExW reach
  // WndProc with a null self and go to DefWindowProcW.
  SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  m_pManager->SetMainFrame(m_hWnd);
}

TestUi::~TestUi() {
  // The link is closed first and the queue pumped while the window and main frame still exist, so
  // queued kernel messages reach the manager before it is detached and destroyed.
  m_pManager->CloseKernelHandle();
  PumpPending();  // messages for the window are freed by the manager, not lost
  m_pManager->SetMainFrame(nullptr);
  DestroyWindow(m_hWnd);
  CVeltoStoreMgr::DestroyInstance();
}

bool TestUi::StartService() {
  m_pManager->EnableVtKernel();
  return WaitForKernelChannel();
}

LRESULT CALLBACK TestUi::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<TestUi*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages are recognised by number, so every value from WM_KRN_MESSAGE up to
  // WM_KRN_CHANNEL_DOWN is logged.
  if (self != nullptr && message >= WM_KRN_MESSAGE && message <= WM_KRN_CHANNEL_DOWN) {
    {
      // The lock is released before OnKernelHandle. If the manager's handling reaches a Recorder,
      // its Record takes this same non-recursive mutex, which would deadlock if it were still
      // held.
      std::lock_guard<std::mutex> guard(self->m_lock);
      self->m_messages.push_back(message);
    }
    // What a UI does with a kernel message: hand it to the manager, which frees it.
    if (message == WM_KRN_MESSAGE) self->m_pManager->OnKernelHandle(reinterpret_cast<void*>(wParam));
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool TestUi::PumpUntil(const std::function<bool()>& done, DWORD limitMs, DWORD recheckMs) {
  // Unsigned subtraction keeps the elapsed time right across a GetTickCount wrap.
  const DWORD start = GetTickCount();
  for (;;) {
    PumpPending();
    if (done()) return true;
    const DWORD spent = GetTickCount() - start;
    if (spent >= limitMs) return false;
    const DWORD left = limitMs - spent;
    // Sleeps until a message arrives or the shorter of the time left and recheckMs passes. With a
    // limit of 5000, 4950 spent and recheckMs 100, it waits 50. The default of 0xFFFFFFFF means
    // only messages or the limit wake it.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, left < recheckMs ? left : recheckMs, QS_ALLINPUT);
  }
}

void TestUi::PumpPending() {
  MSG msg;
  // Messages posted while dispatching are drained by the same loop before it returns.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

std::vector<UINT> TestUi::Messages() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_messages;
}

size_t TestUi::Count(UINT message) const {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t n = 0;
  // Repeats count separately: two WM_KRN_CONNECTED entries give 2.
  for (UINT m : m_messages) n += m == message ? 1 : 0;
  return n;
}

std::vector<Heard> TestUi::HeardMessages() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_heard;
}

// Both logs are cleared under one lock, so no reader sees one emptied and not the other.
void TestUi::Forget() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_messages.clear();
  m_heard.clear();
}

void TestUi::Record(Heard heard) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_heard.push_back(std::move(heard));
}

bool TestUi::SendDiagnostics(const vt::WChar* command, const std::string& payload, std::string* answer) {
  CMsg reply;
  // The manager takes a non-const buffer, hence the const_cast; an empty payload passes size 0.
  const int answered = m_pManager->SendKrnMsg(TEXT("Diagnostics"), command, const_cast<char*>(payload.data()),
                                              static_cast<unsigned long>(payload.size()), reply);
  // The answer is written even when answered is not 1, from whatever the reply holds then.
  if (answer != nullptr) *answer = Bytes(reply.GetPayload(), reply.GetPayloadSize());
  return answered == 1;
}

bool TestUi::Stats(VeltoEngine::DiagStats* stats) {
  std::string answer;
  // Short-circuits: stats is parsed only when the send reported an answer.
  return SendDiagnostics(TEXT("Stats"), std::string(), &answer) && stats->ParseFromString(answer);
}

bool TestUi::AwaitFigures(VeltoEngine::DiagAwait want, VeltoEngine::DiagStats* reached) {
  // want is a copy, so the kWaitMs default never changes the caller's message.
  if (want.milliseconds() == 0) want.set_milliseconds(kWaitMs);
  std::string bytes, answer;
  want.SerializeToString(&bytes);
  VeltoEngine::DiagStats stats;
  if (!SendDiagnostics(TEXT("AwaitFigures"), bytes, &answer) || !stats.ParseFromString(answer)) return false;
  // reached is written only when the service answered and the answer parsed.
  if (reached != nullptr) *reached = stats;
  return true;
}

bool TestUi::LinkAndSubscribe() {
  // The count is taken before linking, so a WM_KRN_CONNECTED left from an earlier link cannot end
  // the wait; exactly one new one must arrive.
  const size_t connected = Count(WM_KRN_CONNECTED);
  EXPECT_EQ(m_pManager->InitKrnIPCClient(), 1);
  if (!PumpUntil([&] { return Count(WM_KRN_CONNECTED) == connected + 1; })) {
    ADD_FAILURE() << "not connected";
    return false;
  }
  VeltoEngine::DiagHold limit;
  limit.set_milliseconds(kWaitMs);
  std::string bytes;
  limit.SerializeToString(&bytes);
  // The time limit travels in the serialized DiagHold; success means only that the Diagnostics
  // module answered.
  const bool subscribed = SendDiagnostics(TEXT("WaitSubscribed"), bytes);
  EXPECT_TRUE(subscribed) << "not subscribed";
  return subscribed;
}

uint32_t TestUi::Push(uint32_t count, uint32_t size) {
  VeltoEngine::DiagPush push;
  push.set_count(count);
  push.set_size(size);
  std::string bytes, answer;
  push.SerializeToString(&bytes);
  VeltoEngine::DiagPushDone done;
  // A failed send or parse returns 0, the same as a push of nothing.
  if (!SendDiagnostics(TEXT("Push"), bytes, &answer) || !done.ParseFromString(answer)) return 0;
  return done.pushed();
}

void KernelUiTest::SetUp() {
  // A fatal failure here skips the test body, and no TestUi is made.
  ASSERT_TRUE(StopKernelService());  // none left over from elsewhere
  ui_.reset(new TestUi);
}

void KernelUiTest::TearDown() {
  // The UI goes first, so its link and window are closed before the service is stopped.
  ui_.reset();
  EXPECT_TRUE(StopKernelService());
  if (watchedService_ != nullptr) {
    // Starts at 99, so a failed GetExitCodeProcess still fails the exit check instead of reading
    // as 0.
    DWORD code = 99;
    EXPECT_EQ(WaitForSingleObject(watchedService_, kWaitMs), WAIT_OBJECT_0);
    GetExitCodeProcess(watchedService_, &code);
    EXPECT_EQ(code, 0u) << "the service did not end cleanly (under LSan: it leaked; see its report above)";
    CloseHandle(watchedService_);
    watchedService_ = nullptr;
  }
}

void KernelUiTest::StartWatchedService(const std::vector<std::pair<std::string, std::string>>& settings) {
  // One watched service per test; a second call fails the test.
  ASSERT_EQ(watchedService_, nullptr);
  watchedService_ = StartKernelServiceProcess(settings);
  ASSERT_NE(watchedService_, nullptr);
}

void KernelUiTest::Connect() {
  ASSERT_TRUE(ui_->StartService());
  Link();
}

void KernelUiTest::Link() { ASSERT_TRUE(ui_->LinkAndSubscribe()); }

void KernelUiTest::WaitSubscribed() {
  VeltoEngine::DiagHold limit;
  limit.set_milliseconds(kWaitMs);
  std::string bytes;
  limit.SerializeToString(&bytes);
  // The same request LinkAndSubscribe ends with, for a link the test opened itself; no answer
  // fails the test at once.
  ASSERT_TRUE(ui_->SendDiagnostics(TEXT("WaitSubscribed"), bytes));
}

std::vector<VeltoEngine::DiagJournalEntry> TestUi::Journal(uint64_t first) {
  std::vector<VeltoEngine::DiagJournalEntry> entries;
  for (;;) {
    VeltoEngine::DiagJournalQuery query;
    query.set_first(first);
    std::string bytes, answer;
    query.SerializeToString(&bytes);
    VeltoEngine::DiagJournalPage page;
    if (!SendDiagnostics(TEXT("Journal"), bytes, &answer) || !page.ParseFromString(answer)) {
      ADD_FAILURE() << "the journal could not be read";
      return entries;
    }
    for (const auto& entry : page.entries()) entries.push_back(entry);
    // The query itself is journalled: stop once the page reached what was there when it ran.
    if (page.entries_size() == 0 || page.next() + 1 >= page.total()) return entries;
    first = page.next();
  }
}

uint64_t TestUi::JournalSize() {
  VeltoEngine::DiagJournalQuery query;
  // The page's entries are not read here; only total is used, and 0 also comes back when the
  // service did not answer.
  query.set_max(0);
  std::string bytes, answer;
  query.SerializeToString(&bytes);
  VeltoEngine::DiagJournalPage page;
  if (!SendDiagnostics(TEXT("Journal"), bytes, &answer) || !page.ParseFromString(answer)) return 0;
  return page.total();
}

}  // namespace kernel_test
