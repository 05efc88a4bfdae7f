// Many UI processes at once, each pushed a long stream while it sends posted and sent messages
// of its own: every UI gets all of its stream, once, in order, and nothing of another's.
//
// Full size (64 UIs, 10,000 pushes each) by default; VELTO_LOAD_UIS and VELTO_LOAD_PUSHES scale
// it. Under Wine, where every message costs far more, 16 UIs of 2,000 pushes by default.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/kernel_link/kernel_ui.h"
#include "tests/kernel_link/ui_processes.h"
#include "tests/support/child_process.h"
#include "tests/support/host.h"

using namespace win32;
using namespace kernel_test;

namespace {

constexpr DWORD kLoadWaitMs = 600000;
constexpr uint32_t kFiller = 8;

uint32_t Scale(const char* variable, uint32_t full, uint32_t underWine) {
  const char* configured = std::getenv(variable);
  if (configured != nullptr && std::atoi(configured) > 0) return static_cast<uint32_t>(std::atoi(configured));
  return testing_support::RunningOnWine() ? underWine : full;
}

// One UI of the load: its stream, and its own messages sent between the pushes it takes.
TEST(KernelLoadChild, DISABLED_TakesItsStreamWhileSending) {
  const auto pushes = static_cast<uint32_t>(std::atoi(testing_support::TestArgument("pushes").c_str()));
  const auto uis = static_cast<uint32_t>(std::atoi(testing_support::TestArgument("uis").c_str()));
  ASSERT_GT(pushes, 0u);
  TestUi ui;
  Recorder listener(&ui, TEXT("l"));
  ASSERT_TRUE(ui.LinkAndSubscribe());
  // Every UI starts its stream once all are linked: they run side by side.
  ASSERT_EQ(ui.Manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Mark"), nullptr, 0, vt::WString()), 1);
  VeltoEngine::DiagAwait all;
  all.set_milliseconds(kLoadWaitMs);
  all.set_marks(uis);
  ASSERT_TRUE(ui.AwaitFigures(all));
  VeltoEngine::DiagPush push;
  push.set_count(pushes);
  push.set_size(kFiller);
  const std::string stream = Serialized(push);
  ASSERT_EQ(ui.Manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Push"), const_cast<char*>(stream.data()),
                                     static_cast<unsigned long>(stream.size()), vt::WString()),
            1);
  // A posted and a sent message of its own after every batch of pushes it takes, until the
  // stream is in.
  const std::string me = OwnUiName();
  uint32_t sent = 0;
  const DWORD start = GetTickCount();
  auto streamIn = [&] {
    ui.PumpPending();
    return ui.HeardMessages().size() >= pushes;
  };
  while (!streamIn()) {
    ASSERT_LT(GetTickCount() - start, kLoadWaitMs) << "heard " << ui.HeardMessages().size() << " of " << pushes;
    VeltoEngine::DiagEcho echo;
    echo.set_count(1);
    echo.set_data(me + "/" + std::to_string(sent));
    const std::string bytes = Serialized(echo);
    ASSERT_EQ(ui.Manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), const_cast<char*>(bytes.data()),
                                       static_cast<unsigned long>(bytes.size()), vt::WString()),
              1);
    CMsg answer;
    ASSERT_EQ(ui.Manager()->SendKrnMsg(TEXT("Diagnostics"), TEXT("Echo"), const_cast<char*>(bytes.data()),
                                       static_cast<unsigned long>(bytes.size()), answer),
              1);
    VeltoEngine::DiagEchoAnswer echoed;
    ASSERT_TRUE(echoed.ParseFromArray(answer.GetPayload(), static_cast<int>(answer.GetPayloadSize())));
    ASSERT_EQ(echoed.data(), echo.data());  // its own answer, not another UI's
    ++sent;
    // Waits for more of the stream: only messages wake it.
    if (!streamIn()) MsgWaitForMultipleObjects(0, nullptr, FALSE, kWaitMs, QS_ALLINPUT);
  }
  const auto heard = ui.HeardMessages();
  ASSERT_EQ(heard.size(), pushes);
  // Every message that reached the window was heard: none was another UI's.
  EXPECT_EQ(ui.Count(WM_KRN_MESSAGE), pushes);
  for (uint32_t i = 0; i < pushes; ++i) {
    VeltoEngine::DiagPushed pushed;
    ASSERT_TRUE(pushed.ParseFromString(heard[i].payload)) << i;
    ASSERT_EQ(heard[i].target, me) << i;
    ASSERT_EQ(pushed.process_id(), GetCurrentProcessId()) << i;
    ASSERT_EQ(pushed.sequence(), i);
  }
  EXPECT_GT(sent, 0u);
}

class KernelLoad : public KernelUiTest {};

TEST_F(KernelLoad, EveryUiGetsItsWholeStreamInOrderWhileAllSend) {
  const uint32_t uis = Scale("VELTO_LOAD_UIS", 64, 16);
  const uint32_t pushes = Scale("VELTO_LOAD_PUSHES", 10000, 2000);
  StartWatchedService();
  Link();
  VeltoEngine::DiagStats before, after;
  ASSERT_TRUE(ui_->Stats(&before));
  UiProcesses others;
  // One after another: each links before the next starts, so that no UI finds every instance
  // of the pipe busy for longer than it waits (as when all start at once on a loaded machine).
  for (uint32_t i = 0; i < uis; ++i) {
    ASSERT_TRUE(others.Start("KernelLoadChild.DISABLED_TakesItsStreamWhileSending",
                             "--pushes=" + std::to_string(pushes) + " --uis=" + std::to_string(uis)));
    VeltoEngine::DiagAwait linked;
    linked.set_milliseconds(kLoadWaitMs);
    linked.set_marks(i + 1);
    ASSERT_TRUE(ui_->AwaitFigures(linked)) << i;
  }
  EXPECT_TRUE(others.AllSucceed(kLoadWaitMs));
  ASSERT_TRUE(ui_->Stats(&after));
  EXPECT_EQ(after.pushed() - before.pushed(), static_cast<uint64_t>(uis) * pushes);
  std::printf("[ figures  ] %u UIs x %u pushes; the service's memory %llu -> %llu bytes, threads %u -> %u\n", uis,
              pushes, static_cast<unsigned long long>(before.memory_bytes()),
              static_cast<unsigned long long>(after.memory_bytes()), before.threads(), after.threads());
}

}  // namespace
