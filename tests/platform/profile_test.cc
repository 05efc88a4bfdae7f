// INI profile functions: what Win32 (shown under Wine) does, and what the emulation must do.
//
// Where Wine and Windows are known to part, the cases below avoid the difference and say so:
// - on every write Wine rewrites the whole file from what it parsed: it drops blank lines,
//   writes "key = value" lines as "key=value" and ends a last line without a break with one;
//   Windows changes only the lines it must, and so does the emulation. The fixtures that pin a
//   file's bytes therefore hold no blank lines, no spaced lines except the one rewritten, and
//   end with a line break (the emulation's own tests cover the rest).
// - Wine writes a new file in the ANSI code page; the emulation's ANSI code page is UTF-8.
// - Wine removes quotes from the default as well as from values, and cuts a quoted value to
//   the buffer before it removes the quotes; the documented behaviour (and the emulation's)
//   removes the quotes of values only, before cutting. No case here depends on either.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::TempDir;
using vt::WChar;
using vt::WString;

namespace {

// All units of a literal, embedded terminators included (not the literal's own final one).
template <size_t N>
WString Units(const WChar (&text)[N]) {
  return WString(text, N - 1);
}

std::string FileBytes(const WString& path) {
  std::string bytes;
  return TempDir::ReadBytes(path, &bytes) ? bytes : std::string("<missing>");
}

bool Exists(const WString& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

struct Got {
  DWORD result;
  WString buffer;  // the whole buffer; units the call did not write hold '#'
};

Got GetString(const WChar* section, const WChar* key, const WChar* fallback, DWORD units,
              const WString& file) {
  WString buffer(units + 1, WChar('#'));
  const DWORD result = GetPrivateProfileStringW(section, key, fallback, &buffer[0], units, file.c_str());
  buffer.resize(units);
  return {result, buffer};
}

Got GetSection(const WChar* section, DWORD units, const WString& file) {
  WString buffer(units + 1, WChar('#'));
  const DWORD result = GetPrivateProfileSectionW(section, &buffer[0], units, file.c_str());
  buffer.resize(units);
  return {result, buffer};
}

WString ReadValue(const WChar* section, const WChar* key, const WString& file,
                  const WChar* fallback = TEXT("<default>")) {
  const Got got = GetString(section, key, fallback, 256, file);
  return got.buffer.substr(0, got.result);
}

const char kReadFixture[] =
    "; leading comment\r\n"
    "top=before any section\r\n"
    "[Sec]\r\n"
    "Key=Value\r\n"
    "  spaced  =   padded value   \r\n"
    "tab\t=\tt1\t\r\n"
    "dq=\"quoted\"\r\n"
    "dqs=\"  inner  \"\r\n"
    "sq='single'\r\n"
    "half=\"open\r\n"
    "endq=close\"\r\n"
    "mixed=\"a'\r\n"
    "dqmid=\"a\"b\"\r\n"
    "emptyq=\"\"\r\n"
    "onlyq=\"\r\n"
    "empty=\r\n"
    "noeq\r\n"
    "; comment in section\r\n"
    "#hash=1\r\n"
    "dup=first\r\n"
    "dup=second\r\n"
    "long=abcdefghij\r\n"
    "eq=a=b\r\n"
    "\r\n"
    "[ Spaced Sec ]\r\n"
    "k=v\r\n"
    "[sec]\r\n"
    "later=in the second [sec]\r\n"
    "[Br]junk after the bracket\r\n"
    "x=1\r\n";

class ProfileRead : public testing::Test {
 protected:
  void SetUp() override { TempDir::WriteBytes(file_, kReadFixture); }
  TempDir dir_;
  const WString file_ = dir_.File(TEXT("read.ini"));
};

TEST_F(ProfileRead, NamesIgnoreCaseAndValuesLoseTheirBlanks) {
  struct Case {
    const WChar* section;
    const WChar* key;
    const WChar* expected;
  };
  const Case cases[] = {
      {TEXT("Sec"), TEXT("Key"), TEXT("Value")},
      {TEXT("sEC"), TEXT("kEY"), TEXT("Value")},
      {TEXT("  Sec "), TEXT(" Key\t"), TEXT("Value")},  // blanks around the names do not count
      {TEXT("Sec"), TEXT("SPACED"), TEXT("padded value")},
      {TEXT("Sec"), TEXT("tab"), TEXT("t1")},
      {TEXT("Sec"), TEXT("empty"), TEXT("")},         // present but empty: not the default
      {TEXT("Sec"), TEXT("#hash"), TEXT("1")},        // only ';' starts a comment
      {TEXT("Sec"), TEXT("eq"), TEXT("a=b")},         // the first '=' separates
      {TEXT("Sec"), TEXT("dup"), TEXT("first")},      // the first of two keys wins
      {TEXT("spaced sec"), TEXT("k"), TEXT("v")},     // "[ Spaced Sec ]"
      {TEXT("br"), TEXT("x"), TEXT("1")},             // text after ']' is ignored
      {TEXT(""), TEXT("top"), TEXT("before any section")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadValue(c.section, c.key, file_), WString(c.expected))
        << vt::Utf16ToUtf8(c.section) << "/" << vt::Utf16ToUtf8(c.key);
  }
}

TEST_F(ProfileRead, OnePairOfMatchingQuotesIsRemoved) {
  struct Case {
    const WChar* key;
    const WChar* expected;
  };
  const Case cases[] = {
      {TEXT("dq"), TEXT("quoted")},
      {TEXT("dqs"), TEXT("  inner  ")},  // blanks inside the quotes stay
      {TEXT("sq"), TEXT("single")},
      {TEXT("dqmid"), TEXT("a\"b")},     // only the outer pair
      {TEXT("emptyq"), TEXT("")},
      {TEXT("half"), TEXT("\"open")},    // no closing quote: kept
      {TEXT("endq"), TEXT("close\"")},
      {TEXT("mixed"), TEXT("\"a'")},     // quotes of two kinds: kept
      {TEXT("onlyq"), TEXT("\"")},       // one quote is not a pair
  };
  for (const Case& c : cases) EXPECT_EQ(ReadValue(TEXT("Sec"), c.key, file_), WString(c.expected)) << vt::Utf16ToUtf8(c.key);
}

TEST_F(ProfileRead, MissingFileSectionOrKeyGivesTheDefault) {
  struct Case {
    const char* what;
    const WChar* section;
    const WChar* key;
  };
  const WString long_name(70000, WChar('k'));
  const Case cases[] = {
      {"missing section", TEXT("Nope"), TEXT("Key")},
      {"missing key", TEXT("Sec"), TEXT("Nope")},
      {"line without '='", TEXT("Sec"), TEXT("noeq")},
      {"comment line", TEXT("Sec"), TEXT("; comment in section")},
      {"key of a later section of the same name", TEXT("Sec"), TEXT("later")},  // the first [Sec] only
      {"name longer than any line", TEXT("Sec"), long_name.c_str()},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadValue(c.section, c.key, file_, TEXT("dflt")), TEXT("dflt")) << c.what;

  // The default loses its trailing spaces only (not tabs); a null default is empty.
  Got got = GetString(TEXT("Sec"), TEXT("Nope"), TEXT("  two words\t  "), 64, file_);
  EXPECT_EQ(got.result, 12u);
  EXPECT_EQ(got.buffer.substr(0, 13), Units(TEXT("  two words\t\0")));
  got = GetString(TEXT("Sec"), TEXT("Nope"), nullptr, 64, file_);
  EXPECT_EQ(got.result, 0u);
  EXPECT_EQ(got.buffer[0], 0);

  // A missing file reads as an empty one, and says why.
  SetLastError(0);
  EXPECT_EQ(ReadValue(TEXT("Sec"), TEXT("Key"), dir_.File(TEXT("none.ini")), TEXT("dflt")), TEXT("dflt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(0);
  EXPECT_EQ(ReadValue(TEXT("Sec"), TEXT("Key"), dir_.File(TEXT("no\\such\\folder.ini")), TEXT("dflt")), TEXT("dflt"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetPrivateProfileIntW(TEXT("Sec"), TEXT("Key"), -9, dir_.File(TEXT("none.ini")).c_str()), static_cast<UINT>(-9));
}

TEST_F(ProfileRead, AValueOrDefaultThatDoesNotFitIsCutToSizeMinusOne) {
  struct Case {
    const WChar* key;
    DWORD units;
    DWORD result;
    const WChar* text;
  };
  const Case cases[] = {
      {TEXT("long"), 11, 10, TEXT("abcdefghij")},  // fits exactly, with its terminator
      {TEXT("long"), 10, 9, TEXT("abcdefghi")},
      {TEXT("long"), 5, 4, TEXT("abcd")},
      {TEXT("long"), 1, 0, TEXT("")},
      {TEXT("Nope"), 4, 3, TEXT("abc")},           // the default "abcdefgh"
  };
  for (const Case& c : cases) {
    const Got got = GetString(TEXT("Sec"), c.key, TEXT("abcdefgh"), c.units, file_);
    EXPECT_EQ(got.result, c.result) << c.units;
    EXPECT_EQ(got.buffer.substr(0, got.result + 1), WString(c.text) + WChar(0)) << c.units;
  }
  // No room at all: nothing is written.
  const Got none = GetString(TEXT("Sec"), TEXT("long"), TEXT("d"), 0, file_);
  EXPECT_EQ(none.result, 0u);
  WChar untouched = '#';
  EXPECT_EQ(GetPrivateProfileStringW(TEXT("Sec"), TEXT("long"), TEXT("d"), &untouched, 0, file_.c_str()), 0u);
  EXPECT_EQ(untouched, WChar('#'));
}

TEST_F(ProfileRead, NullKeyListsKeysAndNullSectionListsSections) {
  // Keys of the first [Sec]: entries with '=', in file order, duplicates included; comments and
  // lines without '=' left out. The list ends with two terminators.
  const WString keys = Units(TEXT("Key\0spaced\0tab\0dq\0dqs\0sq\0half\0endq\0mixed\0dqmid\0emptyq\0onlyq\0"
                                  "empty\0#hash\0dup\0dup\0long\0eq\0\0"));
  Got got = GetString(TEXT("sec"), nullptr, TEXT("dflt"), 256, file_);
  EXPECT_EQ(got.result, keys.size() - 1);
  EXPECT_EQ(got.buffer.substr(0, keys.size()), keys);

  const WString sections = Units(TEXT("Sec\0Spaced Sec\0sec\0Br\0\0"));
  got = GetString(nullptr, nullptr, TEXT("dflt"), 256, file_);
  EXPECT_EQ(got.result, sections.size() - 1);
  EXPECT_EQ(got.buffer.substr(0, sections.size()), sections);

  // A list that does not fit is cut to size-2 units and ends with two terminators.
  got = GetString(nullptr, nullptr, TEXT("dflt"), 10, file_);
  EXPECT_EQ(got.result, 8u);
  EXPECT_EQ(got.buffer, Units(TEXT("Sec\0Spac\0\0")));
  got = GetString(TEXT("Sec"), nullptr, TEXT("dflt"), 4, file_);
  EXPECT_EQ(got.result, 2u);
  EXPECT_EQ(got.buffer, Units(TEXT("Ke\0\0")));
  got = GetString(TEXT("Sec"), nullptr, TEXT("dflt"), 13, file_);  // cut right after "spaced"
  EXPECT_EQ(got.result, 11u);
  EXPECT_EQ(got.buffer.substr(0, 12), Units(TEXT("Key\0spaced\0\0")));

  // The keys of a missing section are the default; the sections of a missing file, none.
  got = GetString(TEXT("Nope"), nullptr, TEXT("dflt"), 64, file_);
  EXPECT_EQ(got.result, 4u);
  EXPECT_EQ(got.buffer.substr(0, 5), Units(TEXT("dflt\0")));
  got = GetString(nullptr, nullptr, TEXT("dflt"), 64, dir_.File(TEXT("none.ini")));
  EXPECT_EQ(got.result, 0u);
  EXPECT_EQ(got.buffer[0], 0);
}

TEST_F(ProfileRead, ASectionReadsAsKeyValueLines) {
  // Blanks around key and value trimmed, quotes kept, comments and blank lines left out, lines
  // without '=' and duplicate keys kept; only the first section of the name.
  const WString lines = Units(TEXT(
      "Key=Value\0spaced=padded value\0tab=t1\0dq=\"quoted\"\0dqs=\"  inner  \"\0sq='single'\0"
      "half=\"open\0endq=close\"\0mixed=\"a'\0dqmid=\"a\"b\"\0emptyq=\"\"\0onlyq=\"\0empty=\0noeq\0"
      "#hash=1\0dup=first\0dup=second\0long=abcdefghij\0eq=a=b\0\0"));
  Got got = GetSection(TEXT("SEC"), 512, file_);
  EXPECT_EQ(got.result, lines.size() - 1);
  EXPECT_EQ(got.buffer.substr(0, lines.size()), lines);

  got = GetSection(TEXT(""), 64, file_);  // the lines before the first section
  EXPECT_EQ(got.buffer.substr(0, got.result + 1), Units(TEXT("top=before any section\0\0")));

  struct Cut {
    DWORD units;
    const WChar* text;
  };
  const Cut cuts[] = {{16, TEXT("Key=Value\0spac\0\0")}, {10, TEXT("Key=Valu\0\0")}, {3, TEXT("K\0\0")}};
  for (const Cut& c : cuts) {
    got = GetSection(TEXT("Sec"), c.units, file_);
    EXPECT_EQ(got.result, c.units - 2) << c.units;
    EXPECT_EQ(got.buffer, WString(c.text, c.units)) << c.units;
  }
  got = GetSection(TEXT("Sec"), 2, file_);  // room for the terminators only (Wine writes one)
  EXPECT_EQ(got.result, 0u);
  EXPECT_EQ(got.buffer[0], 0);

  got = GetSection(TEXT("Nope"), 64, file_);
  EXPECT_EQ(got.result, 0u);
  EXPECT_EQ(got.buffer.substr(0, 2), Units(TEXT("\0\0")));

  SetLastError(0);
  got = GetSection(nullptr, 64, file_);
  EXPECT_EQ(got.result, 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProfileInt, SignsBlanksBasesAndTrailingText) {
  TempDir dir;
  const WString file = dir.File(TEXT("int.ini"));
  TempDir::WriteBytes(file,
                      "[N]\r\n"
                      "plain=42\r\nblanks=  17  \r\ntab=\t8\r\nminus=-5\r\nplus=+7\r\ntrailing=12abc\r\n"
                      "point=1.5\r\nletters=abc\r\nempty=\r\nspaced sign=- 3\r\ntwo signs=--3\r\n"
                      "sign only=-\r\nquoted=\"12\"\r\nleading zero=010\r\nhex=0x10\r\nminus hex=-0x10\r\n"
                      "upper hex prefix=0X1f\r\noctal=0o17\r\nbinary=0b101\r\nmax=4294967295\r\n"
                      "wraps=4294967296\r\nbelow int=-2147483649\r\n");
  struct Case {
    const WChar* key;
    INT expected;
  };
  // Read as Windows reads numbers (RtlUnicodeStringToInteger with base 0): a sign, an optional
  // lower-case 0x/0o/0b prefix, digits up to the first that does not belong, modulo 2^32. A
  // missing or empty value gives the default.
  const Case cases[] = {
      {TEXT("plain"), 42},       {TEXT("blanks"), 17},        {TEXT("tab"), 8},
      {TEXT("minus"), -5},       {TEXT("plus"), 7},           {TEXT("trailing"), 12},
      {TEXT("point"), 1},        {TEXT("letters"), 0},        {TEXT("empty"), 77},
      {TEXT("spaced sign"), 0},  {TEXT("two signs"), 0},      {TEXT("sign only"), 0},
      {TEXT("quoted"), 12},      {TEXT("leading zero"), 10},  {TEXT("hex"), 16},
      {TEXT("minus hex"), -16},  {TEXT("upper hex prefix"), 0}, {TEXT("octal"), 15},
      {TEXT("binary"), 5},       {TEXT("max"), -1},           {TEXT("wraps"), 0},
      {TEXT("below int"), 2147483647}, {TEXT("missing"), 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntW(TEXT("n"), c.key, 77, file.c_str())), c.expected)
        << vt::Utf16ToUtf8(c.key);
  }
  EXPECT_EQ(GetPrivateProfileIntW(TEXT("Other"), TEXT("plain"), -3, file.c_str()), static_cast<UINT>(-3));
}

// ---- writing -----------------------------------------------------------------------------

TEST(ProfileWrite, NewFileAndNewSections) {
  TempDir dir;
  const WString file = dir.File(TEXT("new.ini"));
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("Sec"), TEXT("Key"), TEXT("Val"), file.c_str()));
  EXPECT_EQ(FileBytes(file), "[Sec]\r\nKey=Val\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("Other"), TEXT("k"), TEXT("v"), file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("SEC"), TEXT("Two"), TEXT(""), file.c_str()));
  EXPECT_EQ(FileBytes(file), "[Sec]\r\nKey=Val\r\nTwo=\r\n[Other]\r\nk=v\r\n");
  EXPECT_EQ(ReadValue(TEXT("other"), TEXT("K"), file), TEXT("v"));

  // Deleting from a file that does not exist succeeds and creates nothing.
  const WString absent = dir.File(TEXT("absent.ini"));
  EXPECT_TRUE(WritePrivateProfileStringW(TEXT("Sec"), TEXT("Key"), nullptr, absent.c_str()));
  EXPECT_TRUE(WritePrivateProfileStringW(TEXT("Sec"), nullptr, nullptr, absent.c_str()));
  EXPECT_FALSE(Exists(absent));

  // A folder that does not exist is not created.
  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringW(TEXT("Sec"), TEXT("Key"), TEXT("v"), dir.File(TEXT("no\\x.ini")).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, TEXT("Key"), TEXT("v"), file.c_str()));
}

TEST(ProfileWrite, ValuesLongerThan64KUnits) {
  TempDir dir;
  const WString file = dir.File(TEXT("long.ini"));
  const WString value(70000, WChar('v'));
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("L"), TEXT("big"), value.c_str(), file.c_str()));
  WString buffer(80000, WChar('#'));
  EXPECT_EQ(GetPrivateProfileStringW(TEXT("L"), TEXT("big"), TEXT(""), &buffer[0], 80000, file.c_str()), 70000u);
  EXPECT_EQ(buffer.substr(0, 70001), value + WChar(0));
  EXPECT_EQ(GetPrivateProfileStringW(TEXT("L"), TEXT("big"), TEXT(""), &buffer[0], 65536, file.c_str()), 65535u);
  EXPECT_EQ(buffer[65535], 0);
}

TEST(ProfileWrite, EachWriteChangesOnlyItsOwnLines) {
  TempDir dir;
  const WString file = dir.File(TEXT("keep.ini"));
  TempDir::WriteBytes(file,
                      "; head comment\r\n"
                      "[A]\r\n"
                      "; about x\r\n"
                      "x = 1\r\n"
                      "y=2\r\n"
                      "[B]\r\n"
                      "z=3\r\n"
                      "; tail\r\n");
  struct Step {
    const WChar* section;
    const WChar* key;
    const WChar* value;
    const char* bytes;  // the whole file afterwards
  };
  const Step steps[] = {
      {TEXT("a"), TEXT("X"), TEXT("10"),  // in place, the key keeps its spelling
       "; head comment\r\n[A]\r\n; about x\r\nx=10\r\ny=2\r\n[B]\r\nz=3\r\n; tail\r\n"},
      {TEXT("A"), TEXT("new"), TEXT("n"),  // a new key goes after the section's last line
       "; head comment\r\n[A]\r\n; about x\r\nx=10\r\ny=2\r\nnew=n\r\n[B]\r\nz=3\r\n; tail\r\n"},
      {TEXT("B"), TEXT("w"), TEXT("4"),
       "; head comment\r\n[A]\r\n; about x\r\nx=10\r\ny=2\r\nnew=n\r\n[B]\r\nz=3\r\n; tail\r\nw=4\r\n"},
      {TEXT("C"), TEXT("c"), TEXT("5"),  // a new section goes at the end
       "; head comment\r\n[A]\r\n; about x\r\nx=10\r\ny=2\r\nnew=n\r\n[B]\r\nz=3\r\n; tail\r\nw=4\r\n[C]\r\nc=5\r\n"},
      {TEXT("A"), TEXT("Y"), nullptr,  // a null value deletes the key
       "; head comment\r\n[A]\r\n; about x\r\nx=10\r\nnew=n\r\n[B]\r\nz=3\r\n; tail\r\nw=4\r\n[C]\r\nc=5\r\n"},
      {TEXT("A"), TEXT("missing"), nullptr,
       "; head comment\r\n[A]\r\n; about x\r\nx=10\r\nnew=n\r\n[B]\r\nz=3\r\n; tail\r\nw=4\r\n[C]\r\nc=5\r\n"},
      {TEXT("a"), nullptr, nullptr,  // a null key deletes the section and every line in it
       "; head comment\r\n[B]\r\nz=3\r\n; tail\r\nw=4\r\n[C]\r\nc=5\r\n"},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(WritePrivateProfileStringW(s.section, s.key, s.value, file.c_str()));
    EXPECT_EQ(FileBytes(file), s.bytes);
  }
  EXPECT_EQ(ReadValue(TEXT("b"), TEXT("W"), file), TEXT("4"));
  EXPECT_EQ(ReadValue(TEXT("A"), TEXT("x"), file), TEXT("<default>"));
}

TEST(ProfileWrite, FilesKeepTheirEncoding) {
  TempDir dir;
  const WString file = dir.File(TEXT("enc.ini"));
  const WString zhong(1, WChar(0x4E2D)), wen(1, WChar(0x6587));

  // UTF-16LE with its mark: read, and written back in UTF-16LE.
  TempDir::WriteBytes(file, std::string("\xFF\xFE[\0A\0]\0\r\0\n\0x\0=\0\x2D\x4E\r\0\n\0", 22));
  EXPECT_EQ(ReadValue(TEXT("a"), TEXT("x"), file), zhong);
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("A"), TEXT("y"), wen.c_str(), file.c_str()));
  EXPECT_EQ(FileBytes(file), std::string("\xFF\xFE[\0A\0]\0\r\0\n\0x\0=\0\x2D\x4E\r\0\n\0y\0=\0\x87\x65\r\0\n\0", 32));
  EXPECT_EQ(ReadValue(TEXT("A"), TEXT("Y"), file), wen);

  // UTF-8 with its mark: read, and written back in UTF-8 with the mark.
  TempDir::WriteBytes(file, "\xEF\xBB\xBF[A]\r\nx=\xE4\xB8\xAD\r\n");
  EXPECT_EQ(ReadValue(TEXT("A"), TEXT("x"), file), zhong);
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("A"), TEXT("y"), wen.c_str(), file.c_str()));
  EXPECT_EQ(FileBytes(file), "\xEF\xBB\xBF[A]\r\nx=\xE4\xB8\xAD\r\ny=\xE6\x96\x87\r\n");
}

