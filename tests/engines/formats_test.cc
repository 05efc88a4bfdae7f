// The text and file formats the engines read: key files (desktop entries, systemd units),
// command lines, shortcut files and the backup's records. Portable: run on both targets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "suite/kernel_service/formats/command_line.h"
#include "suite/kernel_service/formats/key_file.h"
#include "suite/kernel_service/formats/record_text.h"
#include "suite/kernel_service/formats/shell_link.h"

using namespace kernel::formats;

namespace {

TEST(KeyFileTest, ReadsGroupsLaterKeysWinAndBadLinesAreSkipped) {
  const KeyFile file = ParseKeyFile(
      "# comment\n[Desktop Entry]\nName=First\nExec = prog --a \nName=Second\nnot a pair\n[Other]\nName=Elsewhere\n"
      "[broken\n",
      false);
  EXPECT_EQ(file.Value("Desktop Entry", "Name"), "Second");
  EXPECT_EQ(file.Value("Desktop Entry", "Exec"), "prog --a");
  EXPECT_EQ(file.Value("Other", "Name"), "Elsewhere");
  EXPECT_FALSE(file.Has("Desktop Entry", "Missing"));
  EXPECT_EQ(file.skipped, 2);
}

TEST(KeyFileTest, JoinsContinuedLinesForUnits) {
  const KeyFile unit = ParseKeyFile("[Service]\nExecStart=/usr/bin/tool \\\n  --flag\nExecStart=\nExecStart=/bin/two\n", true);
  const std::vector<std::string> starts = unit.Values("Service", "ExecStart");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(SplitUnitCommand(starts[0], "/home/u"), (std::vector<std::string>{"/usr/bin/tool", "--flag"}));
  EXPECT_EQ(starts[1], "");
  EXPECT_EQ(starts[2], "/bin/two");
}

TEST(CommandLineTest, ProgramOfDesktopExec) {
  struct Case {
    const char* exec;
    const char* program;
  } cases[] = {
      {"firefox %u", "firefox"},
      {"\"/opt/My App/run\" --x", "/opt/My App/run"},
      {"\"/opt/My\\sApp/run\" %f", "/opt/My App/run"},  // \s is a blank of the value, kept by the quotes
      {"/opt/My\\sApp/run", "/opt/My"},               // and splits the words without them
      {"env LANG=C GDK_BACKEND=x11 /usr/bin/gimp %F", "/usr/bin/gimp"},
      {"/usr/bin/env -u X tool", "tool"},
      {"\"/a \\\"quoted\\\" name\"", "/a \"quoted\" name"},
      {"", ""},
      {"   ", ""},
      {"env", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgramOfArguments(SplitDesktopExec(UnescapeDesktopValue(c.exec))), c.program) << c.exec;
  }
}

TEST(CommandLineTest, ProgramOfUnitExecStart) {
  struct Case {
    const char* start;
    const char* program;
  } cases[] = {
      {"/usr/bin/daemon --fork", "/usr/bin/daemon"},
      {"-@/usr/bin/daemon name", "/usr/bin/daemon"},
      {"%h/bin/sync-tool", "/home/u/bin/sync-tool"},
      {"'/opt/with space/tool' arg", "/opt/with space/tool"},
      {"100%%/tool", "100%/tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramOfArguments(SplitUnitCommand(c.start, "/home/u")), c.program) << c.start;
}

TEST(CommandLineTest, ProgramOfWindowsCommandTriesWordRunsLikeCreateProcess) {
  const auto isProgram = [](const std::string& candidate) {
    return candidate == "C:\\Program Files\\App\\app.exe" || candidate == "rundll32.exe";
  };
  struct Case {
    const char* command;
    const char* program;
  } cases[] = {
      {"\"C:\\Program Files\\App\\app.exe\" /min", "C:\\Program Files\\App\\app.exe"},
      {"C:\\Program Files\\App\\app.exe /min", "C:\\Program Files\\App\\app.exe"},
      {"C:\\Program Files\\Gone\\gone.exe -x", "C:\\Program"},  // nothing found: the first word
      {"rundll32.exe shell32.dll,Control_RunDLL", "rundll32.exe"},
      {"\"C:\\unterminated", "C:\\unterminated"},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramOfWindowsCommand(c.command, isProgram), c.program) << c.command;
}

TEST(RecordTextTest, RoundTripsAnyBytesAndRefusesBadLines) {
  const Record record = {{"location", "C:\\Users\\me\\Start Menu\\x.lnk"},
                         {"command", "line one\nline two\r\n\\n is not a line end"},
                         {"nul", std::string("a\0b", 3)},
                         {"empty", ""}};
  Record read;
  std::string problem;
  ASSERT_TRUE(ReadRecordText(WriteRecordText(record, "heading"), &read, &problem)) << problem;
  EXPECT_EQ(read, record);
  EXPECT_FALSE(ReadRecordText("# fine\nkey=value\nno equals sign\n", &read, &problem));
  EXPECT_EQ(problem, "line 3 is not key=value");
  ASSERT_TRUE(ReadRecordText("key=value\r\n", &read, &problem));  // mended in a windows editor
  EXPECT_EQ(read["key"], "value");
}

// ---- shortcut files ---------------------------------------------------------------------------

void PutU16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
}
void PutU32(std::string* out, uint32_t value) {
  PutU16(out, value & 0xFFFF);
  PutU16(out, value >> 16);
}
void PutUnicode(std::string* out, const std::string& utf8) {
  for (vt::WChar unit : vt::Utf8ToUtf16(utf8)) PutU16(out, static_cast<uint32_t>(unit));
}

// A shortcut laid out by hand: header, LinkInfo with an 8-bit base path and suffix, a
// relative path and arguments as counted UTF-16 strings, an environment block, the end block.
std::string HandMadeLink(const std::string& base, const std::string& suffix, const std::string& environment) {
  std::string link;
  PutU32(&link, 0x4C);
  const unsigned char clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  link.append(reinterpret_cast<const char*>(clsid), 16);
  PutU32(&link, 0x2 | 0x8 | 0x20 | 0x80 | (environment.empty() ? 0 : 0x200));  // flags
  link.append(0x4C - link.size(), '\0');
  // LinkInfo: 28-byte header, then the two strings.
  const uint32_t baseOffset = 28, suffixOffset = baseOffset + static_cast<uint32_t>(base.size()) + 1;
  const uint32_t size = suffixOffset + static_cast<uint32_t>(suffix.size()) + 1;
  PutU32(&link, size);
  PutU32(&link, 28);
  PutU32(&link, 1);  // VolumeIDAndLocalBasePath
  PutU32(&link, 0);  // VolumeID offset (not read)
  PutU32(&link, baseOffset);
  PutU32(&link, 0);
  PutU32(&link, suffixOffset);
  link += base + '\0' + suffix + '\0';
  for (const std::string& text : {std::string("..\\relative.exe"), std::string("--flag")}) {
    PutU16(&link, static_cast<uint32_t>(vt::Utf8ToUtf16(text).size()));
    PutUnicode(&link, text);
  }
  if (!environment.empty()) {
    PutU32(&link, 0x314);
    PutU32(&link, 0xA0000001);
    std::string ansi = environment;
    ansi.resize(260, '\0');
    link += ansi;
    std::string unicode;
    PutUnicode(&unicode, environment);
    unicode.resize(520, '\0');
    link += unicode;
  }
  PutU32(&link, 0);  // the end block
  return link;
}

TEST(ShellLinkTest, ReadsTheTargetAndStrings) {
  const kernel::formats::ShellLink link = ParseShellLink(HandMadeLink("C:\\Program Files\\", "App\\app.exe", "%ProgramFiles%\\App\\app.exe"));
  ASSERT_TRUE(link.valid) << link.problem;
  EXPECT_EQ(link.localPath, "C:\\Program Files\\App\\app.exe");
  EXPECT_EQ(link.relativePath, "..\\relative.exe");
  EXPECT_EQ(link.arguments, "--flag");
  EXPECT_EQ(link.environmentTarget, "%ProgramFiles%\\App\\app.exe");
  // 8-bit texts go through the caller's code page.
  const kernel::formats::ShellLink converted = ParseShellLink(HandMadeLink("C:\\", "caf\xE9.exe", ""), [](const std::string& ansi) {
    return ansi == "caf\xE9.exe" ? std::string("caf\xC3\xA9.exe") : ansi;
  });
  EXPECT_EQ(converted.localPath, "C:\\caf\xC3\xA9.exe");
}

TEST(ShellLinkTest, DamagedFilesAreRefusedNeverReadPastTheirEnd) {
  const std::string whole = HandMadeLink("C:\\Apps\\", "tool.exe", "%SystemRoot%\\tool.exe");
  ASSERT_TRUE(ParseShellLink(whole).valid);
  // Every cut before the strings end is refused; the sanitizers watch each read.
  size_t firstValid = whole.size();
  for (size_t length = 0; length < whole.size(); ++length) {
    const kernel::formats::ShellLink cut = ParseShellLink(whole.substr(0, length));
    if (cut.valid && firstValid == whole.size()) firstValid = length;
    if (!cut.valid) {
      EXPECT_FALSE(cut.problem.empty()) << length;
    }
  }
  EXPECT_GE(firstValid, whole.size() - 4 - 0x314) << "a link cut inside its strings was taken as whole";
  // Offsets and sizes that point outside the file.
  std::string wrongSize = whole;
  wrongSize[0x4C + 2] = '\x7F';  // LinkInfo claims more bytes than there are
  EXPECT_FALSE(ParseShellLink(wrongSize).valid);
  std::string wrongOffset = whole;
  wrongOffset[0x4C + 16] = '\x7F';  // the base path's offset past LinkInfo
  EXPECT_FALSE(ParseShellLink(wrongOffset).valid);
  std::string notALink = whole;
  notALink[4] = 'x';
  EXPECT_EQ(ParseShellLink(notALink).problem, "not a shortcut: wrong class id");
}

// The network part's size is checked against the room left in LinkInfo: a size that would wrap
// a 32-bit sum past LinkInfo's end must not let the share name be read from outside it.
TEST(ShellLinkTest, ANetworkPartLargerThanItsLinkInformationIsNotRead) {
  std::string link;
  PutU32(&link, 0x4C);
  const unsigned char clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  link.append(reinterpret_cast<const char*>(clsid), 16);
  PutU32(&link, 0x2);  // LinkInfo only
  link.append(0x4C - link.size(), '\0');
  for (uint32_t networkSize : {0xFFFFFFF0u, 20u}) {  // wrapping; true but with no room for a name
    std::string damaged = link;
    PutU32(&damaged, 48);  // LinkInfo: its 28-byte header and the network part's 20
    PutU32(&damaged, 28);
    PutU32(&damaged, 2);   // CommonNetworkRelativeLinkAndPathSuffix
    PutU32(&damaged, 0);
    PutU32(&damaged, 0);   // no local path
    PutU32(&damaged, 28);  // the network part
    PutU32(&damaged, 0);   // no suffix
    PutU32(&damaged, networkSize);
    PutU32(&damaged, 0);
    PutU32(&damaged, 20);  // the share name's offset, just past the part's header
    PutU32(&damaged, 0);
    PutU32(&damaged, 0);
    damaged += std::string("\\\\elsewhere\\share") + '\0';  // after LinkInfo
    const kernel::formats::ShellLink read = ParseShellLink(damaged);
    ASSERT_TRUE(read.valid) << read.problem;
    EXPECT_EQ(read.networkPath, "") << networkSize;
  }
}

}  // namespace
