// What only the posix engines meet: symbolic links (dangling, looping, among folders), named
// pipes among entries, desktop entries that hide or override others, systemd units, and system
// autostart entries the user cannot move.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "protocol/EngineMessages.pb.h"
#include "tests/engines/module_harness.h"
#include "tests/engines/target_fixtures.h"

using namespace engine_test;

namespace {

// Keys the scan's entries by the last component of their location, e.g.
// "/x/autostart/works.desktop" becomes "works.desktop". Entries with the same file name in two
// places collide, and the later one wins. The result proto is filled through `result` for the
// caller.
std::map<std::string, VeltoEngine::OptStartupEntry> ScanByName(ModuleUnderTest& module,
                                                               VeltoEngine::OptScanResult* result) {
  const Answered answered = module.Send("Exam_Opt_Scan");
  EXPECT_TRUE(answered.ended);
  EXPECT_TRUE(LastAnswer(answered, result));
  std::map<std::string, VeltoEngine::OptStartupEntry> byFile;
  // When there is no '/', find_last_of gives npos, and npos + 1 wraps to 0, so the whole location
  // is used.
  for (const auto& entry : result->entries()) byFile[entry.location().substr(entry.location().find_last_of('/') + 1)] = entry;
  return byFile;
}

// An ASSERT in a void helper ends only this helper, not the calling test, so a failed symlink
// still lets the test run on.
void Link(const std::string& target, const std::string& link) { ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link; }

// Builds user and system autostart folders and systemd units with one entry of each troublesome
// kind, then checks which are broken or working, that fix-up moves the broken ones and that
// restore puts them back as they were.
TEST(PosixStartupTest, EntriesAsTheDesktopSessionReadsThem) {
  StartupFixture fixture;
  FixtureTree& tree = fixture.Tree();
  fixture.CreateProgram("tool");
  const std::string tool = tree.Path("bin/tool");
  const std::string entry = "[Desktop Entry]\nType=Application\nExec=" + tool + "\n";
  tree.Write("autostart/works.desktop", entry);
  // Working only because "sh" is resolved along PATH; the check on program() further down expects
  // an absolute path.
  tree.Write("autostart/by-path.desktop", "[Desktop Entry]\nExec=sh -c true\n");  // found along PATH
  // Broken although Exec names an existing program, because TryExec points at a missing one.
  tree.Write("autostart/try-missing.desktop", "[Desktop Entry]\nTryExec=/nonexistent/try\nExec=" + tool + "\n");
  tree.Write("autostart/no-command.desktop", "[Desktop Entry]\nType=Application\nName=Empty\n");
  tree.Write("autostart/not-an-entry.desktop", "just text\n");
  // Switched off, so it is in neither expected set below, and neither are readme.txt, the pipe or
  // the hidden entry.
  tree.Write("autostart/switched-off.desktop", "[Desktop Entry]\nExec=/nonexistent/a\nX-GNOME-Autostart-enabled=false\n");
  tree.Write("autostart/readme.txt", "not an entry");
  Link(tree.Path("nowhere.desktop"), tree.Path("autostart/dangling.desktop"));
  // Each link leads to the other, so both are reported as a link loop.
  Link(tree.Path("autostart/loop-b.desktop"), tree.Path("autostart/loop-a.desktop"));
  Link(tree.Path("autostart/loop-a.desktop"), tree.Path("autostart/loop-b.desktop"));
  // A link to a working entry counts as working itself.
  Link(tree.Path("autostart/works.desktop"), tree.Path("autostart/linked.desktop"));
  ASSERT_EQ(mkfifo(tree.Path("autostart/pipe.desktop").c_str(), 0600), 0);  // must not hold the scan
  // The user's entry hides the system's of the same name; "Hidden=true" hides it altogether.
  tree.Write("system-autostart/overridden.desktop", "[Desktop Entry]\nExec=/nonexistent/system\n");
  // Shares its file name with the system entry, so ScanByName keeps one entry under that name,
  // which must be the user's.
  tree.Write("autostart/overridden.desktop", entry);
  tree.Write("system-autostart/deleted.desktop", "[Desktop Entry]\nExec=/nonexistent/deleted\n");
  // Hidden here hides the system entry of the same name too, so "deleted.desktop" is in neither
  // set.
  tree.Write("autostart/deleted.desktop", "[Desktop Entry]\nHidden=true\n");
  // Services: a unit whose file is gone, one without a command, one started through %h.
  tree.MakeFolder("units/default.target.wants");
  // The relative target resolves against the wants folder to units/gone.service, which is never
  // written.
  Link("../gone.service", tree.Path("units/default.target.wants/gone.service"));
  // It has no command, yet it is expected among the working ones, named from its Description.
  tree.Write("units/idle.service", "[Unit]\nDescription=Idle\n[Service]\nType=oneshot\n");
  Link("../idle.service", tree.Path("units/default.target.wants/idle.service"));
  ModuleUnderTest module("SysOptEngine", fixture.Settings());

  VeltoEngine::OptScanResult result;
  auto entries = ScanByName(module, &result);
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE);
  const std::map<std::string, std::string> broken = {
      {"try-missing.desktop", "the program it tries \"/nonexistent/try\" is missing"},
      {"no-command.desktop", "it has no command to run"},
      {"not-an-entry.desktop", "not a desktop entry: it has no [Desktop Entry] group"},
      {"dangling.desktop", "the entry is a link to a missing file"},
      {"loop-a.desktop", "the entry is a link loop"},
      {"loop-b.desktop", "the entry is a link loop"},
      {"gone.service", "the unit file is missing"}};
  const std::set<std::string> working = {"works.desktop", "by-path.desktop", "linked.desktop", "overridden.desktop",
                                         "idle.service"};
  // Seven broken plus five working gives twelve, so any extra entry, such as the switched-off one,
  // fails this.
  EXPECT_EQ(entries.size(), broken.size() + working.size());
  for (const auto& one : broken) {
    // ASSERT here stops the test before entries[] would insert a default entry for a missing name.
    ASSERT_EQ(entries.count(one.first), 1u) << one.first;
    EXPECT_TRUE(entries[one.first].broken()) << one.first;
    EXPECT_EQ(entries[one.first].problem(), one.second) << one.first;
  }
  for (const std::string& name : working) {
    ASSERT_EQ(entries.count(name), 1u) << name;
    // Prints the problem, so an entry wrongly marked broken shows why.
    EXPECT_FALSE(entries[name].broken()) << name << ": " << entries[name].problem();
  }
  EXPECT_EQ(entries["overridden.desktop"].scope(), "user");
  EXPECT_EQ(entries["by-path.desktop"].program().substr(0, 1), "/");
  EXPECT_EQ(entries["idle.service"].name(), "Idle (idle.service)");
  bool pipeNoted = false;
  // The pipe is not an entry; it only shows up as a note, matched here by substring.
  for (const std::string& note : result.notes()) pipeNoted = pipeNoted || note.find("pipe.desktop is not a regular file") != std::string::npos;
  EXPECT_TRUE(pipeNoted);