TEST(ProfileWrite, ConcurrentWritersAndReadersLoseNothing) {
  TempDir dir;
  const WString file = dir.File(TEXT("threads.ini"));
  ASSERT_TRUE(WritePrivateProfileStringW(TEXT("Shared"), TEXT("seed"), TEXT("0"), file.c_str()));
  constexpr int kWriters = 4, kKeys = 20;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&file, w] {
      for (int k = 0; k < kKeys; ++k) {
        const WString key = vt::Utf8ToUtf16("w" + std::to_string(w) + "k" + std::to_string(k));
        const WString value = vt::Utf8ToUtf16(std::to_string(w * 1000 + k));
        WritePrivateProfileStringW(w % 2 ? TEXT("Odd") : TEXT("Even"), key.c_str(), value.c_str(), file.c_str());
      }
    });
  }
  threads.emplace_back([&file] {
    // Every read sees a whole file: the seed is always there.
    for (int i = 0; i < kWriters * kKeys; ++i) {
      EXPECT_EQ(GetPrivateProfileIntW(TEXT("Shared"), TEXT("seed"), -1, file.c_str()), 0u);
    }
  });
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      const WString key = vt::Utf8ToUtf16("w" + std::to_string(w) + "k" + std::to_string(k));
      EXPECT_EQ(static_cast<int>(GetPrivateProfileIntW(w % 2 ? TEXT("odd") : TEXT("even"), key.c_str(), -1, file.c_str())),
                w * 1000 + k);
    }
  }
}

}  // namespace
