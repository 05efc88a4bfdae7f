// The kernel link when one end dies: the service killed outright under its UIs, and UIs
// killed under the service. This process is one UI; the others are processes of their own
// (this program again, running the child's part below). What the service still holds is read
// from its figures, waited for in the service itself ("AwaitFigures").
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/kernel_link/kernel_ui.h"
#include "tests/kernel_link/ui_processes.h"
#include "tests/support/child_process.h"
#include "tests/support/host.h"

using namespace win32;
using namespace kernel_test;

namespace {

constexpr DWORD kLongWaitMs = 120000;
constexpr uint32_t kEndless = 0x7FFFFFFF;  // a push stream that only a death ends
constexpr uint32_t kStreamFiller = 16;
constexpr uint32_t kAfterFiller = 1;  // the pushes after a restart, told apart by their size

// What a UI does while the service dies under it.
enum class Doing { kIdle, kStreaming, kBlockedInSend };

const char* Name(Doing doing) {
  switch (doing) {
    case Doing::kIdle:
      return "idle";
    case Doing::kStreaming:
      return "streaming";
    case Doing::kBlockedInSend:
      return "blocked";
  }
  return "?";
}

Doing DoingNamed(const std::string& name) {
  if (name == "streaming") return Doing::kStreaming;
  if (name == "blocked") return Doing::kBlockedInSend;
  return Doing::kIdle;
}

void PostStream(TestUi& ui) {
  VeltoEngine::DiagPush push;
  push.set_count(kEndless);
  push.set_size(kStreamFiller);
  const std::string bytes = Serialized(push);
  ASSERT_EQ(ui.Manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Push"), const_cast<char*>(bytes.data()),
                                     static_cast<unsigned long>(bytes.size()), vt::WString()),
            1);
}

// A sent request the service holds until it ends.
int SendHeld(TestUi& ui) {
  VeltoEngine::DiagHold hold;
  const std::string bytes = Serialized(hold);
  CMsg answer;
  return ui.Manager()->SendKrnMsg(TEXT("Diagnostics"), TEXT("Hold"), const_cast<char*>(bytes.data()),
                                  static_cast<unsigned long>(bytes.size()), answer);
}

// The sequences of the pushes of `filler` bytes this UI heard, in order.
std::vector<uint32_t> SequencesOf(const TestUi& ui, uint32_t filler) {
  std::vector<uint32_t> sequences;
  for (const Heard& heard : ui.HeardMessages()) {
    VeltoEngine::DiagPushed pushed;
    if (pushed.ParseFromString(heard.payload) && pushed.filler().size() == filler) {
      sequences.push_back(pushed.sequence());
    }
  }
  return sequences;
}

// After the service came back: the UI links again with ReInitIPC and is pushed to again.
void ReconnectsAndIsPushedTo(TestUi& ui) {
  ASSERT_TRUE(WaitForKernelChannel(kLongWaitMs));
  const size_t connected = ui.Count(WM_KRN_CONNECTED);
  ui.Manager()->ReInitIPC();
  ASSERT_TRUE(ui.PumpUntil([&] { return ui.Count(WM_KRN_CONNECTED) == connected + 1; }));
  VeltoEngine::DiagHold limit;
  limit.set_milliseconds(kWaitMs);
  ASSERT_TRUE(ui.SendDiagnostics(TEXT("WaitSubscribed"), Serialized(limit)));
  ASSERT_EQ(ui.Push(3, kAfterFiller), 3u);
  ASSERT_TRUE(ui.PumpUntil([&] { return SequencesOf(ui, kAfterFiller).size() >= 3; }));
  EXPECT_EQ(SequencesOf(ui, kAfterFiller), (std::vector<uint32_t>{0, 1, 2}));
}

// ---- the other UIs' part -------------------------------------------------------------------

