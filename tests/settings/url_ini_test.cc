// Placeholder resolution in url.ini. Run once per time zone (see CMakeLists.txt): the zone
// cases are written around the offset the machine reports, so each run checks the ranges,
// brackets and signs against a real zone.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "platform/win32.h"
#include "settings/install_paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::LogCapture;
using testing_support::TempDir;
using vt::WString;

namespace {

int CurrentOffset() {
  TIME_ZONE_INFORMATION tz;
  EXPECT_NE(GetTimeZoneInformation(&tz), TIME_ZONE_ID_INVALID);
  return -tz.Bias;
}

// "+08:00", "-03:30", "-00:30": sign, two-digit hours, minutes.
std::string Offset(int minutes) {
  char text[16];
  const int m = minutes < 0 ? -minutes : minutes;
  std::snprintf(text, sizeof(text), "%c%02d:%02d", minutes < 0 ? '-' : '+', m / 60, m % 60);
  return text;
}

std::string ZoneKey(char open, int low, int high, char close) {
  return std::string(1, open) + Offset(low) + "," + Offset(high) + std::string(1, close);
}

class UrlIni : public ::testing::Test {
 protected:
  WString Resolve(const std::string& ini, bool ignore_zone = false) {
    const WString file = dir_.File(TEXT("url.ini"));
    TempDir::WriteBytes(file, ini);
    return GetUrlIniString(TEXT("DataReport"), TEXT("ReportURL"), nullptr, file.c_str(), ignore_zone);
  }
  TempDir dir_;
};

TEST_F(UrlIni, ZoneKeyBracketsDecideWhetherAnEndIsIncluded) {
  const int e = CurrentOffset();
  struct Case { std::string key; bool matches; };
  const Case cases[] = {
      {ZoneKey('{', e, e + 60, ')'), true},       // low end included
      {ZoneKey('(', e, e + 60, ')'), false},      // low end excluded
      {ZoneKey('(', e, e + 60, '}'), false},
      {ZoneKey('{', e - 60, e, ')'), false},      // high end excluded
      {ZoneKey('{', e - 60, e, '}'), true},       // high end included
      {ZoneKey('(', e - 60, e, '}'), true},
      {ZoneKey('(', e - 60, e + 60, ')'), true},
      {ZoneKey('{', e - 60, e + 60, ']'), false}, // a square bracket makes no zone key
      {ZoneKey('{', e + 60, e + 120, ')'), false},
  };
  for (const Case& c : cases) {
    const std::string ini = "[DataReport]\nReportURL=http://%host%/r\n[host]\n" + c.key +
                            "=zone.example\ndefault=cn\ncn=fallback.example\n";
    const WString expected = c.matches ? TEXT("http://zone.example/r") : TEXT("http://fallback.example/r");
    EXPECT_EQ(Resolve(ini), expected) << c.key;
  }
}

TEST_F(UrlIni, SignsComeFromTheCharactersAndMinutesCount) {
  const int e = CurrentOffset();
  if (e == -210) {
    // St John's: -03:30 is -210 minutes, so [-03:30, -03:29] holds it.
    EXPECT_EQ(Resolve("[DataReport]\nReportURL=%h%\n[h]\n{-03:30,-03:29}=yes\ndefault=d\nd=no\n"), TEXT("yes"));
    EXPECT_EQ(Resolve("[DataReport]\nReportURL=%h%\n[h]\n(-03:30,-03:29}=yes\ndefault=d\nd=no\n"), TEXT("no"));
  } else if (e == 0) {
    // -00:30 is -30 minutes (not +30): (-00:30,+00:30) holds 0.
    EXPECT_EQ(Resolve("[DataReport]\nReportURL=%h%\n[h]\n(-00:30,+00:30)=yes\ndefault=d\nd=no\n"), TEXT("yes"));
    EXPECT_EQ(Resolve("[DataReport]\nReportURL=%h%\n[h]\n(+00:30,+01:30)=yes\ndefault=d\nd=no\n"), TEXT("no"));
  } else if (e == 480) {
    EXPECT_EQ(Resolve("[DataReport]\nReportURL=%h%\n[h]\n{+08:00,+09:00)=yes\ndefault=d\nd=no\n"), TEXT("yes"));
    EXPECT_EQ(Resolve("[DataReport]\nReportURL=%h%\n[h]\n(+08:00,+09:00)=yes\ndefault=d\nd=no\n"), TEXT("no"));
  }
  // Not 15 characters: not a zone key, whatever the zone.
  EXPECT_EQ(Resolve("[DataReport]\nReportURL=%h%\n[h]\n{+8:00,+9:00)=yes\n{-14:00,+14:00=yes\ndefault=d\nd=no\n"),
            TEXT("no"));
  // Fifteen characters but not four numbers: matches nothing.
  EXPECT_EQ(Resolve("[DataReport]\nReportURL=%h%\n[h]\n{+xx:00,+99:00)=yes\ndefault=d\nd=no\n"), TEXT("no"));
}

TEST_F(UrlIni, FirstMatchingZoneWithAValueWins) {
  const int e = CurrentOffset();
  const std::string ini = "[DataReport]\nReportURL=%h%\n[h]\nnot-a-zone-line\n" +
                          ZoneKey('{', e - 60, e + 60, '}') + "=\n" +
                          ZoneKey('{', e - 60, e + 60, '}').replace(0, 1, "(") + "=second\n" +
                          ZoneKey('{', e - 120, e + 120, '}') + "=third\n";
  EXPECT_EQ(Resolve(ini), TEXT("second"));
}

TEST_F(UrlIni, IgnoringTheZoneLeavesOnlyDefault) {
  const int e = CurrentOffset();
  const std::string ini = "[DataReport]\nReportURL=%h%\n[h]\n" + ZoneKey('{', e - 60, e + 60, '}') +
                          "=zone\ndefault=d\nd=plain\n";
  EXPECT_EQ(Resolve(ini, false), TEXT("zone"));
  EXPECT_EQ(Resolve(ini, true), TEXT("plain"));
}

TEST_F(UrlIni, DefaultIndirectionAndPlaceholderRules) {
  struct Case { const char* ini; const vt::WChar* expected; };
  const Case cases[] = {
      // "default" names a key that is missing: the text of "default" itself.
      {"[DataReport]\nReportURL=x%h%y\n[h]\ndefault=literal\n", TEXT("xliteraly")},
      // Two placeholders, both resolved.
      {"[DataReport]\nReportURL=%a%/%b%\n[a]\ndefault=k\nk=A\n[b]\ndefault=k\nk=B\n", TEXT("A/B")},
      // Only b resolves: a's placeholder stays.
      {"[DataReport]\nReportURL=%a%/%b%\n[b]\ndefault=k\nk=B\n", TEXT("%a%/B")},
      // Every occurrence is replaced; a replacement may hold further placeholders.
      {"[DataReport]\nReportURL=%a%-%a%\n[a]\ndefault=k\nk=<%b%>\n[b]\ndefault=B\n", TEXT("<B>-<B>")},
      // "%%" ends the expansion; so does a lone "%".
      {"[DataReport]\nReportURL=%%a%\n[a]\ndefault=A\n", TEXT("%%a%")},
      {"[DataReport]\nReportURL=%a%x%\n[a]\ndefault=A\n", TEXT("Ax%")},
      {"[DataReport]\nReportURL=100%\n", TEXT("100%")},
      {"[DataReport]\nReportURL=plain\n", TEXT("plain")},
      {"[Other]\nReportURL=plain\n", TEXT("")},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.ini), WString(c.expected)) << c.ini;
}

