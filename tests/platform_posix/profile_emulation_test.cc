// INI writes where the emulation does what Windows does and Wine does not (Wine rewrites the
// whole file from what it parsed), and its refusal of values that would change the file's
// structure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::TempDir;
using vt::WString;

namespace {

std::string FileBytes(const WString& path) {
  std::string bytes;
  return TempDir::ReadBytes(path, &bytes) ? bytes : std::string("<missing>");
}

std::string Native(const WString& path) {
  std::string out = vt::Utf16ToUtf8(path);
  for (char& c : out) c = c == '\\' ? '/' : c;
  return out;
}

WString ReadValue(const WString& section, const WString& key, const WString& file) {
  WString buffer(256, 0);
  const DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), TEXT("<default>"), &buffer[0], 256, file.c_str());
  return buffer.substr(0, n);
}

TEST(ProfileEmulation, BlankLinesSpacingAndLineBreaksOfOtherLinesStay) {
  TempDir dir;
  const WString file = dir.File(TEXT("layout.ini"));
  TempDir::WriteBytes(file,
                      "; settings\n"
                      "\n"
                      "[A]\n"
                      "  x = 1   ; not a comment\n"
                      "y\t=\t2\n"
                      "\n"
                      "\n"
                      "[B]\n"
                      "z = 3");  // no final line break
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("A"), TEXT("Y"), TEXT("20"), file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("A"), TEXT("new"), TEXT("n"), file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("B"), TEXT("w"), TEXT("4"), file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("C"), TEXT("c"), TEXT("5"), file.c_str()));
  // The new key of [A] goes after its last line, before the blank lines; new lines take the
  // file's own line break.
  EXPECT_EQ(FileBytes(file),
            "; settings\n"
            "\n"
            "[A]\n"
            "  x = 1   ; not a comment\n"
            "y=20\n"
            "new=n\n"
            "\n"
            "\n"
            "[B]\n"
            "z = 3\n"
            "w=4\n"
            "[C]\n"
            "c=5\n");
  EXPECT_EQ(ReadValue(TEXT("a"), TEXT("x"), file), TEXT("1   ; not a comment"));
}

TEST(ProfileEmulation, DeletingAKeyOrSectionRemovesEveryCopy) {
  // Win32 reads the first copy only; deleting removes them all, so that the key reads as
  // missing afterwards (Wine removes the first copy, which brings the next one to light).
  TempDir dir;
  const WString file = dir.File(TEXT("dups.ini"));
  TempDir::WriteBytes(file, "[A]\r\nk=1\r\nK=2\r\n[B]\r\nb=1\r\n[a]\r\nk=3\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("A"), TEXT("k"), nullptr, file.c_str()));
  EXPECT_EQ(FileBytes(file), "[A]\r\n[B]\r\nb=1\r\n[a]\r\nk=3\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("A"), nullptr, nullptr, file.c_str()));
  EXPECT_EQ(FileBytes(file), "[B]\r\nb=1\r\n");
}

TEST(ProfileEmulation, TextIsUtf8WithoutAMarkAndOtherBytesSurvive) {
  TempDir dir;
  const WString file = dir.File(TEXT("utf8.ini"));
  const WString chinese = vt::Utf8ToUtf16("\xE4\xB8\xAD\xE6\x96\x87");
  ASSERT_TRUE(WritePrivateProfileStringW(chinese.c_str(), TEXT("k"), chinese.c_str(), file.c_str()));
  EXPECT_EQ(FileBytes(file), "[\xE4\xB8\xAD\xE6\x96\x87]\r\nk=\xE4\xB8\xAD\xE6\x96\x87\r\n");
  EXPECT_EQ(ReadValue(chinese, TEXT("K"), file), chinese);

  // Bytes that are not UTF-8 (here GBK) in lines a write does not touch stay as they were.
  const std::string gbk_comment = "; \xD6\xD0\xCE\xC4\r\n";
  TempDir::WriteBytes(file, gbk_comment + "[A]\r\nold=\xD6\xD0\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("A"), TEXT("new"), TEXT("1"), file.c_str()));
  EXPECT_EQ(FileBytes(file), gbk_comment + "[A]\r\nold=\xD6\xD0\r\nnew=1\r\n");
}

// A UTF-16 file whose last line ends in half a unit: the stray byte stays last, so that a line
// added after it does not shift every later unit by one byte (the key written and every key
// after it would read as garbage).
TEST(ProfileEmulation, AStrayLastByteOfAUtf16FileStaysLast) {
  const auto utf16le = [](const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) bytes += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    return bytes;
  };
  TempDir dir;
  const WString file = dir.File(TEXT("odd.ini"));
  const std::string bom = "\xFF\xFE";
  TempDir::WriteBytes(file, bom + utf16le(u"[S]\r\nk=v") + "X");
  EXPECT_EQ(ReadValue(TEXT("S"), TEXT("k"), file), TEXT("v"));
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("S"), TEXT("new"), TEXT("1"), file.c_str()));
  EXPECT_EQ(ReadValue(TEXT("S"), TEXT("k"), file), TEXT("v"));
  EXPECT_EQ(ReadValue(TEXT("S"), TEXT("new"), file), TEXT("1"));
  EXPECT_EQ(FileBytes(file), bom + utf16le(u"[S]\r\nk=v\r\nnew=1\r\n") + "X");
}

