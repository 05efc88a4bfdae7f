#include <gtest/gtest.h>

#include "settings/vt_config.h"
#include "tests/settings/settings_fixture.h"

using namespace win32;
using vt::WString;

namespace {

const WString kBuiltInTools[6] = {TEXT("ButtonX.Sweepkit"),  TEXT("ButtonX.Liftpad"),
                                  TEXT("ButtonX.Gatewarden"), TEXT("ButtonX.Feedmender"),
                                  TEXT("ButtonX.Netmender"), TEXT("ButtonX.Pacegauge")};

TEST(ConfigPath, LivesInTheSharedSettingsFolderAndIsRecreated) {
  WCHAR documents[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, documents);
  const WString path = BuildConfigPath();
  EXPECT_EQ(path, WString(documents) + TEXT("\\Velto Security\\Tidewell\\3.7.0.0\\config.ini"));
  EXPECT_EQ(BuildConfigPath(), path);
  const WString folder = vt::DirectoryOf(path);
  DeleteFileW(path.c_str());
  ASSERT_TRUE(RemoveDirectoryW(folder.substr(0, folder.size() - 1).c_str()));
  EXPECT_EQ(BuildConfigPath(), path);
  EXPECT_NE(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(VtConfigLayout, FieldsKeepTheirOrder) {
  // The host reads the fields through the exported class: a few anchors of the order.
  EXPECT_LT(offsetof(VtConfig, bShowSelectLanguage), offsetof(VtConfig, DoNotDisturb));
  EXPECT_LT(offsetof(VtConfig, DoNotDisturb), offsetof(VtConfig, strVersion));
  EXPECT_LT(offsetof(VtConfig, strVersionTime), offsetof(VtConfig, CreateLog));
  EXPECT_LT(offsetof(VtConfig, nAutoUpdate), offsetof(VtConfig, enableproxy));
  EXPECT_LT(offsetof(VtConfig, ProxyAuthPassword), offsetof(VtConfig, strTool));
  EXPECT_LT(offsetof(VtConfig, strTool), offsetof(VtConfig, nToolCount));
  EXPECT_LT(offsetof(VtConfig, bShowTidewellNow), offsetof(VtConfig, strConfigPath));
  EXPECT_EQ(offsetof(VtConfig, bPatchFilter) - offsetof(VtConfig, bShowSelectLanguage), 4u);
}

using VtConfigTest = SettingsFileTest;

TEST_F(VtConfigTest, ConstructorDefaults) {
  VtConfig c;
  const int expected[] = {1, 1, 0, 1, 1, 1, 1, 2, 0, 0, 1, 1, 1, 500, 3600, 1, 1};
  const int actual[] = {c.bShowSelectLanguage, c.bPatchFilter, c.bNotice, c.bUpdate, c.bAutoRun,
                        c.bCheckAutoRun, c.bHelpUs, c.nRunFreq, c.nLanguage, c.nBootTimeHelper,
                        c.bUSBSafe, c.bUSBShowPopup, c.bUSBDeskband, c.nAutoCleanSize,
                        c.nAutoCleanTime, c.bAutoCleanNoticeOnce, c.DoNotDisturb};
  for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) EXPECT_EQ(actual[i], expected[i]) << i;
  EXPECT_EQ(c.CreateLog, 1);
  EXPECT_EQ(c.LogLevel, 12);
  EXPECT_EQ(c.PreDownloadNumber, 20);
  EXPECT_EQ(c.nPopMsgQueryTime, 18);
  EXPECT_EQ(c.nPopMsgQueryCircleTime, 14400);
  EXPECT_EQ(c.ShowToolMoved, 1);
  EXPECT_EQ(c.bShowTidewellNow, 1);
  EXPECT_EQ(c.nToolCount, 0);
  EXPECT_TRUE(c.strTool[0].empty());
  EXPECT_EQ(c.strConfigPath, path_);
}

TEST_F(VtConfigTest, LoadWithoutAFileGivesDefaultsAndTheBuiltInTools) {
  VtConfig c;
  c.Guide = 5;
  c.LoadConfig();
  EXPECT_EQ(c.bAutoRun, 1);
  EXPECT_EQ(c.nAutoCleanSize, 500);
  EXPECT_EQ(c.nToolCount, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.strTool[i], kBuiltInTools[i]);
  EXPECT_EQ(c.Guide, 0);  // read with 0 as the default, not the current value
  EXPECT_EQ(c.ClickGatewarden, 0);
}

TEST_F(VtConfigTest, MissingKeysKeepCurrentValues) {
  WriteFileText("[vtconfig]\nnRunFreq=9\n[Use_Flag]\nClickTidewellNow=1\n");
  VtConfig c;
  c.nLanguage = 3;
  c.ClickGatewarden = 4;
  c.LoadConfig();
  EXPECT_EQ(c.nRunFreq, 9);
  EXPECT_EQ(c.nLanguage, 3);
  EXPECT_EQ(c.ClickTidewellNow, 1);
  EXPECT_EQ(c.ClickGatewarden, 4);
}

TEST_F(VtConfigTest, ProxyModesDecideWhatIsRead) {
  struct Case { const char* mode; int expected_mode; bool host; bool credentials; };
  const Case cases[] = {{"0", 0, false, false}, {"1", 1, false, true}, {"2", 2, true, true},
                        {"7", 0, false, false}, {"-1", 0, false, false}};
  for (const Case& k : cases) {
    WriteFileText(std::string("[network]\nenableproxy=") + k.mode +
                  "\nProxyHost=proxy.example\nProxyPort=8080\nProxyAuthName=me\n");
    VtConfig c;
    c.LoadConfig();
    EXPECT_EQ(c.enableproxy, k.expected_mode) << k.mode;
    EXPECT_EQ(c.ProxyHost, k.host ? WString(TEXT("proxy.example")) : WString()) << k.mode;
    EXPECT_EQ(c.ProxyPort, k.host ? WString(TEXT("8080")) : WString()) << k.mode;
    EXPECT_EQ(c.ProxyAuthName, k.credentials ? WString(TEXT("me")) : WString()) << k.mode;
  }
}

TEST_F(VtConfigTest, SaveWithProxyModeOneOverwritesTheStoredHost) {
  WriteFileText("[network]\nenableproxy=1\nProxyHost=proxy.example\n");
  VtConfig c;
  c.LoadConfig();
  EXPECT_TRUE(c.ProxyHost.empty());
  c.SaveConfig();
  EXPECT_EQ(Read(TEXT("network"), TEXT("ProxyHost")), WString());
}

TEST_F(VtConfigTest, PasswordIsScrambledInTheFileAndReadBack) {
  const WString passwords[] = {TEXT("s3cret!"), TEXT(" padded "), TEXT("\"quoted\""), TEXT("'x'"),
                               TEXT("a very long password that wraps the thirty-two unit key"),
                               TEXT("~!@#$%^&*()_+{}|:<>?`-=[]\\;',./"), TEXT("")};
  for (const WString& password : passwords) {
    for (int mode : {1, 2}) {
      DeleteFileW(path_.c_str());
      VtConfig c;
      c.enableproxy = mode;
      c.ProxyAuthPassword = password;
      c.SaveConfig();
      EXPECT_EQ(c.ProxyAuthPassword, password);  // the field stays plain
      if (!password.empty()) {
        EXPECT_EQ(FileText().find(vt::Utf16ToUtf8(password)), std::string::npos);
      }
      VtConfig d;
      d.LoadConfig();
      EXPECT_EQ(d.ProxyAuthPassword, password) << vt::Utf16ToUtf8(password) << " mode " << mode;
    }
  }
  WString text = TEXT("round trip");
  VtConfig::ScramblePassword(text);
  EXPECT_NE(text, WString(TEXT("round trip")));
  VtConfig::ScramblePassword(text);
  EXPECT_EQ(text, WString(TEXT("round trip")));
}

TEST_F(VtConfigTest, SaveForcesFirstUseAndToolCount) {
  VtConfig c;
  c.LoadConfig();
  ASSERT_EQ(c.bFirstUse, 1);
  c.SaveConfig();
  EXPECT_EQ(Read(TEXT("vtconfig"), TEXT("bFirstUse")), WString(TEXT("0")));
  EXPECT_EQ(Read(TEXT("Home_Tool"), TEXT("Count")), WString(TEXT("6")));
  VtConfig d;
  d.LoadConfig();
  EXPECT_EQ(d.bFirstUse, 0);
}

TEST_F(VtConfigTest, ClearPushSaveKeepsHigherToolKeys) {
  VtConfig c;
  c.LoadConfig();
  c.SaveConfig();  // all six built-in tools in the file
  c.ClearTools();
  EXPECT_EQ(c.nToolCount, 0);
  EXPECT_EQ(c.strTool[0], kBuiltInTools[0]);  // slots keep their text
  EXPECT_EQ(c.PushTools(TEXT("Mine.Tool")), 1);
  c.SaveConfig();
  EXPECT_EQ(Read(TEXT("Home_Tool"), TEXT("Count")), WString(TEXT("6")));
  EXPECT_EQ(Read(TEXT("Home_Tool"), TEXT("Tool1")), WString(TEXT("Mine.Tool")));
  for (int slot = 2; slot <= 6; ++slot) {
    const WString key = TEXT("Tool") + vt::Utf8ToUtf16(std::to_string(slot));
    EXPECT_EQ(Read(TEXT("Home_Tool"), key.c_str()), kBuiltInTools[slot - 1]);
  }
  VtConfig d;
  d.LoadConfig();
  EXPECT_EQ(d.nToolCount, 6);
  EXPECT_EQ(d.strTool[0], WString(TEXT("Mine.Tool")));
}

TEST_F(VtConfigTest, PushToolsRefusesEmptyAndASeventh) {
  VtConfig c;
  EXPECT_EQ(c.PushTools(TEXT("")), 0);
  EXPECT_EQ(c.nToolCount, 0);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(c.PushTools(TEXT("t")), i);
  EXPECT_EQ(c.PushTools(TEXT("seventh")), 0);
  EXPECT_EQ(c.nToolCount, 6);
  c.nToolCount = 40;  // set by the host, out of range: no slot beyond the sixth is touched
  EXPECT_EQ(c.PushTools(TEXT("x")), 0);
  c.SaveConfig();
  EXPECT_EQ(Read(TEXT("Home_Tool"), TEXT("Tool7")), WString(TEXT("<missing>")));
}

TEST_F(VtConfigTest, HomeAutoScanAndAutoRunWriters) {
  VtConfig c;
  c.SaveHomeAutoScan(5);
  EXPECT_EQ(Read(TEXT("vtconfig"), TEXT("HomeAutoScan")), WString(TEXT("5")));
  EXPECT_EQ(c.HomeAutoScan, 0);
  c.SaveHomeAutoScan(0xFFFFFFFFul);
  EXPECT_EQ(Read(TEXT("vtconfig"), TEXT("HomeAutoScan")), WString(TEXT("-1")));
  c.SaveAutoRunConfig(0);
  EXPECT_EQ(Read(TEXT("vtconfig"), TEXT("bAutoRun")), WString(TEXT("0")));
  EXPECT_EQ(c.bAutoRun, 0);
}

TEST_F(VtConfigTest, KeysThatSaveNeverWritesStayAsTheyWere) {
  WriteFileText("[vtconfig]\nversionStyle=3\nIEHomePage=1\n[setting]\nLogLevel=0\nCreateLog=0\n");
  VtConfig c;
  c.LoadConfig();
  EXPECT_EQ(c.LogLevel, 0);
  EXPECT_EQ(c.CreateLog, 0);
  c.versionStyle = 9;
  c.LogLevel = 8;
  c.SaveConfig();
  EXPECT_EQ(Read(TEXT("vtconfig"), TEXT("versionStyle")), WString(TEXT("3")));
  EXPECT_EQ(Read(TEXT("setting"), TEXT("LogLevel")), WString(TEXT("0")));
  EXPECT_EQ(Read(TEXT("vtconfig"), TEXT("bShowSelectLanguage")), WString(TEXT("<missing>")));
}

TEST_F(VtConfigTest, RestoreToDefaultKeepsIdentityFields) {
  VtConfig c;
  c.LoadConfig();
  c.nLanguage = 2;
  c.bFirstUse = 0;
  c.bShowSelectLanguage = 0;
  c.strVersion = TEXT("3.7.1");
  c.strVersionTime = TEXT("2026-01-01");
  c.bNotice = 1;
  c.nAutoUpdate = 1;
  c.Guide = 1;
  c.nAutoCleanSize = 1;
  c.strTool[0] = TEXT("Changed");
  c.RestoreToDefault();
  EXPECT_EQ(c.nLanguage, 2);
  EXPECT_EQ(c.bFirstUse, 0);
  EXPECT_EQ(c.bShowSelectLanguage, 0);
  EXPECT_EQ(c.strVersion, WString(TEXT("3.7.1")));
  EXPECT_EQ(c.strVersionTime, WString(TEXT("2026-01-01")));
  EXPECT_EQ(c.bNotice, 0);
  EXPECT_EQ(c.nAutoUpdate, 0);
  EXPECT_EQ(c.Guide, 0);
  EXPECT_EQ(c.nAutoCleanSize, 500);
  EXPECT_EQ(c.strTool[0], kBuiltInTools[0]);
  EXPECT_EQ(c.nToolCount, 0);
  EXPECT_EQ(FileText(), "");  // nothing written
}

TEST_F(VtConfigTest, CopiesCarryEveryField) {
  VtConfig a;
  a.LoadConfig();
  a.ProxyHost = TEXT("h");
  a.strTool[3] = TEXT("t3");
  a.nToolCount = 4;
  a.DoNotDisturb = 0;
  VtConfig b(a);
  EXPECT_EQ(b.ProxyHost, a.ProxyHost);
  EXPECT_EQ(b.strTool[3], a.strTool[3]);
  EXPECT_EQ(b.nToolCount, 4);
  EXPECT_EQ(b.DoNotDisturb, 0);
  VtConfig c;
  c = a;
  EXPECT_EQ(c.strTool[3], WString(TEXT("t3")));
  EXPECT_EQ(c.strConfigPath, a.strConfigPath);
}

}  // namespace
