/*
 * Tests the text helpers from common/text.h: a bounded copy into a wide buffer, UTF-8 and UTF-16
 * conversion in both directions, the path helper and case-free comparison. Most tests run a table
 * of cases and check both the returned value and the buffer or string left behind.
 */
#include <gtest/gtest.h>

#include "common/text.h"

using vt::WChar;
using vt::WString;

namespace {

TEST(CopyTruncated, TruncatesTerminatesAndZeroFills) {
  // copied is the number of units written before the terminating 0. expected is what the buffer
  // reads as once it is taken as a string.
  struct Case { const WChar* source; size_t capacity; WString expected; size_t copied; };
  // With capacity 4, "abcdefgh" gives "abc" and 3, because one slot is kept for the 0. Capacity 1
  // leaves room only for the 0, so "a" copies nothing.
  const Case cases[] = {
      {TEXT("abc"), 8, TEXT("abc"), 3},
      {TEXT("abcdefgh"), 4, TEXT("abc"), 3},
      {TEXT(""), 4, TEXT(""), 0},
      {nullptr, 4, TEXT(""), 0},
      {TEXT("a"), 1, TEXT(""), 0},
  };
  for (const Case& c : cases) {
    // The buffer is filled with '#' so that any unit the copy did not touch shows up, and the
    // zero-fill and end checks below can tell written slots from untouched ones.
    WChar buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), WChar('#'));
    EXPECT_EQ(vt::CopyTruncated(buffer, c.capacity, c.source), c.copied);
    EXPECT_EQ(WString(buffer), c.expected);
    // Every slot from the copied count up to capacity must be 0, not just the one after the text.
    // For example, "abc" into capacity 8 zeroes slots 3 through 7.
    for (size_t i = c.copied; i < c.capacity; ++i) EXPECT_EQ(buffer[i], 0) << i;
    if (c.capacity < 8) {
      EXPECT_EQ(buffer[c.capacity], WChar('#'));  // nothing past the end
    }
  }
  // A null destination or a zero capacity returns 0 and writes nothing, so the single unit keeps
  // its '#'.
  EXPECT_EQ(vt::CopyTruncated(nullptr, 4, TEXT("x")), 0u);
  WChar one = WChar('#');
  EXPECT_EQ(vt::CopyTruncated(&one, 0, TEXT("x")), 0u);
  EXPECT_EQ(one, WChar('#'));
}

TEST(Utf, ConvertsBothWaysWithSurrogatePairs) {
  const std::string utf8 = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  const WString wide = vt::Utf8ToUtf16(utf8);
  // The emoji lies beyond 16 bits, so it becomes a surrogate pair at indexes 3 and 4. That gives 6
  // units for 5 characters.
  ASSERT_EQ(wide.size(), 6u);
  EXPECT_EQ(wide[1], 0xE9);
  EXPECT_EQ(wide[2], 0x4E2D);
  EXPECT_EQ(wide[3], 0xD83D);
  EXPECT_EQ(wide[4], 0xDE00);
  EXPECT_EQ(vt::Utf16ToUtf8(wide), utf8);
}

TEST(Utf, MalformedInputIsReplacedNotDropped) {
  struct Case { std::string utf8; WString expected; };
  // Each bad byte or cut sequence gets its own U+FFFD, one per byte consumed. The overlong pair
  // gives two, the encoded surrogate gives three and the cut three-byte sequence gives two.
  const Case cases[] = {
      {"a\xFFz", WString{WChar('a'), WChar(0xFFFD), WChar('z')}},
      {"\xC3", WString{WChar(0xFFFD)}},                                // cut short
      {"\xE4\xB8z", WString{WChar(0xFFFD), WChar(0xFFFD), WChar('z')}},  // truncated sequence
      {"\xC0\x80", WString{WChar(0xFFFD), WChar(0xFFFD)}},              // overlong
      {"\xED\xA0\x80", WString{WChar(0xFFFD), WChar(0xFFFD), WChar(0xFFFD)}},  // encoded surrogate
      {"\xEF\xBF\xBDz", WString{WChar(0xFFFD), WChar('z')}},  // a well-formed U+FFFD is one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vt::Utf8ToUtf16(c.utf8), c.expected);
    // Text once converted converts back and forth unchanged (a store that rewrites a name it
    // read must not grow it on every write).
    EXPECT_EQ(vt::Utf8ToUtf16(vt::Utf16ToUtf8(c.expected)), c.expected);
  }
  // Going the other way, an unpaired high surrogate becomes '?', and a null pointer gives an empty
  // string.
  EXPECT_EQ(vt::Utf16ToUtf8(WString{WChar('a'), WChar(0xD800), WChar('b')}), "a?b");
  EXPECT_EQ(vt::Utf16ToUtf8(static_cast<const WChar*>(nullptr)), "");
}

TEST(Paths, DirectoryOfTakesBothSeparators) {
  // The result keeps its trailing separator, whether backslash or slash. A bare name with neither
  // gives an empty string.
  EXPECT_EQ(vt::DirectoryOf(TEXT("C:\\a\\b.exe")), WString(TEXT("C:\\a\\")));
  EXPECT_EQ(vt::DirectoryOf(TEXT("/usr/bin/x")), WString(TEXT("/usr/bin/")));
  EXPECT_EQ(vt::DirectoryOf(TEXT("name")), WString());
  EXPECT_TRUE(vt::EqualsNoCase(TEXT("VersionInfo"), TEXT("VERSIONinfo")));
  EXPECT_FALSE(vt::EqualsNoCase(TEXT("Version"), TEXT("Versio")));
}

}  // namespace