TEST_F(UrlIni, MissingFileGivesTheDefault) {
  const WString missing = dir_.File(TEXT("none.ini"));
  EXPECT_EQ(GetUrlIniString(TEXT("DataReport"), TEXT("ReportURL"), TEXT("dflt"), missing.c_str(), false),
            TEXT("dflt"));
  EXPECT_EQ(GetUrlIniString(TEXT("DataReport"), TEXT("ReportURL"), nullptr, missing.c_str(), false),
            TEXT(""));
}

TEST_F(UrlIni, SelfReferenceStopsWithOneLogLine) {
  LogCapture log;
  const WString direct = Resolve("[DataReport]\nReportURL=a%loop%b\n[loop]\ndefault=%loop%\n");
  EXPECT_FALSE(direct.empty());
  const WString doubling = Resolve("[DataReport]\nReportURL=%x%\n[x]\ndefault=%x%%x%\n");
  EXPECT_LE(doubling.size(), 64u * 1024u + 16u);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, 4);
    EXPECT_NE(l.text.find("ReportURL"), std::string::npos) << l.text;
  }
}

// An expansion that meets the same names again on every pass (here 300 and more that resolve to
// nothing before the one that grows) looks each name up once: it used to read the file for every
// meeting, some 200,000 times for this value. It ends at the replacement bound as before.
TEST_F(UrlIni, NamesMetOnEveryPassAreLookedUpOnce) {
  std::string none, grows;
  for (int i = 0; i < 300; ++i) none += "%u%";
  for (int i = 0; i < 85; ++i) grows += "%u%";
  LogCapture log;
  const WString value =
      Resolve("[DataReport]\nReportURL=" + none + "%h%\n[h]\ndefault=k\nk=" + grows + "%h%\n");
  std::string expected = none;
  for (int i = 0; i < settings_detail::kMaxPlaceholderReplacements; ++i) expected += grows;
  EXPECT_EQ(value, vt::Utf8ToUtf16(expected + "%h%"));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].text.find("keeps expanding"), std::string::npos) << log.Lines()[0].text;
}

// More distinct names than any url.ini needs stop the expansion where the bound is reached.
TEST_F(UrlIni, TooManyPlaceholderNamesStopTheExpansion) {
  std::string names;
  for (size_t i = 0; i <= settings_detail::kMaxPlaceholderNames; ++i) {
    names += std::string("%") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26) + "%";
  }
  const std::string url = names + "%h%";
  LogCapture log;
  EXPECT_EQ(Resolve("[DataReport]\nReportURL=" + url + "\n[h]\ndefault=H\n"), vt::Utf8ToUtf16(url));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].text.find("more than " + std::to_string(settings_detail::kMaxPlaceholderNames) + " placeholder names"), std::string::npos) << log.Lines()[0].text;
  // Below the bound, the same kind of value expands to the end.
  EXPECT_EQ(Resolve("[DataReport]\nReportURL=%aa%%ab%%h%\n[h]\ndefault=H\n"), TEXT("%aa%%ab%H"));
}

}  // namespace
