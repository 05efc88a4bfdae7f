// SystemInformation, driven directly: the figures are the machine's own, plausible and
// consistent with each other and with what the operating system tells this test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "protocol/EngineMessages.pb.h"
#include "tests/engines/module_harness.h"
#include "tests/engines/target_fixtures.h"
#include "tests/support/log_capture.h"

using namespace engine_test;

namespace {

// Sends the command, requires that it ends and decodes its last answer. It also requires that the
// last push the client saw for that command carries the same bytes as that answer.
template <class Proto>
Proto AnswerOf(ModuleUnderTest& module, const std::string& command) {
  const Answered answered = module.Send(command);
  EXPECT_TRUE(answered.ended);
  Proto result;
  EXPECT_TRUE(LastAnswer(answered, &result)) << command << " was not answered";
  // What is answered is what was pushed.
  const std::vector<Pushed> pushed = module.Client()->PushesOf(command);
  EXPECT_FALSE(pushed.empty());
  // The guard keeps back() off an empty vector; the emptiness has already been reported as a
  // failure above.
  if (!pushed.empty() && !answered.answers.empty()) {
    EXPECT_EQ(pushed.back().payload, answered.answers.back().payload);
  }
  return result;
}

// ASSERT_GT inside a void helper returns only from the helper, not from the calling test, so the
// caller's later checks still run.
void ExpectDisksPlausible(const google::protobuf::RepeatedPtrField<VeltoEngine::InfoDisk>& disks) {
  ASSERT_GT(disks.size(), 0);
  for (const VeltoEngine::InfoDisk& disk : disks) {
    EXPECT_FALSE(disk.mount().empty());
    EXPECT_GT(disk.total_bytes(), 0u) << disk.mount();
    EXPECT_LE(disk.free_bytes(), disk.total_bytes()) << disk.mount();
  }
}

TEST(SystemInformationTest, StaticFactsAreTheMachinesOwn) {
  ModuleUnderTest module("SystemInformation", {});
  const auto info = AnswerOf<VeltoEngine::InfoStatic>(module, "SysInfoStatic");
  EXPECT_EQ(info.machine_name(), MachineNameOfOs());
  EXPECT_EQ(info.logical_cores(), LogicalCoresOfOs());
  EXPECT_GE(info.logical_cores(), 1u);
  EXPECT_FALSE(info.os_name().empty());
  EXPECT_FALSE(info.os_version().empty());
  EXPECT_FALSE(info.architecture().empty());
  // 64ull << 20 is 67,108,864 bytes (64 MiB), a floor that any real machine's memory exceeds.
  EXPECT_GT(info.memory_total_bytes(), 64ull << 20);
  ExpectDisksPlausible(info.disks());
  // The disk this test writes to is among them.
  FixtureTree tree;
  // The temporary folder's disk is matched only by its total size. A different disk of exactly the
  // same size would also satisfy the check.
  const uint64_t own = DiskTotalOf(tree.Root());
  ASSERT_GT(own, 0u);
  bool found = false;
  for (const auto& disk : info.disks()) found = found || disk.total_bytes() == own;
  EXPECT_TRUE(found) << "no disk of " << own << " bytes listed";
}

TEST(SystemInformationTest, DynamicFiguresAreConsistent) {
  ModuleUnderTest module("SystemInformation", {});
  const auto first = AnswerOf<VeltoEngine::InfoDynamic>(module, "SysInfoDynamic");
  EXPECT_GE(first.cpu_load_percent(), 0.0);
  EXPECT_LE(first.cpu_load_percent(), 100.0);
  EXPECT_GE(first.sample_ms(), 400u);  // two samples, half a second apart
  EXPECT_GT(first.memory_total_bytes(), 0u);
  EXPECT_LE(first.memory_used_bytes(), first.memory_total_bytes());
  EXPECT_GE(first.process_count(), 1u);  // this one at least
  EXPECT_GT(first.uptime_seconds(), 0u);
  ExpectDisksPlausible(first.disks());
  // Static and dynamic answers from the same module must agree on total memory and on how many
  // disks there are.
  const auto facts = AnswerOf<VeltoEngine::InfoStatic>(module, "SysInfoStatic");
  EXPECT_EQ(first.memory_total_bytes(), facts.memory_total_bytes());
  EXPECT_EQ(first.disks_size(), facts.disks_size());
  // A second request measures from the first one's sample.
  const auto second = AnswerOf<VeltoEngine::InfoDynamic>(module, "SysInfoDynamic");
  // Uptime may stay the same between the two requests but must not go back.
  EXPECT_GE(second.uptime_seconds(), first.uptime_seconds());
  EXPECT_LE(second.cpu_load_percent(), 100.0);
}

TEST(SystemInformationTest, NetworkFlowListsInterfacesWithRates) {
  ModuleUnderTest module("SystemInformation", {});
  const auto flow = AnswerOf<VeltoEngine::InfoNetFlow>(module, "SysFlowMonitor");
  EXPECT_GE(flow.sample_ms(), 400u);
  ASSERT_GT(flow.interfaces_size(), 0);
  // Per-second rate times sample_ms / 1000 gives the bytes moved during the gap. For example, 2000
  // B/s over 500 ms is 1000 bytes, which must not exceed the interface's total. Integer division
  // rounds down.
  for (const auto& one : flow.interfaces()) {
    EXPECT_FALSE(one.name().empty());
    // A rate over the gap cannot exceed everything the counter ever counted.
    EXPECT_LE(one.bytes_in_per_second() * flow.sample_ms() / 1000, one.bytes_in_total()) << one.name();
    EXPECT_LE(one.bytes_out_per_second() * flow.sample_ms() / 1000, one.bytes_out_total()) << one.name();
  }
  const auto later = AnswerOf<VeltoEngine::InfoNetFlow>(module, "SysFlowMonitor");
  // Interfaces are paired by name; one that appears in only one of the two answers is not
  // compared.
  for (const auto& now : later.interfaces()) {
    for (const auto& before : flow.interfaces()) {
      if (before.name() == now.name()) {
        EXPECT_GE(now.bytes_in_total(), before.bytes_in_total()) << now.name();
      }
    }
  }
}

TEST(SystemInformationTest, ManyRequestsAtOnceAndAStopWhileSampling) {
  testing_support::LogCapture log;
  std::vector<ModuleUnderTest::Pending> pending;
  {
    // The module lives only inside this block. Its destruction stops it while some of the six
    // requests are still sampling.
    ModuleUnderTest module("SystemInformation", {});
    for (int i = 0; i < 6; ++i) {
      pending.push_back(module.SendAsync(i % 2 == 0 ? "SysInfoDynamic" : "SysFlowMonitor"));
    }
    // "unexpected payload" is 18 characters long, which is the byte count the log line below must
    // report.
    module.Send("SysInfoStatic", "unexpected payload");  // logged, still answered
    module.Post("NoSuchCommand");
  }  // stopped while some still sample: each request ends, answered or not
  // Each pending request is waited on after the module is gone; each must end, whether or not it
  // was answered.
  for (ModuleUnderTest::Pending& one : pending) EXPECT_TRUE(one.Wait().ended);
  EXPECT_EQ(log.CountContaining("\"SysInfoStatic\" from DOZAZOZU4242 takes no payload: 18 bytes ignored"), 1u);
  EXPECT_EQ(log.CountContaining("SystemInformation: unknown command \"NoSuchCommand\""), 1u);
}

}  // namespace
