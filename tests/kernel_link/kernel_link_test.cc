// The kernel link end to end: this process is a UI on the library, and the kernel service runs
// as its own process, started by EnableVtKernel. What the service received is read back from
// its journal; what it pushes comes from its Diagnostics module.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/kernel_link/kernel_ui.h"
#include "tests/kernel_link/raw_frames.h"
#include "tests/support/host.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using namespace kernel_test;
using testing_support::LogCapture;

namespace {

class KernelLink : public KernelUiTest {
 protected:
  // Has the service push `count` messages of `size` filler bytes; returns once they are pushed.
  uint32_t Push(uint32_t count, uint32_t size = 4) { return ui_->Push(count, size); }
  uint32_t PushRaw(const std::vector<std::string>& bodies) {
    VeltoEngine::DiagPushRaw push;
    for (const std::string& body : bodies) push.add_bodies(body);
    std::string answer;
    VeltoEngine::DiagPushDone done;
    if (!ui_->SendDiagnostics(TEXT("PushRaw"), Serialized(push), &answer) || !done.ParseFromString(answer)) return 0;
    return done.pushed();
  }
  bool PumpUntilHeard(size_t count) {
    return ui_->PumpUntil([&] { return ui_->HeardMessages().size() >= count; });
  }
  std::vector<VeltoEngine::DiagJournalEntry> EntriesOf(const std::string& request, const std::string& command = "") {
    std::vector<VeltoEngine::DiagJournalEntry> found;
    for (const auto& entry : ui_->Journal()) {
      if (entry.request() == request && (command.empty() || entry.command() == command)) found.push_back(entry);
    }
    return found;
  }
};

// ---- connecting ----------------------------------------------------------------------------------

TEST_F(KernelLink, WithoutTheServiceTheLinkFailsAndSaysSoOnce) {
  EXPECT_EQ(manager()->InitKrnIPCClient(), 0);
  EXPECT_EQ(manager()->GetKernelSafeHandle(), nullptr);
  ui_->PumpPending();
  EXPECT_EQ(ui_->Messages(), std::vector<UINT>{WM_KRN_CONNECT_FAILED});
  // Commands go nowhere and say so.
  EXPECT_EQ(manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), nullptr, 0, vt::WString()), 0);
  CMsg answer;
  EXPECT_EQ(manager()->SendKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), nullptr, 0, answer), 0);
}

TEST_F(KernelLink, ConnectingSubscribesWithZeroAndThisProcessId) {
  Connect();
  EXPECT_NE(manager()->GetKernelSafeHandle(), nullptr);
  EXPECT_EQ(ui_->Messages(), std::vector<UINT>{WM_KRN_CONNECTED});
  const auto subscriptions = EntriesOf("InitTask");
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(subscriptions[0].payload(), LittleEndian(0) + LittleEndian(GetCurrentProcessId()));
  EXPECT_EQ(subscriptions[0].process_id(), GetCurrentProcessId());
}

TEST_F(KernelLink, ASecondServiceFindsTheChannelServedAndLeaves) {
  Connect();
  const char* log = std::getenv("VELTO_SERVICE_LOG");
  ASSERT_NE(log, nullptr);
  const vt::WString logPath = vt::Utf8ToUtf16(log);
  const std::string kLeaving = "the kernel channel is served already: this one ends";
  auto leavings = [&] {
    std::string text;
    testing_support::TempDir::ReadBytes(logPath, &text);
    size_t n = 0;
    for (size_t at = text.find(kLeaving); at != std::string::npos; at = text.find(kLeaving, at + 1)) ++n;
    return n;
  };
  const size_t before = leavings();
  manager()->EnableVtKernel();  // a second one, which must leave the first alone
  ASSERT_TRUE(ui_->PumpUntil([&] { return leavings() == before + 1; }, kWaitMs, 20));
  EXPECT_EQ(Push(1), 1u);
  VeltoEngine::DiagStats stats;
  std::string answer;
  ASSERT_TRUE(ui_->SendDiagnostics(TEXT("Stats"), std::string(), &answer));
  ASSERT_TRUE(stats.ParseFromString(answer));
  EXPECT_EQ(stats.subscriptions(), 1u);
}

