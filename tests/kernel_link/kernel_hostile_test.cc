// Clients of the kernel channel that no UI would be: one that subscribes and never reads,
// garbage, a huge announced length, half a frame and then silence, a thousand connections at
// once. They connect through the platform (CreateFileW on the pipe's name) and write raw
// bytes. Meanwhile this process, a UI on the library, must keep being served, and the service
// must end up holding nothing for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/kernel_link/kernel_ui.h"
#include "tests/kernel_link/raw_frames.h"
#include "tests/kernel_link/ui_processes.h"
#include "tests/support/host.h"

using namespace win32;
using namespace kernel_test;

namespace {

constexpr DWORD kLongWaitMs = 120000;
// What the service may take on for a client that misbehaves: its flow control lets a few MiB
// wait for one client, nothing near what these clients ask for.
constexpr uint64_t kMemoryAllowance = 32u * 1024 * 1024;

// A push stream far larger than the service could hold: 4 GB.
std::string EndlessPush(const std::string& source) {
  VeltoEngine::DiagPush push;
  push.set_count(1000000);
  push.set_size(4000);
  return KrnMsgBody(TEXT("Push"), vt::Utf8ToUtf16(source), TEXT("Diagnostics"), Serialized(push),
                    static_cast<uint32_t>(Serialized(push).size()));
}

// Subscribes for itself, has the service push it a stream, and never reads a byte of it.
TEST(KernelHostileChild, DISABLED_SubscribesAndNeverReads) {
  RawConnection pipe;
  ASSERT_TRUE(pipe.Open());
  ASSERT_TRUE(pipe.Write(RequestFrame("InitTask", 1, false, InitTaskBody(GetCurrentProcessId())) +
                         RequestFrame("KrnMsg", 2, true, EndlessPush(OwnUiName()))));
  // Only a kill ends it; one left behind by a failed test ends by itself.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WaitForSingleObject(never, kLongWaitMs);
  CloseHandle(never);
  ADD_FAILURE() << "not killed";
}

class HostileClients : public KernelUiTest {
 protected:
  void SetUp() override {
    KernelUiTest::SetUp();
    StartWatchedService();
    Link();
    ASSERT_TRUE(ui_->Stats(&before_));
  }
  // This UI is served as ever: a stream of `count` pushes reaches it whole.
  void StillServed(uint32_t count) {
    Recorder listener(ui_.get(), TEXT("l"));
    ui_->Forget();
    ASSERT_EQ(ui_->Push(count), count);
    ASSERT_TRUE(ui_->PumpUntil([&] { return ui_->HeardMessages().size() >= count; }, kLongWaitMs));
    EXPECT_EQ(ui_->HeardMessages().size(), count);
  }
  void MemoryHeldBack() {
    if (!kMemoryTellsLeaks) return;
    VeltoEngine::DiagStats now;
    ASSERT_TRUE(ui_->Stats(&now));
    EXPECT_LE(now.memory_bytes(), before_.memory_bytes() + kMemoryAllowance);
  }
  // The service has seen `count` more connections end since the test began, and holds nothing
  // for any client but this UI.
  void Freed(uint64_t count, VeltoEngine::DiagStats* now = nullptr) {
    VeltoEngine::DiagAwait want;
    want.set_milliseconds(kLongWaitMs);
    want.set_connections_gone(before_.connections_gone() + count);
    want.set_subscriptions(1);
    want.set_clients(1);
    want.set_pushing(0);
    EXPECT_TRUE(ui_->AwaitFigures(want, now));
  }

