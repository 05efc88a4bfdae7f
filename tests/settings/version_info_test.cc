#include <gtest/gtest.h>

#include "platform/win32.h"
#include "settings/client_info.h"
#include "settings/install_paths.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::TempDir;
using vt::WString;

namespace {

TEST(ReadVersionInfo, ReadsTheFirstMatchingElementsWithoutRegardToCase) {
  struct Case { const char* xml; bool ok; const vt::WChar* version; const vt::WChar* time; };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><VersionInfo><ProgramVersion Time=\"2026-11-30 12:00:00\">3.7.0.12</ProgramVersion></VersionInfo>",
       true, TEXT("3.7.0.12"), TEXT("2026-11-30")},
      {"<versioninfo><PROGRAMVERSION>1.2</PROGRAMVERSION></versioninfo>", true, TEXT("1.2"), TEXT("")},
      {"<Other/><VersionInfo><X/><ProgramVersion Time=\"short\">9</ProgramVersion><ProgramVersion>10</ProgramVersion></VersionInfo>",
       true, TEXT("9"), TEXT("short")},
      {"<VersionInfo><ProgramVersion Time=\"2026\"/></VersionInfo>", true, TEXT(""), TEXT("2026")},
      // Only the first VersionInfo is examined.
      {"<VersionInfo/><VersionInfo><ProgramVersion>2</ProgramVersion></VersionInfo>", false, nullptr, nullptr},
      {"<VersionInfo><Version>2</Version></VersionInfo>", false, nullptr, nullptr},
      {"<VersionInfo><ProgramVersion>2</ProgramVersion>", false, nullptr, nullptr},  // malformed
      {"", false, nullptr, nullptr},
      // Ending in a UTF-8 lead byte, whose sequence TinyXML steps over past the end of the text:
      // malformed, read inside the zero padding (seen by version_xml_fuzz as a read beyond the
      // buffer, which depends on what lies after it, so a unit run may not show it).
      {"<VersionInfo><ProgramVersion Time=\"2023-05<Versi\xEC", false, nullptr, nullptr},
      {"<VersionInfo><ProgramVersion>&\xF0", false, nullptr, nullptr},
  };
  TempDir dir;
  const WString file = dir.File(TEXT("version.xml"));
  for (const Case& c : cases) {
    TempDir::WriteBytes(file, c.xml);
    WString version = TEXT("before"), time = TEXT("before");
    EXPECT_EQ(ReadVersionInfo(version, time, file.c_str()), c.ok) << c.xml;
    EXPECT_EQ(version, c.ok ? WString(c.version) : WString(TEXT("before"))) << c.xml;
    EXPECT_EQ(time, c.ok ? WString(c.time) : WString(TEXT("before"))) << c.xml;
  }
  WString version = TEXT("before"), time = TEXT("before");
  EXPECT_FALSE(ReadVersionInfo(version, time, dir.File(TEXT("missing.xml")).c_str()));
  EXPECT_EQ(version, WString(TEXT("before")));
}

TEST(ClientInfo, ProgramVersionCopiesOnlyOnSuccess) {
  TempDir dir;
  const WString file = dir.File(TEXT("version.xml"));
  TempDir::WriteBytes(file, "<VersionInfo><ProgramVersion>3.7.0.5</ProgramVersion></VersionInfo>");
  WCHAR buffer[MAX_PATH] = {};
  EXPECT_TRUE(CClientInfo::GetProgramVersion(buffer, file.c_str()));
  EXPECT_EQ(WString(buffer), WString(TEXT("3.7.0.5")));
  buffer[0] = u'x';
  buffer[1] = 0;
  EXPECT_FALSE(CClientInfo::GetProgramVersion(buffer, dir.File(TEXT("none.xml")).c_str()));
  EXPECT_EQ(WString(buffer), WString(TEXT("x")));
  // A version longer than the 260-unit buffer is cut, never written past it.
  TempDir::WriteBytes(file, "<VersionInfo><ProgramVersion>" + std::string(400, '9') + "</ProgramVersion></VersionInfo>");
  WCHAR guarded[MAX_PATH + 4];
  std::fill(std::begin(guarded), std::end(guarded), WCHAR(0x55));
  EXPECT_TRUE(CClientInfo::GetProgramVersion(guarded, file.c_str()));
  EXPECT_EQ(vt::Length(guarded), MAX_PATH - 1);
  EXPECT_EQ(guarded[MAX_PATH], WCHAR(0x55));
}

}  // namespace
