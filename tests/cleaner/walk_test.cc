// The cleaner's file system layer on its own: walks that meet vanishing folders and link loops,
// and removals asked for paths that lead out of the place.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "suite/kernel_service/cleaner/file_system.h"
#include "tests/cleaner/junk_tree.h"

namespace cleaner_test {
namespace {

using namespace kernel::cleaner;

NativePath Native(const fs::path& path) { return path.native(); }

// Records a walk; can remove a folder just before the walk enters it.
class Recording : public WalkVisitor {
 public:
  bool Stopped() override { return false; }
  // Removing the named folder here and still returning true makes the walk open a folder that no
  // longer exists.
  bool Enter(const NativePath& full) override {
    if (!removeBeforeEntering.empty() && fs::path(full).filename() == removeBeforeEntering) fs::remove_all(full);
    return true;
  }
  // The generic form uses forward slashes, so the expected sets compare the same on every
  // platform.
  void OnFile(const NativePath& relative, const NativePath&, const FileFacts& facts) override {
    files.insert(fs::path(relative).generic_u8string());
    bytes += facts.size;
  }
  void OnUnreadable(const NativePath& relative, const std::string& why) override {
    unreadable.push_back(Utf8(fs::path(relative).filename()) + ": " + why);
  }
  // Every report must keep done at or below total; the last pair is checked when the walk ends.
  void OnRootProgress(size_t done, size_t total) override {
    EXPECT_LE(done, total);
    lastDone = done;
    lastTotal = total;
  }

  std::string removeBeforeEntering;
  std::set<std::string> files;
  uint64_t bytes = 0;
  std::vector<std::string> unreadable;
  size_t lastDone = 0, lastTotal = 0;
};

// A failed resolve fails the test with its reason, but it still returns the empty path.
NativePath Resolved(const fs::path& place) {
  NativePath resolved;
  std::string why;
  EXPECT_TRUE(ResolvePlace(Native(place), &resolved, &why)) << why;
  return resolved;
}

TEST(CleanerWalk, AFolderThatVanishesIsSkippedAndTheWalkGoesOn) {
  JunkTree tree;
  WriteFile(tree.Cache() / "a" / "1", 10);
  WriteFile(tree.Cache() / "doomed" / "2", 20);
  WriteFile(tree.Cache() / "z" / "3", 30);
  Recording walk;
  walk.removeBeforeEntering = "doomed";
  std::string why;
  ASSERT_TRUE(Walk(Resolved(tree.Cache()), walk, &why)) << why;
  // The files before and after the removed folder are both still found, and only "doomed" is
  // reported.
  EXPECT_EQ(walk.files, (std::set<std::string>{"a/1", "z/3"}));
  ASSERT_EQ(walk.unreadable.size(), 1u);
  EXPECT_EQ(walk.unreadable[0], "doomed: vanished");
  EXPECT_EQ(walk.lastDone, walk.lastTotal);
}

TEST(CleanerWalk, LinksAreNeitherFollowedNorCountedSoALoopEnds) {
  JunkTree tree;
  WriteFile(tree.Cache() / "real" / "1", 10);
  WriteFile(tree.Outside() / "secret", 99);
  // If even one of the three links cannot be made, the whole case is skipped.
  if (!MakeLink(tree.Cache() / "real" / "loop", tree.Cache(), true) ||
      !MakeLink(tree.Cache() / "out", tree.Outside(), true) ||
      !MakeLink(tree.Cache() / "secret-link", tree.Outside() / "secret", false)) {
    GTEST_SKIP() << "no links here";
  }
  Recording walk;
  std::string why;
  ASSERT_TRUE(Walk(Resolved(tree.Cache()), walk, &why)) << why;
  // The folder loop, the folder link and the file link to the 99-byte secret are all absent, so
  // the total stays at 10 bytes, not 109.
  EXPECT_EQ(walk.files, std::set<std::string>{"real/1"});
  EXPECT_EQ(walk.bytes, 10u);
}

TEST(CleanerWalk, APlaceThatIsMissingOrNoFolderDoesNotResolve) {
  JunkTree tree;
  WriteFile(tree.Outside() / "file", 1);
  // The three cases are a folder that does not exist, a plain file, and an empty path.
  for (const fs::path& place : {tree.Root() / "missing", tree.Outside() / "file", fs::path()}) {
    NativePath resolved;
    std::string why;
    EXPECT_FALSE(ResolvePlace(Native(place), &resolved, &why)) << Utf8(place);
    EXPECT_FALSE(why.empty());
  }
}

TEST(CleanerRemove, PathsLeadingOutOfThePlaceAreRefusedAndNothingIsDeleted) {
  JunkTree tree;
  WriteFile(tree.Outside() / "victim.txt", 900);
  WriteFile(tree.Cache() / "sub" / "keep", 5);
  const NativePath root = Resolved(tree.Cache());
  FileFacts facts;
  facts.size = 900;
  const std::string sep(1, static_cast<char>(kSeparator));
  // The paths climb out with "..", climb out after going down, are empty, begin with a separator,
  // or double a separator. Each must be reported as kOutside, even "sub//keep", which names a file
  // inside the place.
  for (const std::string& relative :
       {".." + sep + "outside" + sep + "victim.txt", "sub" + sep + ".." + sep + ".." + sep + "outside" + sep + "victim.txt",
        std::string(), sep + "victim.txt", "sub" + sep + sep + "keep"}) {
    std::string detail;
    EXPECT_EQ(RemoveIfUnchanged(root, FromUtf8(relative), facts, &detail), RemoveStatus::kOutside) << relative;
  }
  // Neither the file outside the place nor the file inside it may have been deleted.
  EXPECT_TRUE(fs::exists(tree.Outside() / "victim.txt"));
  EXPECT_TRUE(fs::exists(tree.Cache() / "sub" / "keep"));
}

}  // namespace
}  // namespace cleaner_test