// ---- pushed messages --------------------------------------------------------------------------------

TEST_F(KernelLink, APushWithMoreFillerThanAMessageMayCarryIsRefusedAndTheServiceGoesOn) {
  Connect();
  EXPECT_EQ(Push(1, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(Push(2), 2u);
}

TEST_F(KernelLink, PushedMessagesReachEveryListenerInNameOrderOnce) {
  Recorder a(ui_.get(), TEXT("a")), b(ui_.get(), TEXT("B")), c(ui_.get(), TEXT("c"));
  Connect();
  ASSERT_EQ(Push(3), 3u);
  ASSERT_TRUE(PumpUntilHeard(9));
  const auto heard = ui_->HeardMessages();
  ASSERT_EQ(heard.size(), 9u);
  for (size_t i = 0; i < heard.size(); ++i) {
    static const char* const kOrder[] = {"B", "a", "c"};  // code-unit order: upper case first
    EXPECT_EQ(heard[i].listener, kOrder[i % 3]);
    EXPECT_EQ(heard[i].command, "Pushed");
    EXPECT_EQ(heard[i].source, "Diagnostics");
    EXPECT_EQ(heard[i].target, OwnUiName());
    VeltoEngine::DiagPushed pushed;
    ASSERT_TRUE(pushed.ParseFromString(heard[i].payload));
    EXPECT_EQ(pushed.sequence(), i / 3);
  }
  EXPECT_EQ(ui_->Count(WM_KRN_MESSAGE), 3u);
}

TEST_F(KernelLink, TheUiSubscribesAgainWhenTheServiceEndsItsSubscription) {
  Recorder listener(ui_.get(), TEXT("l"));
  Connect();
  manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("EndSubscription"), nullptr, 0, vt::WString());
  // The end reaches the UI's agent, which subscribes again at once.
  ASSERT_TRUE(ui_->PumpUntil([&] { return EntriesOf("InitTask").size() == 2; }, kWaitMs, 20));
  WaitSubscribed();
  ASSERT_EQ(Push(2), 2u);
  ASSERT_TRUE(PumpUntilHeard(2));
  EXPECT_EQ(ui_->Count(WM_KRN_CONNECTED), 1u);  // nothing else was said to the window
  EXPECT_EQ(ui_->Count(WM_KRN_CHANNEL_DOWN), 0u);
}

// Bodies that no kernel should push: each is freed, dispatched only when its target is this
// UI's name, and none disturbs the messages after it.
TEST_F(KernelLink, MalformedOrForeignMessagesAreFreedAndTheRestArrive) {
  Recorder listener(ui_.get(), TEXT("l"));
  LogCapture log;
  Connect();
  const vt::WString me = vt::Utf8ToUtf16(OwnUiName());
  const vt::WString other = vt::Utf8ToUtf16("DOZAZOZU" + std::to_string(GetCurrentProcessId() + 1));
  vt::WString lower = me;
  lower[0] = 'd';
  const std::vector<std::string> bodies = {
      KrnMsgBody(TEXT("ForOther"), TEXT("K"), other, "x", 1),             // another UI's
      KrnMsgBody(TEXT("Lower"), TEXT("K"), lower, "x", 1),                // the name in another case
      KrnMsgBody(TEXT("Empty"), TEXT("K"), TEXT(""), "x", 1),                  // no one's
      KrnMsgBody(TEXT("Long"), TEXT("K"), me + TEXT("0123456789ABCDEFGHIJKLMNOPQRSTUV"), "x", 1),  // cut to 39: no match
      KrnMsgBody(TEXT("Short"), TEXT("K"), me, "", 0).substr(0, 100),     // too short for a CMsg: empty
      LittleEndian(0x101).substr(0, 2),                         // a 32-bit field cut short
      KrnMsgBody(TEXT("Liar"), TEXT("K"), me, "1234", 100),               // announces more than it has
      KrnMsgBody(TEXT("Good"), TEXT("K"), me, "payload", 7),
  };
  ASSERT_EQ(PushRaw(bodies), bodies.size());
  ASSERT_TRUE(PumpUntilHeard(2));
  ui_->PumpPending();
  const auto heard = ui_->HeardMessages();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].command, "Liar");
  EXPECT_EQ(heard[0].payload, "");  // the payload that did not come is not made up
  EXPECT_EQ(heard[1].command, "Good");
  EXPECT_EQ(heard[1].payload, "payload");
  // Every body but the undecodable one reached the window, and the manager freed them all.
  EXPECT_EQ(ui_->Count(WM_KRN_MESSAGE), bodies.size() - 1);
  EXPECT_EQ(log.CountContaining("onResponse"), 1u);  // the undecodable one, reported by the worker
}