  // The fix-up moves the links themselves, never what they lead to.
  VeltoEngine::OptFixUpResult fixed;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_FixUp"), &fixed));
  // One move for each of the seven broken entries, including the unit link in the wants folder.
  EXPECT_EQ(fixed.moved_size(), static_cast<int>(broken.size()));
  EXPECT_TRUE(tree.Exists("autostart/works.desktop"));
  EXPECT_FALSE(tree.Exists("autostart/dangling.desktop"));
  EXPECT_FALSE(tree.Exists("units/default.target.wants/gone.service"));
  // The returned map is not needed; only the result's broken count is checked.
  ScanByName(module, &result);
  EXPECT_EQ(result.broken(), 0u);
  VeltoEngine::OptRestoreResult restored;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Restore"), &restored));
  EXPECT_EQ(restored.restored_size(), static_cast<int>(broken.size()));
  // The zeroed buffer and the size minus one leave a terminator, since readlink writes none.
  char target[256] = {};
  ASSERT_GT(readlink(tree.Path("autostart/dangling.desktop").c_str(), target, sizeof target - 1), 0);
  // The restored entry is again a link with its former target, not a copy of a file.
  EXPECT_EQ(std::string(target), tree.Path("nowhere.desktop"));
}

// A system entry cannot be moved, so fix-up masks it with a user entry of the same name. Restore
// removes that mask only if its text is exactly as the fix-up wrote it.
TEST(PosixStartupTest, SystemEntriesAreSwitchedOffForTheUserAndBackOn) {
  StartupFixture fixture;
  FixtureTree& tree = fixture.Tree();
  tree.Write("system-autostart/vendor.desktop", "[Desktop Entry]\nExec=/nonexistent/vendor-agent\n");
  ModuleUnderTest module("SysOptEngine", fixture.Settings());
  VeltoEngine::OptScanResult result;
  auto entries = ScanByName(module, &result);
  ASSERT_TRUE(entries["vendor.desktop"].broken());
  EXPECT_EQ(entries["vendor.desktop"].scope(), "system");

  VeltoEngine::OptFixUpResult fixed;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_FixUp"), &fixed));
  ASSERT_EQ(fixed.moved_size(), 1);
  EXPECT_TRUE(tree.Exists("system-autostart/vendor.desktop"));  // the system's file stays
  ASSERT_TRUE(tree.Exists("autostart/vendor.desktop"));
  // The mask hides the system entry, so the scan no longer lists it at all.
  EXPECT_EQ(ScanByName(module, &result).count("vendor.desktop"), 0u);

  // A mask the user edited since is not the fix-up's any more: left alone.
  {
    // Appending a line makes the mask differ from what the fix-up wrote.
    FILE* mask = fopen(tree.Path("autostart/vendor.desktop").c_str(), "a");
    ASSERT_NE(mask, nullptr);
    fputs("Comment=mine now\n", mask);
    fclose(mask);
  }
  VeltoEngine::OptRestoreResult restored;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Restore"), &restored));
  ASSERT_EQ(restored.failed_size(), 1);
  EXPECT_NE(restored.failed(0).reason().find("was changed since the fix-up"), std::string::npos);
  // Put as the fix-up left it, the restore switches it back on.
  tree.Remove("autostart/vendor.desktop");
  // The exact text the fix-up writes into a mask; any difference would make restore refuse it
  // again.
  tree.Write("autostart/vendor.desktop",
             "[Desktop Entry]\n# Switched off by Tidewell's startup fix-up: the program it starts is missing.\nHidden=true\n");
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Restore"), &restored));
  EXPECT_EQ(restored.restored_size(), 1);
  EXPECT_FALSE(tree.Exists("autostart/vendor.desktop"));
  // With the mask gone, the system entry is listed and broken again, since its program is still
  // missing.
  EXPECT_TRUE(ScanByName(module, &result)["vendor.desktop"].broken());
}