// A UI that links, does what --doing says until the service dies (a held send must return),
// then waits for the service to come back, links again and is pushed to. It is told of the
// loss exactly once.
TEST(KernelFaultsChild, DISABLED_SurvivesTheService) {
  const Doing doing = DoingNamed(testing_support::TestArgument("doing"));
  TestUi ui;
  Recorder listener(&ui, TEXT("l"));
  ASSERT_TRUE(ui.LinkAndSubscribe());
  if (doing == Doing::kStreaming) PostStream(ui);
  ASSERT_EQ(ui.Manager()->PostKrnMsg(TEXT("Diagnostics"), TEXT("Mark"), nullptr, 0, vt::WString()), 1);
  if (doing == Doing::kBlockedInSend) {
    EXPECT_EQ(SendHeld(ui), 0);
  }
  ASSERT_TRUE(ui.PumpUntil([&] { return ui.Count(WM_KRN_CHANNEL_DOWN) == 1; }, kLongWaitMs));
  ReconnectsAndIsPushedTo(ui);
  EXPECT_EQ(ui.Count(WM_KRN_CHANNEL_DOWN), 1u);
}

// A UI that links, starts what --doing says and stays until it is killed.
TEST(KernelFaultsChild, DISABLED_DiesMidWay) {
  const std::string doing = testing_support::TestArgument("doing");
  TestUi ui;
  Recorder listener(&ui, TEXT("l"));
  ASSERT_TRUE(ui.LinkAndSubscribe());
  if (doing == "request") {
    SendHeld(ui);  // killed in here
  } else if (doing == "push") {
    PostStream(ui);
  } else if (doing == "scan") {
    ui.Manager()->DoExamLeakScan();
  }
  // Only a kill ends it; one left behind by a failed test ends by itself.
  ui.PumpUntil([] { return false; }, kLongWaitMs);
  ADD_FAILURE() << "not killed";
}

// ---- the service killed ------------------------------------------------------------------------

class ServiceKilled : public KernelUiTest, public ::testing::WithParamInterface<Doing> {};

TEST_P(ServiceKilled, EveryUiIsToldOnceAndSubscribesAgainAfterARestart) {
  constexpr uint32_t kOtherUis = 3;
  const Doing doing = GetParam();
  Recorder listener(ui_.get(), TEXT("l"));
  HANDLE service = StartKernelServiceProcess({});
  ASSERT_NE(service, nullptr);
  Link();
  UiProcesses others;
  for (uint32_t i = 0; i < kOtherUis; ++i) {
    ASSERT_TRUE(others.Start("KernelFaultsChild.DISABLED_SurvivesTheService", std::string("--doing=") + Name(doing)));
  }
  // Every UI is subscribed and doing its part (each marks that it is) when the service dies.
  VeltoEngine::DiagAwait ready;
  ready.set_milliseconds(kLongWaitMs);
  ready.set_subscriptions(kOtherUis + 1);
  ready.set_marks(kOtherUis);
  if (doing == Doing::kStreaming) {
    PostStream(*ui_);
    ready.set_pushing(kOtherUis + 1);
  }
  if (doing == Doing::kBlockedInSend) ready.set_held(kOtherUis);
  ASSERT_TRUE(ui_->AwaitFigures(ready));
  ASSERT_TRUE(KillKernelService(service));

  ASSERT_TRUE(ui_->PumpUntil([&] { return ui_->Count(WM_KRN_CHANNEL_DOWN) == 1; }));
  EXPECT_EQ(manager()->GetKernelSafeHandle(), nullptr);
  StartWatchedService();  // this one ends as usual, and must end cleanly
  ReconnectsAndIsPushedTo(*ui_);
  EXPECT_TRUE(others.AllSucceed(kLongWaitMs));
  EXPECT_EQ(ui_->Count(WM_KRN_CHANNEL_DOWN), 1u);
}

INSTANTIATE_TEST_SUITE_P(While, ServiceKilled,
                         ::testing::Values(Doing::kIdle, Doing::kStreaming, Doing::kBlockedInSend),
                         [](const ::testing::TestParamInfo<Doing>& info) { return std::string(Name(info.param)); });

// ---- UIs killed -----------------------------------------------------------------------------------