TEST_F(KernelLink, MessagesForAWindowThatIsGoneAreFreedWithALogLine) {
  Recorder listener(ui_.get(), TEXT("l"));
  Connect();
  LogCapture log;
  HWND gone = CreateWindowExW(0, TEXT("STATIC"), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (gone == nullptr) {
    // No such class on posix: any window of ours will do.
    gone = CreateWindowExW(0, TEXT("VeltoKernelTestMainFrame"), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  }
  ASSERT_NE(gone, nullptr);
  DestroyWindow(gone);
  manager()->SetMainFrame(gone);
  ASSERT_EQ(Push(5), 5u);
  ASSERT_TRUE(log.WaitFor(2, "no main window: message Pushed dropped", 5));
  manager()->SetMainFrame(nullptr);
  ASSERT_EQ(Push(2), 2u);
  ASSERT_TRUE(log.WaitFor(2, "no main window: message Pushed dropped", 7));
  manager()->SetMainFrame(ui_->Window());
  ASSERT_EQ(Push(1), 1u);
  ASSERT_TRUE(PumpUntilHeard(1));
  ui_->PumpPending();
  EXPECT_EQ(ui_->HeardMessages().size(), 1u);
}

// The UI's thread is busy (it waits in SendKrnMsg) while the service pushes more than a window's
// queue holds (10,000 on Windows): the subscription is held back, and nothing is lost or
// reordered.
TEST_F(KernelLink, ABurstBeyondWhatTheWindowHoldsArrivesWholeAndInOrder) {
  Recorder listener(ui_.get(), TEXT("l"));
  Connect();
  LogCapture log;
  constexpr uint32_t kBurst = 12000;
  if (testing_support::RunningOnWine()) {
    ASSERT_EQ(Push(kBurst, 16), kBurst);  // no queue limit: busy in SendKrnMsg meanwhile
  } else {
    // This thread takes no message until the window's queue is full and the subscription
    // waits for it.
    VeltoEngine::DiagPush push;
    push.set_count(kBurst);
    push.set_size(16);
    const std::string bytes = Serialized(push);
    ASSERT_EQ(manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Push"), const_cast<char*>(bytes.data()),
                                    static_cast<unsigned long>(bytes.size()), vt::WString()),
              1);
    ASSERT_TRUE(log.WaitFor(1, "the main window's queue is full: the subscription waits", 1, 60000));
  }
  ASSERT_TRUE(ui_->PumpUntil([&] { return ui_->HeardMessages().size() >= kBurst; }, 60000));
  const auto heard = ui_->HeardMessages();
  ASSERT_EQ(heard.size(), kBurst);
  for (uint32_t i = 0; i < kBurst; ++i) {
    VeltoEngine::DiagPushed pushed;
    ASSERT_TRUE(pushed.ParseFromString(heard[i].payload));
    ASSERT_EQ(pushed.sequence(), i);
  }
}

// Messages handed over directly, with targets this UI is not.
TEST_F(KernelLink, OnKernelHandleDispatchesOnlyItsOwnNameAndFreesEveryMessage) {
  Recorder listener(ui_.get(), TEXT("l"));
  const std::string me = OwnUiName();
  for (const std::string& target : {me, std::string("DOZAZOZU0"), std::string("dozazozu") + me.substr(8), std::string()}) {
    auto* message = new CMsg;
    message->SetTarget(vt::Utf8ToUtf16(target).c_str());
    message->SetCommand(TEXT("Direct"));
    message->SetPayload("abc", 3);
    manager()->OnKernelHandle(message);  // frees it
  }
  manager()->OnKernelHandle(nullptr);
  const auto heard = ui_->HeardMessages();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].target, me);
  EXPECT_EQ(heard[0].payload, "abc");
}

