#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "suite/shared/line_file.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;

namespace {

constexpr size_t kCap = 100;

// A 30-byte line that names its number.
std::string Numbered(int n) {
  std::string line = "line " + std::to_string(n) + " ";
  line.append(29 - line.size(), '.');
  return line + "\n";
}

std::string Lines(int first, int last) {
  std::string text;
  for (int n = first; n <= last; ++n) text += Numbered(n);
  return text;
}

class LineFileCap : public ::testing::Test {
 protected:
  std::string Current() { return Read(path_); }
  std::string Older() { return Read(path_ + TEXT(".1")); }
  static std::string Read(const vt::WString& path) {
    std::string bytes;
    return TempDir::ReadBytes(path, &bytes) ? bytes : "<missing>";
  }

  ScopedEnvironment cap_{TEXT("VELTO_LOG_MAX_BYTES"), TEXT("100")};
  TempDir dir_;
  vt::WString path_ = dir_.File(TEXT("lines.log"));
};

TEST_F(LineFileCap, MovesAFullFileToDotOneAndStartsAgainWithWholeLines) {
  suite::LineFile file("VELTO_UNSET_VARIABLE", "unused.log");
  file.SetPath(path_);
  for (int n = 1; n <= 3; ++n) file.Append(Numbered(n));
  EXPECT_EQ(Current(), Lines(1, 3));  // 90 bytes: the next line would pass the cap
  EXPECT_EQ(Older(), "<missing>");
  for (int n = 4; n <= 7; ++n) file.Append(Numbered(n));
  EXPECT_EQ(Older(), Lines(4, 6));  // the file of lines 1-3 was replaced
  EXPECT_EQ(Current(), Numbered(7));

  const std::string longer(kCap * 5 / 2, 'x');
  file.Append(longer + "\n");  // longer than the cap: whole, in a file of its own
  EXPECT_EQ(Older(), Numbered(7));
  EXPECT_EQ(Current(), longer + "\n");
  file.Append(Numbered(8));
  EXPECT_EQ(Older(), longer + "\n");
  EXPECT_EQ(Current(), Numbered(8));
}

// Two objects on one path stand for two processes: the one that did not rename the file
// must write to the new one rather than fill the old, and one that stays idle must not keep
// the other from renaming (Windows refuses while a handle is open on either name).
TEST_F(LineFileCap, TwoWritersShareTheFileAndItsRotation) {
  suite::LineFile a("VELTO_UNSET_VARIABLE", "unused.log"), b("VELTO_UNSET_VARIABLE", "unused.log");
  a.SetPath(path_);
  b.SetPath(path_);
  for (int n = 1; n <= 80; ++n) (n % 2 == 1 ? a : b).Append(Numbered(n));
  // Three lines to a file: 1-3, 4-6, ... 76-78 and 79-80.
  EXPECT_EQ(Older(), Lines(76, 78));
  EXPECT_EQ(Current(), Lines(79, 80));
  for (int n = 81; n <= 86; ++n) b.Append(Numbered(n));  // a idle: two more renames
  EXPECT_EQ(Older(), Lines(82, 84));
  EXPECT_EQ(Current(), Lines(85, 86));
}

TEST_F(LineFileCap, AFileThatCannotBeRenamedStopsAtTwiceTheCapAndTellsWhatWasLost) {
  const vt::WString blocker = path_ + TEXT(".1");
  ASSERT_TRUE(CreateDirectoryW(blocker.c_str(), nullptr));  // nothing can be renamed onto it
  suite::LineFile file("VELTO_UNSET_VARIABLE", "unused.log");
  file.SetPath(path_);
  for (int n = 1; n <= 12; ++n) file.Append(Numbered(n));
  EXPECT_EQ(Current(), Lines(1, 6));  // 180 bytes: one more would pass twice the cap
  ASSERT_TRUE(RemoveDirectoryW(blocker.c_str()));

  int n = 12;
  while (Older() == "<missing>" && n < 100) file.Append(Numbered(++n));
  ASSERT_EQ(Older(), Lines(1, 6)) << "the rename is tried again after some lines";
  const std::string current = Current();
  const size_t end_of_note = current.find('\n');
  ASSERT_NE(end_of_note, std::string::npos);
  const std::string note = current.substr(0, end_of_note + 1);
  EXPECT_EQ(note.rfind("-- " + std::to_string(n - 7) + " lines not written: the file could not be renamed (error ", 0), 0u)
      << note;
  EXPECT_EQ(current.substr(end_of_note + 1), Numbered(n));
}

TEST_F(LineFileCap, AFolderThatAppearsLaterIsWrittenToThen) {
  const vt::WString folder = dir_.File(TEXT("later"));
  suite::LineFile file("VELTO_UNSET_VARIABLE", "unused.log");
  file.SetPath(folder + TEXT("\\lines.log"));
  file.Append(Numbered(1));  // no folder: nothing written, nothing thrown
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  file.Append(Numbered(2));
  EXPECT_EQ(Read(folder + TEXT("\\lines.log")), Numbered(2));
}

}  // namespace