class UiKilled : public KernelUiTest {
 protected:
  void SetUp() override {
    KernelUiTest::SetUp();
    // A scan that takes an hour per update: it is surely running when its UI dies. The
    // journal keeps a few entries only: what it keeps of a thousand UIs is no leak.
    StartWatchedService({{"leakrepair.scan_step_ms", "3600000"}, {"journal.max_entries", "100"}});
    Link();
  }
  // The service holds nothing for any UI but this one.
  VeltoEngine::DiagAwait OnlyThisUi() {
    VeltoEngine::DiagAwait want;
    want.set_subscriptions(1);
    want.set_clients(1);
    want.set_held(0);
    want.set_pushing(0);
    want.set_engine_jobs(0);
    return want;
  }
};

TEST_F(UiKilled, TheServiceFreesWhatItHeldForAUiKilledMidWay) {
  struct Case {
    const char* doing;
    void (*busy)(VeltoEngine::DiagAwait*);
  };
  const Case kCases[] = {
      {"request", [](VeltoEngine::DiagAwait* want) { want->set_held(1); }},
      {"push", [](VeltoEngine::DiagAwait* want) { want->set_pushing(1); }},
      {"scan", [](VeltoEngine::DiagAwait* want) { want->set_engine_jobs(1); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doing);
    UiProcesses other;
    ASSERT_TRUE(other.Start("KernelFaultsChild.DISABLED_DiesMidWay", std::string("--doing=") + c.doing));
    VeltoEngine::DiagAwait busy;
    busy.set_subscriptions(2);
    busy.set_clients(2);
    c.busy(&busy);
    ASSERT_TRUE(ui_->AwaitFigures(busy));
    ASSERT_TRUE(other.Kill(0));
    EXPECT_TRUE(ui_->AwaitFigures(OnlyThisUi()));
  }
  // And this UI is still served.
  Recorder listener(ui_.get(), TEXT("l"));
  ASSERT_EQ(ui_->Push(2), 2u);
  EXPECT_TRUE(ui_->PumpUntil([&] { return ui_->HeardMessages().size() == 2; }));
}

// UIs that link and die, one after another: what the service holds comes back to where it was.
// The count is VELTO_FAULT_CYCLES when set; under Wine, where each UI process takes a good
// part of a second to start, 100 by default.
TEST_F(UiKilled, ManyConnectAndKillCyclesLeaveTheServiceWhereItWas) {
  const char* configured = std::getenv("VELTO_FAULT_CYCLES");
  const int cycles = configured != nullptr ? std::atoi(configured) : testing_support::RunningOnWine() ? 100 : 1000;
  // The first cycles fill what the service keeps for good (its pool threads, caches): the
  // figures are taken from after them.
  const int warmUp = cycles / 10 + 1;
  VeltoEngine::DiagStats before, after;
  for (int i = 0; i < warmUp + cycles; ++i) {
    if (i == warmUp) {
      ASSERT_TRUE(ui_->Stats(&before));
    }
    UiProcesses other;
    ASSERT_TRUE(other.Start("KernelFaultsChild.DISABLED_DiesMidWay", "--doing=idle"));
    VeltoEngine::DiagAwait linked;
    linked.set_subscriptions(2);
    ASSERT_TRUE(ui_->AwaitFigures(linked)) << i;
    ASSERT_TRUE(other.Kill(0)) << i;
    if (!ui_->AwaitFigures(OnlyThisUi())) {
      VeltoEngine::DiagStats now;
      ui_->Stats(&now);
      FAIL() << "cycle " << i << ": " << now.ShortDebugString();
    }
  }
  ASSERT_TRUE(ui_->Stats(&after));
  std::printf("[ figures  ] %d cycles: memory %llu -> %llu bytes, handles %u -> %u, threads %u -> %u\n", cycles,
              static_cast<unsigned long long>(before.memory_bytes()),
              static_cast<unsigned long long>(after.memory_bytes()), before.handles(), after.handles(),
              before.threads(), after.threads());
  if (kMemoryTellsLeaks) {
    EXPECT_LE(after.memory_bytes(), before.memory_bytes() + before.memory_bytes() / 20);
  }
  // The last UI's pipe may be closed just after the service counted it gone.
  EXPECT_LE(after.handles(), before.handles() + 2);
  EXPECT_LE(after.threads(), before.threads() + 1);
}

}  // namespace