// ---- sending --------------------------------------------------------------------------------------------

TEST_F(KernelLink, SendKrnMsgKeepsTheLastAnswerAndReportsNone) {
  Connect();
  VeltoEngine::DiagEcho echo;
  echo.set_count(3);
  echo.set_data("hello");
  CMsg answer;
  const std::string three = Serialized(echo);
  ASSERT_EQ(manager()->SendKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), const_cast<char*>(three.data()),
                                  static_cast<unsigned long>(three.size()), answer),
            1);
  VeltoEngine::DiagEchoAnswer last;
  ASSERT_TRUE(last.ParseFromArray(answer.GetPayload(), static_cast<int>(answer.GetPayloadSize())));
  EXPECT_EQ(last.index(), 2u);
  EXPECT_EQ(last.data(), "hello");
  EXPECT_EQ(kernel_test::Utf8(answer.szSource), "Diagnostics");
  EXPECT_EQ(kernel_test::Utf8(answer.szTarget), OwnUiName());

  echo.set_count(0);
  const std::string none = Serialized(echo);
  CMsg untouched;
  untouched.SetCommand(TEXT("before"));
  EXPECT_EQ(manager()->SendKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), const_cast<char*>(none.data()),
                                  static_cast<unsigned long>(none.size()), untouched),
            0);
  EXPECT_EQ(kernel_test::Utf8(untouched.szCommand), "before");
  // A module that does not exist, or a command it does not know: ended, unanswered.
  EXPECT_EQ(manager()->SendKrnMsg(TEXT("NoSuchModule"), TEXT("Echo"), nullptr, 0, untouched), 0);
  EXPECT_EQ(manager()->SendKrnMsg(TEXT("Diagnostics"), TEXT("NoSuchCommand"), nullptr, 0, untouched), 0);
  EXPECT_EQ(kernel_test::Utf8(untouched.szCommand), "before");
}

TEST_F(KernelLink, ASendCutOffByThePipesLossReturns) {
  Connect();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    // Once the held request is in the service's journal, the service goes.
    TestUi& ui = *ui_;
    for (int i = 0; i < 500 && !stopped; ++i) {
      for (const auto& entry : ui.Journal()) {
        if (entry.command() == "Hold") stopped = StopKernelService();
      }
    }
  });
  VeltoEngine::DiagHold hold;  // until the service stops
  const std::string bytes = Serialized(hold);
  CMsg answer;
  EXPECT_EQ(manager()->SendKrnMsg(TEXT("Diagnostics"), TEXT("Hold"), const_cast<char*>(bytes.data()),
                                  static_cast<unsigned long>(bytes.size()), answer),
            0);
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ui_->PumpUntil([&] { return ui_->Count(WM_KRN_CHANNEL_DOWN) == 1; }));
}

TEST_F(KernelLink, PostedMessagesArriveAsBuiltWithTheirPayloadOrNone) {
  Connect();
  const char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("NullWithSize"), nullptr, 5, vt::WString()), 1);
  EXPECT_EQ(manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("SizeZero"), const_cast<char*>(bytes), 0, vt::WString()), 1);
  EXPECT_EQ(manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Eight"), const_cast<char*>(bytes), 8, TEXT("ignored")), 1);
  EXPECT_EQ(manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("A45CharacterCommandNameThatIsTooLongForItsField"),
                                  nullptr, 0, vt::WString()),
            1);
  std::vector<VeltoEngine::DiagJournalEntry> posted;
  ASSERT_TRUE(ui_->PumpUntil([&] {
    posted.clear();
    for (const auto& entry : EntriesOf("KrnMsg")) {
      if (entry.type() == 0x101) posted.push_back(entry);
    }
    return posted.size() >= 4;
  }, kWaitMs, 20));
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].command(), "NullWithSize");
  EXPECT_EQ(posted[0].payload(), "");
  EXPECT_EQ(posted[1].payload(), "");
  EXPECT_EQ(posted[2].payload(), std::string(bytes, 8));
  EXPECT_EQ(posted[3].command(), "A45CharacterCommandNameThatIsTooLongFor");  // its first 39
  for (const auto& entry : posted) {
    EXPECT_EQ(entry.source(), OwnUiName());
    EXPECT_EQ(entry.target(), "Diagnostics");
  }
}