  VeltoEngine::DiagStats before_;
};

TEST_F(HostileClients, ASubscriberThatNeverReadsCostsBoundedMemoryAndOthersAreServed) {
  UiProcesses hostile;
  ASSERT_TRUE(hostile.Start("KernelHostileChild.DISABLED_SubscribesAndNeverReads", ""));
  VeltoEngine::DiagAwait streaming;
  streaming.set_milliseconds(kLongWaitMs);
  streaming.set_subscriptions(2);
  streaming.set_pushing(1);
  ASSERT_TRUE(ui_->AwaitFigures(streaming));
  StillServed(10000);
  MemoryHeldBack();
  ASSERT_TRUE(hostile.Kill(0));
  Freed(1);
}

// Bytes that are not the protocol, each on a connection of its own that stays open while this
// UI is served, and is then closed.
TEST_F(HostileClients, GarbageAndCutFramesHarmNoOne) {
  std::string garbage;
  uint32_t seed = 12345;
  for (int i = 0; i < 8192; ++i) {
    seed = seed * 1103515245u + 12345u;
    garbage.push_back(static_cast<char>(seed >> 16));
  }
  const std::string good = RequestFrame("KrnMsg", 7, true, KrnMsgBody(TEXT("Echo"), TEXT("x"), TEXT("Diagnostics"), "", 0));
  // Where the bytes announce a body longer than the service takes, it may close the connection
  // while they are still being written: the write then fails, as it should.
  const struct {
    const char* what;
    std::string bytes;
    bool mayBeCutOff;
  } kCases[] = {
      {"garbage", garbage, true},
      {"records that do not decode",
       RequestFrame("KrnMsg", 1, false, "short") + RequestFrame("InitTask", 2, false, "abc") +
           RequestFrame("NoSuchRequest", 3, false, "x") + RequestFrame(std::string(24, 'A'), 4, false, "") +
           RequestFrame("KrnMsg", 5, true, KrnMsgBody(TEXT("Echo"), TEXT("x"), TEXT("Diagnostics"), "", 0xFFFFFFF0u)),
       false},
      {"half a frame, then silence", good.substr(0, good.size() / 2), false},
      {"half a header, then silence", good.substr(0, 20), false},
  };
  uint64_t gone = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RawConnection pipe;
    ASSERT_TRUE(pipe.Open());
    const bool written = pipe.Write(c.bytes);
    ASSERT_TRUE(written || c.mayBeCutOff);
    StillServed(100);
    pipe.Close();
    Freed(++gone);
  }
  MemoryHeldBack();
}

// A body announced at nearly 4 GiB: the service closes the connection at the header, before
// buffering any of it, whatever comes after.
TEST_F(HostileClients, AHugeAnnouncedLengthEndsTheConnection) {
  RawConnection pipe;
  ASSERT_TRUE(pipe.Open());
  // The write itself may fail: the service may close the connection before it is done.
  pipe.Write(RequestFrame("KrnMsg", 1, true, std::string(4096, 'x'), 0xFFFFFFF0u));
  Freed(1);  // while it is still open on this side
  StillServed(100);
  MemoryHeldBack();
}

// Twice over: what the first thousand leave in the service's heap (its allocator keeps
// memory it has used) the second reuses, so a leak shows as growth between the two. The resident
// set after the second round is held to the first round's high-water mark: Wine's working set
// after the first round varies by a few MB from run to run (63 to 65 MB on a 67 MB mark). Where
// the heap in use is told, it is held to what the first round left.
TEST_F(HostileClients, AThousandConnectionsAtOnceAreServedAndFreed) {
  constexpr int kConnections = 1000;
  VeltoEngine::DiagStats open, after[2];
  uint64_t firstRoundMark = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<RawConnection>> pipes;
    for (int i = 0; i < kConnections; ++i) {
      pipes.emplace_back(new RawConnection);
      ASSERT_TRUE(pipes.back()->Open()) << i;
    }
    // Each says something, and all are open at once while this UI is served.
    for (auto& pipe : pipes) {
      ASSERT_TRUE(pipe->Write(RequestFrame("KrnMsg", 1, true, KrnMsgBody(TEXT("Echo"), TEXT("x"), TEXT("Diagnostics"), "", 0))));
    }
    StillServed(100);
    ASSERT_TRUE(ui_->Stats(&open));
    if (round == 0) firstRoundMark = open.memory_bytes();
    pipes.clear();
    Freed(static_cast<uint64_t>(kConnections) * (round + 1), &after[round]);
  }
  std::printf("[ figures  ] %d connections, twice: handles %u -> %u open -> %u, %u after; threads %u -> %u, %u; "
              "memory %llu -> %llu, %llu bytes (first round open: %llu)\n",
              kConnections, before_.handles(), open.handles(), after[0].handles(), after[1].handles(), before_.threads(),
              after[0].threads(), after[1].threads(), static_cast<unsigned long long>(before_.memory_bytes()),
              static_cast<unsigned long long>(after[0].memory_bytes()),
              static_cast<unsigned long long>(after[1].memory_bytes()),
              static_cast<unsigned long long>(firstRoundMark));
  // The last pipes may be closed just after the service counted them gone.
  EXPECT_LE(after[1].handles(), before_.handles() + 2);
  EXPECT_LE(after[1].threads(), before_.threads() + 1);
  if (kMemoryTellsLeaks) {
    const uint64_t mark = std::max<uint64_t>(firstRoundMark, after[0].memory_bytes());
    EXPECT_LE(after[1].memory_bytes(), mark + mark / 20);
    if (after[0].has_heap_bytes()) {
      EXPECT_LE(after[1].heap_bytes(), after[0].heap_bytes() + after[0].heap_bytes() / 20 + (256u << 10));
    }
  }
}

}  // namespace