// After a fix-up, a new file is written where one moved entry used to be. Restore then refuses
// that one, restores the rest and keeps the refused one in the backup.
TEST(PosixStartupTest, RestoreRefusesWhenSomethingTookTheEntrysPlace) {
  StartupFixture fixture;
  const auto broken = fixture.AddEach("vanished", true);
  ModuleUnderTest module("SysOptEngine", fixture.Settings());
  VeltoEngine::OptScanResult result;
  ScanByName(module, &result);
  VeltoEngine::OptFixUpResult fixed;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_FixUp"), &fixed));
  ASSERT_EQ(fixed.moved_size(), static_cast<int>(broken.size()));
  // AddEach evidently puts one of its broken entries at this path; the new file takes its place.
  fixture.Tree().Write("autostart/vanished-user.desktop", "[Desktop Entry]\nExec=/bin/sh\n");  // a new one
  VeltoEngine::OptRestoreResult restored;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Restore"), &restored));
  EXPECT_EQ(restored.restored_size(), static_cast<int>(broken.size()) - 1);
  ASSERT_EQ(restored.failed_size(), 1);
  EXPECT_EQ(restored.failed(0).reason(), "something is at " + fixture.Tree().Path("autostart/vanished-user.desktop") + " now");
  // Still in the backup, for later.
  VeltoEngine::OptBackupList list;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Backups"), &list));
  // Only the refused entry is still listed.
  EXPECT_EQ(list.entries_size(), 1);
}

// The repair module on a desktop folder with links and Link-type desktop entries. Only four
// findings are expected: the dangling link, the two loop links and the entry whose file is
// missing.
TEST(PosixRepairTest, LinksOnTheDesktop) {
  FixtureTree tree;
  tree.Write("desktop/file.txt", "x");
  Link(tree.Path("desktop/file.txt"), tree.Path("desktop/to-file"));
  Link(tree.Path("gone.txt"), tree.Path("desktop/to-nothing"));
  Link(tree.Path("desktop/loop-2"), tree.Path("desktop/loop-1"));
  Link(tree.Path("desktop/loop-1"), tree.Path("desktop/loop-2"));
  // Not among the findings, although it is checked.
  Link(tree.Path("desktop"), tree.Path("desktop/folder-loop"));  // a folder linked into itself
  // The URL is percent-encoded; the problem text quotes the decoded path with a space.
  tree.Write("desktop/doc.desktop", "[Desktop Entry]\nType=Link\nURL=file://" + tree.Path("missing%20doc.pdf") + "\n");
  // A web URL is not expected to be reported as broken.
  tree.Write("desktop/site.desktop", "[Desktop Entry]\nType=Link\nURL=https://example.invalid/\n");
  tree.Write("desktop/deleted.desktop", "[Desktop Entry]\nHidden=true\nExec=/nonexistent\n");
  ASSERT_EQ(mkfifo(tree.Path("desktop/pipe.desktop").c_str(), 0600), 0);
  // The only setting given points the module at the test's desktop folder.
  ModuleUnderTest module("SysRepair", {{"sysrepair.places", tree.Path("desktop")}});

  VeltoEngine::RepairScanResult result;
  ASSERT_TRUE(LastAnswer(module.Send("ExamSysRepairScan"), &result));
  EXPECT_EQ(result.outcome(), VeltoEngine::OUTCOME_DONE);
  std::map<std::string, VeltoEngine::RepairFinding> broken;
  for (const auto& finding : result.broken()) broken[finding.path().substr(finding.path().find_last_of('/') + 1)] = finding;
  ASSERT_EQ(broken.size(), 4u);
  EXPECT_EQ(broken["to-nothing"].problem(), "the link's target is missing");
  EXPECT_EQ(broken["to-nothing"].target(), tree.Path("gone.txt"));
  EXPECT_EQ(broken["loop-1"].problem(), "the link is a loop");
  EXPECT_EQ(broken["loop-2"].kind(), "symlink");
  EXPECT_EQ(broken["doc.desktop"].problem(), "the linked file \"" + tree.Path("missing doc.pdf") + "\" is missing");
  // The five links plus doc.desktop and site.desktop make seven; the pipe is not counted either.
  EXPECT_EQ(result.checked(), 7u);  // the links, and the entries but the deleted one
}

}  // namespace