// ---- losing and closing the link ------------------------------------------------------------------

TEST_F(KernelLink, LosingThePipeIsToldOnceAndAReInitAfterARestartWorks) {
  Recorder listener(ui_.get(), TEXT("l"));
  Connect();
  ASSERT_TRUE(StopKernelService());
  ASSERT_TRUE(ui_->PumpUntil([&] { return ui_->Count(WM_KRN_CHANNEL_DOWN) == 1; }));
  EXPECT_EQ(manager()->GetKernelSafeHandle(), nullptr);
  EXPECT_EQ(manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), nullptr, 0, vt::WString()), 0);
  CMsg answer;
  EXPECT_EQ(manager()->SendKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), nullptr, 0, answer), 0);

  ASSERT_TRUE(ui_->StartService());
  manager()->ReInitIPC();
  ASSERT_TRUE(ui_->PumpUntil([&] { return ui_->Count(WM_KRN_CONNECTED) == 2; }));
  WaitSubscribed();
  ASSERT_EQ(Push(2), 2u);
  ASSERT_TRUE(PumpUntilHeard(2));
  EXPECT_EQ(ui_->Count(WM_KRN_CHANNEL_DOWN), 1u);
}

TEST_F(KernelLink, ClosingTwiceClosesOnce) {
  Connect();
  manager()->CloseKernelHandle();
  EXPECT_EQ(manager()->GetKernelSafeHandle(), nullptr);
  manager()->CloseKernelHandle();
  ui_->PumpPending();
  EXPECT_EQ(ui_->Messages(), std::vector<UINT>{WM_KRN_CONNECTED});  // closing says nothing
  EXPECT_EQ(manager()->InitKrnIPCClient(), 1);  // and the link opens again
  WaitSubscribed();
}

// The UI's thread closes the link while the channel's agent subscribes again: each request
// handle is released once, and the link opens again each time.
TEST_F(KernelLink, ClosingWhileTheAgentSubscribesAgainIsSafe) {
  Connect();
  for (int i = 0; i < 20; ++i) {
    manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("EndSubscription"), nullptr, 0, vt::WString());
    manager()->CloseKernelHandle();
    ASSERT_EQ(manager()->InitKrnIPCClient(), 1) << i;
    WaitSubscribed();
  }
  ASSERT_EQ(Push(1), 1u);
  VeltoEngine::DiagStats stats;
  std::string answer;
  ASSERT_TRUE(ui_->SendDiagnostics(TEXT("Stats"), std::string(), &answer));
  ASSERT_TRUE(stats.ParseFromString(answer));
  EXPECT_EQ(stats.subscriptions(), 1u);
}

// The pipe is lost (the agent forgets the channel) while the UI's thread reopens the link.
TEST_F(KernelLink, LosingThePipeWhileTheUiReopensIsSafe) {
  Connect();
  for (int i = 0; i < 3; ++i) {
    std::thread stopper([] { StopKernelService(); });
    for (int j = 0; j < 5; ++j) manager()->ReInitIPC();
    stopper.join();
    ASSERT_TRUE(ui_->StartService());
    manager()->ReInitIPC();
    ui_->PumpPending();
    ASSERT_NE(manager()->GetKernelSafeHandle(), nullptr) << i;
    WaitSubscribed();
  }
  Recorder listener(ui_.get(), TEXT("l"));
  ASSERT_EQ(Push(1), 1u);
  ASSERT_TRUE(PumpUntilHeard(1));
}

}  // namespace
