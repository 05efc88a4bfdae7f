// SysRepair, driven directly, on a fixture tree of shortcuts of the target's own kind: the scan
// finds exactly the broken ones, in nested folders, changes nothing, and ends cleanly when
// stopped, refused or left.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/EngineMessages.pb.h"
#include "suite/kernel_service/probes/shortcut_probe.h"
#include "tests/engines/module_harness.h"
#include "tests/engines/target_fixtures.h"
#include "tests/support/log_capture.h"

using namespace engine_test;

namespace {

// PlaceListSeparator() yields one character; wrapping it in a string lets several folder paths be
// joined with + into the single sysrepair.places setting.
const std::string kPlaceSeparator(1, kernel::probe::PlaceListSeparator());

// Sends one scan and waits for it to end. EXPECT failures do not abort, so a scan that gives no
// answer still returns a default result with empty lists and zero counts.
VeltoEngine::RepairScanResult Scan(ModuleUnderTest& module) {
  VeltoEngine::RepairScanResult result;
  const Answered answered = module.Send("ExamSysRepairScan");
  EXPECT_TRUE(answered.ended);
  EXPECT_TRUE(LastAnswer(answered, &result));
  return result;
}

// A set compares the findings regardless of the order they arrive in; a path reported twice
// collapses to one entry.
std::set<std::string> BrokenPaths(const VeltoEngine::RepairScanResult& result) {
  std::set<std::string> paths;
  for (const auto& finding : result.broken()) paths.insert(finding.path());
  return paths;
}

TEST(SysRepairTest, FindsExactlyTheBrokenShortcutsInEveryPlace) {
  ShortcutFixture fixture;
  std::set<std::string> broken;
  fixture.AddShortcut("desktop/Working", false);
  broken.insert(fixture.AddShortcut("desktop/Gone", true));
  fixture.AddShortcut("menu/Tools/Working tool", false);
  broken.insert(fixture.AddShortcut("menu/Tools/Deeper/Gone tool", true));
  fixture.Tree().Write("desktop/notes.txt", "not a shortcut");
  // The third place is never created, so the scan meets a place that does not exist; the note
  // checked below comes from it.
  const std::string places = fixture.Tree().Path("desktop") + kPlaceSeparator + fixture.Tree().Path("menu") +
                             kPlaceSeparator + fixture.Tree().Path("missing-place");
  ModuleUnderTest module("SysRepair", {{"sysrepair.places", places}});

  const auto result = Scan(module);
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE);
  EXPECT_EQ(BrokenPaths(result), broken);
  // Four shortcuts are checked: two working and two broken. notes.txt is not a shortcut and the
  // missing place holds nothing, so neither adds to the count.
  EXPECT_EQ(result.checked(), 4u);
  EXPECT_EQ(result.unchecked(), 0u);
  for (const auto& finding : result.broken()) {
    EXPECT_FALSE(finding.kind().empty());
    // AddShortcut names every target targets/program-N, so each reported target must contain that
    // stem.
    EXPECT_NE(finding.target().find("program-"), std::string::npos) << finding.target();
    EXPECT_FALSE(finding.problem().empty());
  }
  // Exactly one note is expected, for the missing place; the nested Tools/Deeper folder must not
  // produce one.
  ASSERT_EQ(result.notes_size(), 1);
  EXPECT_EQ(result.notes(0), fixture.Tree().Path("missing-place") + " does not exist");
  // Read-only: the broken ones are still there.
  for (const std::string& path : broken) EXPECT_EQ(BrokenPaths(Scan(module)).count(path), 1u);
}

TEST(SysRepairTest, StopRefusalAndLeavingUi) {
  ShortcutFixture fixture;
  for (int i = 0; i < 3; ++i) fixture.AddShortcut("place/Gone " + std::to_string(i), true);
  ModuleUnderTest module("SysRepair", {{"sysrepair.places", fixture.Tree().Path("place")}});
  auto client = module.Client();
  testing_support::LogCapture log;

  // Holding the progress pushes blocks the scan at its first report, so it is known to be running
  // when the next requests arrive.
  client->HoldPushes("ExamSysRepairScan_Progress");
  auto scan = module.SendAsync("ExamSysRepairScan");
  ASSERT_TRUE(client->WaitHeld("ExamSysRepairScan_Progress"));
  VeltoEngine::RepairScanResult refused;
  // A second scan sent while the first is held is answered at once with a failure rather than
  // queued.
  ASSERT_TRUE(LastAnswer(module.Send("ExamSysRepairScan"), &refused));
  EXPECT_EQ(refused.outcome(), VeltoEngine::OUTCOME_FAILED);
  EXPECT_EQ(refused.reason(), "a scan is running");
  VeltoEngine::OptStopAnswer stop;
  ASSERT_TRUE(LastAnswer(module.Send("ExamSysRepairScan_Stop"), &stop));
  EXPECT_TRUE(stop.was_running());
  // The pushes are released only after the stop, so the scan resumes already stopped. Fewer than
  // all three findings may then be reported.
  client->ReleasePushes();
  VeltoEngine::RepairScanResult stopped;
  ASSERT_TRUE(LastAnswer(scan.Wait(), &stopped));
  EXPECT_EQ(stopped.outcome(), VeltoEngine::OUTCOME_STOPPED);
  EXPECT_LT(stopped.broken_size(), 3);

  // A second stop finds nothing running. The log must hold exactly one such line, so the first
  // stop, which did find a scan, must not have logged it.
  ASSERT_TRUE(LastAnswer(module.Send("ExamSysRepairScan_Stop"), &stop));
  EXPECT_FALSE(stop.was_running());
  EXPECT_EQ(log.CountContaining("SysRepair: stop from DOZAZOZU4242: no scan is running"), 1u);

  client->HoldPushes("ExamSysRepairScan_Progress");
  auto left = module.SendAsync("ExamSysRepairScan");
  ASSERT_TRUE(client->WaitHeld("ExamSysRepairScan_Progress"));
  // The client leaves while the scan is held; once released, the scan ends with CLIENT_GONE rather
  // than DONE or STOPPED.
  module.ClientGone();
  client->ReleasePushes();
  VeltoEngine::RepairScanResult gone;
  ASSERT_TRUE(LastAnswer(left.Wait(), &gone));
  EXPECT_EQ(gone.outcome(), VeltoEngine::OUTCOME_CLIENT_GONE);
}

}  // namespace
