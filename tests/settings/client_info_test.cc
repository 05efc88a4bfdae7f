#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win32.h"
#include "settings/client_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/report_capture.h"

using namespace win32;
using testing_support::LogCapture;
using testing_support::ReportCapture;
using vt::WString;

namespace {

const WCHAR kKey[] = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velto Tidewell 3.7.0.0");

class InstallChannel : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey); }
  void TearDown() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey); }

  void Store(DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    ASSERT_EQ(RegSetValueExW(key, TEXT("InstallChannel"), 0, type, static_cast<const BYTE*>(data), bytes),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    RegCloseKey(key);
  }
  void StoreText(const WString& text) {
    Store(REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
};

TEST_F(InstallChannel, MissingKeyGivesUnknownChannelAndNoLog) {
  LogCapture log;
  WCHAR buffer[MAX_PATH] = {u'x'};
  EXPECT_FALSE(CClientInfo::GetInstallChannel(buffer, MAX_PATH));
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(log.Size(), 0u);
  CTWLParam param(TEXT("1.0"), nullptr, TEXT("http://r"));
  EXPECT_EQ(param.strInstallChannel, WString(TEXT("Unknown-Channel")));
}

TEST_F(InstallChannel, StringValueIsTheChannel) {
  StoreText(TEXT("store-42"));
  LogCapture log;
  WCHAR buffer[MAX_PATH] = {};
  EXPECT_TRUE(CClientInfo::GetInstallChannel(buffer, MAX_PATH));
  EXPECT_EQ(WString(buffer), WString(TEXT("store-42")));
  EXPECT_EQ(log.Count(1, "Uninstall found"), 1u);
  ASSERT_EQ(log.Size(), 1u);
  EXPECT_EQ(log.Lines()[0].function, "CClientInfo::GetInstallChannel");

  WCHAR small[4] = {};
  EXPECT_TRUE(CClientInfo::GetInstallChannel(small, 4));
  EXPECT_EQ(WString(small), WString(TEXT("sto")));

  CTWLParam param(TEXT("1.0"), nullptr, TEXT("http://r"));
  EXPECT_EQ(param.strInstallChannel, WString(TEXT("store-42")));
}

TEST_F(InstallChannel, ValueOfAnotherTypeIsIgnoredButTheKeyIsLogged) {
  const DWORD number = 7;
  Store(REG_DWORD, &number, sizeof(number));
  LogCapture log;
  WCHAR buffer[MAX_PATH] = {};
  EXPECT_FALSE(CClientInfo::GetInstallChannel(buffer, MAX_PATH));
  EXPECT_EQ(log.Count(1, "Uninstall found"), 1u);
  CTWLParam param(TEXT("1.0"), nullptr, TEXT("http://r"));
  EXPECT_EQ(param.strInstallChannel, WString(TEXT("Unknown-Channel")));
}

// The value is read into 512 bytes: a channel that fits them whole is returned whole, one that
// does not is not read at all (the read fails for want of room), and the identity falls back.
TEST_F(InstallChannel, ChannelUpToTheReadBufferIsReadWholeAndALongerOneNotAtAll) {
  struct Case {
    size_t units;
    bool terminated;  // stored with its terminator
    bool read;
  };
  const Case cases[] = {
      {255, true, true},    // 512 bytes with the terminator
      {256, false, true},   // 512 bytes, no terminator stored: still comes back terminated
      {256, true, false},   // 514 bytes
      {600, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.units << (k.terminated ? " terminated" : " unterminated"));
    const WString channel(k.units, u'c');
    // Without a terminator the data is followed by a unit that is not 0: Windows stores a
    // terminator the caller left out when the unit after the given bytes is 0.
    const WString stored = k.terminated ? channel : channel + TEXT("!");
    Store(REG_SZ, stored.c_str(), static_cast<DWORD>((k.units + (k.terminated ? 1 : 0)) * sizeof(WCHAR)));
    WCHAR buffer[1024];
    for (WCHAR& c : buffer) c = u'x';
    EXPECT_EQ(CClientInfo::GetInstallChannel(buffer, 1024), k.read);
    EXPECT_EQ(WString(buffer), k.read ? channel : WString());
    CTWLParam param(TEXT("1.0"), nullptr, TEXT("http://r"));
    EXPECT_EQ(param.strInstallChannel, k.read ? channel : WString(TEXT("Unknown-Channel")));
  }
}

// The key is opened for reading in the view the library is given, as the suite's installer
// (32-bit, like this library) writes it; naming the 64-bit view reads another key on 64-bit
// Windows. The open is observed through the seam because a 32-bit prefix has one view only.
class ObservedOpen : public InstallChannel {
 protected:
  void SetUp() override {
    InstallChannel::SetUp();
    s_opens.clear();
    CClientInfo::s_pfnRegOpenKeyEx = &Observe;
  }
  void TearDown() override {
    CClientInfo::s_pfnRegOpenKeyEx = &RegOpenKeyExW;
    InstallChannel::TearDown();
  }
  struct Open {
    HKEY root;
    WString key;
    REGSAM access;
  };
  static LSTATUS WINAPI Observe(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    s_opens.push_back(Open{key, subKey != nullptr ? subKey : TEXT(""), access});
    return RegOpenKeyExW(key, subKey, options, access, result);
  }
  static std::vector<Open> s_opens;
};
std::vector<ObservedOpen::Open> ObservedOpen::s_opens;

TEST_F(ObservedOpen, UninstallKeyIsOpenedForReadingOnly) {
  StoreText(TEXT("store-42"));
  WCHAR buffer[MAX_PATH] = {};
  EXPECT_TRUE(CClientInfo::GetInstallChannel(buffer, MAX_PATH));
  EXPECT_EQ(WString(buffer), WString(TEXT("store-42")));
  ASSERT_EQ(s_opens.size(), 1u);
  EXPECT_EQ(s_opens[0].root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(s_opens[0].key, WString(kKey));
  EXPECT_EQ(s_opens[0].access, static_cast<REGSAM>(0x20019)) << std::hex << s_opens[0].access;
}

TEST(ClientInfoArguments, NullBufferOrZeroCapacityLogsNothing) {
  LogCapture log;
  WCHAR buffer[4] = {u'x', 0};
  EXPECT_FALSE(CClientInfo::GetInstallChannel(nullptr, 10));
  EXPECT_FALSE(CClientInfo::GetInstallChannel(buffer, 0));
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(log.Size(), 0u);
}

TEST(ClientInfoArguments, GivenValuesAreKeptWithoutLookups) {
  LogCapture log;
  CTWLParam param(TEXT("9.9"), TEXT("chan"), TEXT("http://report"));
  EXPECT_EQ(param.strProgramVersion, WString(TEXT("9.9")));
  EXPECT_EQ(param.strInstallChannel, WString(TEXT("chan")));
  EXPECT_EQ(param.strReportURL, WString(TEXT("http://report")));
  EXPECT_EQ(log.Size(), 0u);
}

TEST(ReportStart, StartsOncePerProcessWithTheLookedUpIdentity) {
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  ReportCapture reports;
  EnsureReportStarted();
  EnsureReportStarted();
  const auto calls = reports.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].entry, "Start");
  EXPECT_EQ(calls[0].reserved, 0);
  EXPECT_EQ(calls[0].install_channel, "Unknown-Channel");
  EXPECT_EQ(calls[0].program_version, "");  // no version.xml beside the test program
}

}  // namespace