TEST(ProfileEmulation, RefusesNamesAndValuesThatWouldChangeTheFilesStructure) {
  // Win32 writes these as they are: a line break in a value adds lines (here a section), an
  // '=' in a key makes another key. The emulation refuses them and leaves the file alone.
  TempDir dir;
  const WString file = dir.File(TEXT("unsafe.ini"));
  TempDir::WriteBytes(file, "[A]\r\nk=1\r\n");
  struct Case {
    const char* what;
    const vt::WChar* section;
    const vt::WChar* key;
    const vt::WChar* value;
  };
  const Case cases[] = {
      {"line break in a value", TEXT("A"), TEXT("k"), TEXT("x\r\n[Injected]\r\nevil=1")},
      {"line feed in a value", TEXT("A"), TEXT("k"), TEXT("x\ny=2")},
      {"'=' in a key", TEXT("A"), TEXT("a=b"), TEXT("1")},
      {"key that reads as a comment", TEXT("A"), TEXT(";k"), TEXT("1")},
      {"key that reads as a section", TEXT("A"), TEXT("[S]"), TEXT("1")},
      {"']' in a section", TEXT("A]x"), TEXT("k"), TEXT("1")},
      {"line break in a section", TEXT("A\r\nk=2"), TEXT("k"), TEXT("1")},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringW(c.section, c.key, c.value, file.c_str())) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(FileBytes(file), "[A]\r\nk=1\r\n") << c.what;
  }
  EXPECT_FALSE(WritePrivateProfileStringW(TEXT("A"), TEXT("k"), TEXT("1"), nullptr));
}

TEST(ProfileEmulation, AWriteKeepsTheFilesRightsAndFollowsALink) {
  TempDir dir;
  const WString file = dir.File(TEXT("real.ini"));
  const WString link = dir.File(TEXT("link.ini"));
  TempDir::WriteBytes(file, "[A]\r\nk=1\r\n");
  const std::string native_file = Native(file), native_link = Native(link);
  ASSERT_EQ(chmod(native_file.c_str(), 0640), 0);
  ASSERT_EQ(symlink(native_file.c_str(), native_link.c_str()), 0);

  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("A"), TEXT("k"), TEXT("2"), link.c_str()));
  struct stat st;
  ASSERT_EQ(lstat(native_link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(native_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FileBytes(file), "[A]\r\nk=2\r\n");
}

}  // namespace
