#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "settings/vt_config.h"
#include "tests/support/log_capture.h"
#include "tests/settings/failing_allocation.h"
#include "tests/settings/settings_fixture.h"

using namespace win32;
using testing_support::LogCapture;
using vt::WChar;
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

// The host reads the fields through the exported class: all 44 in their order, each with its
// type, so at the offset that order and those widths give.
struct FieldLayout {
  const char* name;
  size_t offset;
  size_t size;
  size_t align;
  bool typed;  // the field has the type of the table
};

#define VT_FIELD(name, type)                                                        \
  FieldLayout {                                                                    \
    #name, offsetof(VtConfig, name), sizeof(type), alignof(type),                  \
        std::is_same<decltype(VtConfig::name), type>::value                        \
  }

using Int = std::int32_t;
using Tools = WString[6];

TEST(VtConfigLayout, FieldsKeepTheirOrder) {
  const FieldLayout fields[] = {
      VT_FIELD(bShowSelectLanguage, Int), VT_FIELD(bPatchFilter, Int),
      VT_FIELD(bNotice, Int),            VT_FIELD(bUpdate, Int),
      VT_FIELD(bAutoRun, Int),           VT_FIELD(bCheckAutoRun, Int),
      VT_FIELD(bHelpUs, Int),            VT_FIELD(nRunFreq, Int),
      VT_FIELD(nLanguage, Int),          VT_FIELD(nBootTimeHelper, Int),
      VT_FIELD(bUSBSafe, Int),           VT_FIELD(bUSBShowPopup, Int),
      VT_FIELD(bUSBDeskband, Int),       VT_FIELD(nAutoCleanSize, Int),
      VT_FIELD(nAutoCleanTime, Int),     VT_FIELD(bAutoCleanNoticeOnce, Int),
      VT_FIELD(DoNotDisturb, Int),       VT_FIELD(strVersion, WString),
      VT_FIELD(strVersionTime, WString), VT_FIELD(CreateLog, Int),
      VT_FIELD(LogLevel, Int),           VT_FIELD(versionStyle, Int),
      VT_FIELD(bPreDownload, Int),       VT_FIELD(PreDownloadNumber, Int),
      VT_FIELD(bFirstUse, Int),          VT_FIELD(bShowPCSlowTip, Int),
      VT_FIELD(IEHomePage, Int),         VT_FIELD(HomeAutoScan, Int),
      VT_FIELD(nPopMsgQueryTime, Int),   VT_FIELD(nPopMsgQueryCircleTime, Int),
      VT_FIELD(nAutoUpdate, Int),        VT_FIELD(enableproxy, Int),
      VT_FIELD(ProxyHost, WString),      VT_FIELD(ProxyPort, WString),
      VT_FIELD(ProxyAuthName, WString),  VT_FIELD(ProxyAuthPassword, WString),
      VT_FIELD(strTool, Tools),          VT_FIELD(nToolCount, Int),
      VT_FIELD(Guide, Int),              VT_FIELD(ClickTidewellNow, Int),
      VT_FIELD(ClickGatewarden, Int),    VT_FIELD(ShowToolMoved, Int),
      VT_FIELD(bShowTidewellNow, Int),   VT_FIELD(strConfigPath, WString),
  };
  ASSERT_EQ(std::size(fields), 44u);
  size_t end = 0;  // where the previous field ends
  for (const FieldLayout& f : fields) {
    const size_t expected = (end + f.align - 1) / f.align * f.align;
    EXPECT_EQ(f.offset, expected) << f.name;
    EXPECT_TRUE(f.typed) << f.name;
    end = f.offset + f.size;
  }
  const size_t align = alignof(VtConfig);
  EXPECT_EQ(sizeof(VtConfig), (end + align - 1) / align * align) << "nothing after strConfigPath";
}

#undef VT_FIELD

using VtConfigTest = SettingsFileTest;

// The int keys of the file with the field each belongs to. `saved` tells whether SaveConfig
// writes it; bFirstUse is written as 0 whatever the field holds, and enableproxy is set apart (the
// proxy strings are read only when it is 2).
struct IntKey {
  const char* section;
  const char* key;
  int VtConfig::*field;
  bool saved;
};
const IntKey kIntKeys[] = {
    {"vtconfig", "bShowSelectLanguage", &VtConfig::bShowSelectLanguage, false},
    {"vtconfig", "bPatchFilter", &VtConfig::bPatchFilter, true},
    {"vtconfig", "bNotice", &VtConfig::bNotice, true},
    {"vtconfig", "bUpdate", &VtConfig::bUpdate, true},
    {"vtconfig", "bAutoRun", &VtConfig::bAutoRun, true},
    {"vtconfig", "bCheckAutoRun", &VtConfig::bCheckAutoRun, true},
    {"vtconfig", "bHelpUs", &VtConfig::bHelpUs, true},
    {"vtconfig", "nRunFreq", &VtConfig::nRunFreq, true},
    {"vtconfig", "nLanguage", &VtConfig::nLanguage, true},
    {"vtconfig", "nBootTimeHelper", &VtConfig::nBootTimeHelper, true},
    {"vtconfig", "bUSBSafe", &VtConfig::bUSBSafe, true},
    {"vtconfig", "bUSBShowPopup", &VtConfig::bUSBShowPopup, true},
    {"vtconfig", "bUSBDeskband", &VtConfig::bUSBDeskband, true},
    {"vtconfig", "nAutoCleanSize", &VtConfig::nAutoCleanSize, true},
    {"vtconfig", "nAutoCleanTime", &VtConfig::nAutoCleanTime, true},
    {"vtconfig", "bAutoCleanNoticeOnce", &VtConfig::bAutoCleanNoticeOnce, true},
    {"vtconfig", "DoNotDisturb", &VtConfig::DoNotDisturb, true},
    {"setting", "CreateLog", &VtConfig::CreateLog, false},
    {"setting", "LogLevel", &VtConfig::LogLevel, false},
    {"vtconfig", "versionStyle", &VtConfig::versionStyle, false},
    {"vtconfig", "bPreDownload", &VtConfig::bPreDownload, true},
    {"vtconfig", "PreDownloadNumber", &VtConfig::PreDownloadNumber, true},
    {"vtconfig", "bFirstUse", &VtConfig::bFirstUse, true},
    {"vtconfig", "bShowPCSlowTip", &VtConfig::bShowPCSlowTip, true},
    {"vtconfig", "IEHomePage", &VtConfig::IEHomePage, false},
    {"vtconfig", "HomeAutoScan", &VtConfig::HomeAutoScan, false},
    {"vtconfig", "nPopMsgQueryTime", &VtConfig::nPopMsgQueryTime, false},
    {"vtconfig", "nPopMsgQueryCircleTime", &VtConfig::nPopMsgQueryCircleTime, false},
    {"vtconfig", "nAutoUpdate", &VtConfig::nAutoUpdate, true},
    {"Home_Tool", "Guide", &VtConfig::Guide, true},
    {"Use_Flag", "ClickTidewellNow", &VtConfig::ClickTidewellNow, true},
    {"Use_Flag", "ClickGatewarden", &VtConfig::ClickGatewarden, true},
    {"Use_Flag", "ShowToolMoved", &VtConfig::ShowToolMoved, true},
    {"vtconfig", "bShowTidewellNow", &VtConfig::bShowTidewellNow, true},
};

struct TextKey {
  const char* section;
  const char* key;
  WString VtConfig::*field;
};
const TextKey kTextKeys[] = {
    {"network", "ProxyHost", &VtConfig::ProxyHost},
    {"network", "ProxyPort", &VtConfig::ProxyPort},
    {"network", "ProxyAuthName", &VtConfig::ProxyAuthName},
    {"network", "ProxyAuthPassword", &VtConfig::ProxyAuthPassword},  // scrambled in the file
};

WString W(const std::string& text) { return vt::Utf8ToUtf16(text); }

// Distinct values: the n-th int key holds base + n, the texts and tools say whose they are.
int IntValue(int base, size_t n) { return base + static_cast<int>(n); }
std::string TextValue(const std::string& tag, const TextKey& k) { return tag + "-" + k.key; }
std::string ToolValue(const std::string& tag, int slot) { return tag + ".Tool" + std::to_string(slot); }

// The lines of a file, section by section, that hold every int key at 1000 + n and the six
// tool keys.
std::map<std::string, std::string> EveryIntAndToolKey() {
  std::map<std::string, std::string> sections;
  for (size_t n = 0; n < std::size(kIntKeys); ++n) {
    const IntKey& k = kIntKeys[n];
    sections[k.section] += std::string(k.key) + "=" + std::to_string(IntValue(1000, n)) + "\n";
  }
  for (int slot = 1; slot <= 6; ++slot) {
    sections["Home_Tool"] += "Tool" + std::to_string(slot) + "=" + ToolValue("file", slot) + "\n";
  }
  return sections;
}

std::string IniText(const std::map<std::string, std::string>& sections) {
  std::string text;
  for (const auto& [name, lines] : sections) text += "[" + name + "]\n" + lines;
  return text;
}

// The file as a list of "[section]" and "key=value" lines, in order.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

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

// Every key set to its own value is read into its own field.
TEST_F(VtConfigTest, LoadReadsEveryKeyIntoItsField) {
  std::map<std::string, std::string> sections = EveryIntAndToolKey();
  sections["network"] += "enableproxy=2\n";
  for (const TextKey& k : kTextKeys) {
    WString value = W(TextValue("file", k));
    if (k.field == &VtConfig::ProxyAuthPassword) VtConfig::ScramblePassword(value);
    sections[k.section] += std::string(k.key) + "=\"" + vt::Utf16ToUtf8(value) + "\"\n";
  }
  sections["Home_Tool"] += "Count=3\n";  // not read
  WriteFileText(IniText(sections));

  VtConfig c;
  c.LoadConfig();
  for (size_t n = 0; n < std::size(kIntKeys); ++n) {
    EXPECT_EQ(c.*kIntKeys[n].field, IntValue(1000, n)) << kIntKeys[n].section << "/" << kIntKeys[n].key;
  }
  EXPECT_EQ(c.enableproxy, 2);
  for (const TextKey& k : kTextKeys) {
    EXPECT_EQ(c.*k.field, W(TextValue("file", k))) << k.section << "/" << k.key;
  }
  for (int slot = 1; slot <= 6; ++slot) EXPECT_EQ(c.strTool[slot - 1], W(ToolValue("file", slot))) << slot;
  EXPECT_EQ(c.nToolCount, 6);
}

// Every field set to its own value is written to its own key, in its section and in the
// order of the writes; the keys SaveConfig does not own are not written.
TEST_F(VtConfigTest, SaveWritesEveryFieldToItsKey) {
  VtConfig c;
  for (size_t n = 0; n < std::size(kIntKeys); ++n) c.*kIntKeys[n].field = IntValue(2000, n);
  c.enableproxy = 1;
  for (const TextKey& k : kTextKeys) c.*k.field = W(TextValue("saved", k));
  for (int slot = 1; slot <= 6; ++slot) c.strTool[slot - 1] = W(ToolValue("saved", slot));
  c.nToolCount = 4;
  c.SaveConfig();

  auto value = [&](const char* key) {
    for (size_t n = 0; n < std::size(kIntKeys); ++n) {
      if (std::string(kIntKeys[n].key) == key) return std::to_string(IntValue(2000, n));
    }
    ADD_FAILURE() << key << " is not in the table";
    return std::string();
  };
  std::vector<std::string> expected = {"[vtconfig]"};
  for (const char* key : {"bNotice", "bPatchFilter", "bUpdate", "bAutoRun", "bCheckAutoRun", "bHelpUs",
                          "bUSBSafe", "bUSBShowPopup", "bUSBDeskband", "nAutoCleanSize", "nAutoCleanTime",
                          "bAutoCleanNoticeOnce", "nRunFreq", "nLanguage", "nBootTimeHelper", "DoNotDisturb",
                          "bPreDownload", "PreDownloadNumber"}) {
    expected.push_back(std::string(key) + "=" + value(key));
  }
  expected.push_back("bFirstUse=0");
  for (const char* key : {"bShowPCSlowTip", "nAutoUpdate", "bShowTidewellNow"}) {
    expected.push_back(std::string(key) + "=" + value(key));
  }
  expected.push_back("[network]");
  expected.push_back("enableproxy=1");
  for (const TextKey& k : kTextKeys) {
    if (k.field == &VtConfig::ProxyAuthPassword) continue;
    expected.push_back(std::string(k.key) + "=" + TextValue("saved", k));
  }
  WString scrambled = W(TextValue("saved", kTextKeys[3]));
  VtConfig::ScramblePassword(scrambled);
  expected.push_back("ProxyAuthPassword=" + vt::Utf16ToUtf8(scrambled));
  expected.push_back("[Home_Tool]");
  expected.push_back("Count=6");
  for (int slot = 1; slot <= 4; ++slot) {
    expected.push_back("Tool" + std::to_string(slot) + "=" + ToolValue("saved", slot));
  }
  expected.push_back("Guide=" + value("Guide"));
  expected.push_back("[Use_Flag]");
  for (const char* key : {"ClickTidewellNow", "ClickGatewarden", "ShowToolMoved"}) {
    expected.push_back(std::string(key) + "=" + value(key));
  }

  std::vector<std::string> lines = Lines(FileText());
  // The scrambled password may be stored in quotes, which reading takes off.
  const std::string quoted = "ProxyAuthPassword=\"";
  for (std::string& line : lines) {
    if (line.compare(0, quoted.size(), quoted) == 0 && line.back() == '"') {
      line = "ProxyAuthPassword=" + line.substr(quoted.size(), line.size() - quoted.size() - 1);
    }
  }
  EXPECT_EQ(lines, expected);
}

// Over a file that holds every key, a save changes the keys it writes and no other: the keys
// it never writes and the tool slots above the count keep their text.
TEST_F(VtConfigTest, SaveLeavesTheKeysItDoesNotWrite) {
  WriteFileText(IniText(EveryIntAndToolKey()));

  VtConfig c;
  for (size_t n = 0; n < std::size(kIntKeys); ++n) c.*kIntKeys[n].field = IntValue(2000, n);
  for (int slot = 1; slot <= 6; ++slot) c.strTool[slot - 1] = W(ToolValue("saved", slot));
  c.nToolCount = 4;
  c.SaveConfig();
  for (size_t n = 0; n < std::size(kIntKeys); ++n) {
    const IntKey& k = kIntKeys[n];
    const bool first_use = std::string(k.key) == "bFirstUse";
    const int expected = !k.saved ? IntValue(1000, n) : (first_use ? 0 : IntValue(2000, n));
    EXPECT_EQ(Read(W(k.section).c_str(), W(k.key).c_str()), vt::Decimal(expected)) << k.section << "/" << k.key;
  }
  for (int slot = 1; slot <= 6; ++slot) {
    EXPECT_EQ(Read(TEXT("Home_Tool"), (TEXT("Tool") + vt::Decimal(slot)).c_str()),
              W(ToolValue(slot <= 4 ? "saved" : "file", slot)));
  }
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

// Saving a password over a stored one, then loading: the password comes back exactly, or it
// is refused with one log line and the stored one stays. It is never stored damaged.
class PasswordTest : public SettingsFileTest {
 protected:
  // Returns whether `password` was refused.
  bool SaveOverOld(const WString& password) {
    WString old = kOld;
    VtConfig::ScramblePassword(old);
    WriteFileText("[network]\nProxyAuthPassword=" + vt::Utf16ToUtf8(old) + "\n");
    VtConfig c;
    c.enableproxy = 1;
    c.ProxyAuthPassword = password;
    c.ProxyAuthName = TEXT("someone");
    LogCapture log;
    c.SaveConfig();
    EXPECT_EQ(c.ProxyAuthPassword, password);
    VtConfig d;
    d.LoadConfig();
    EXPECT_EQ(d.ProxyAuthName, WString(TEXT("someone")));  // the rest of the save goes on
    if (d.ProxyAuthPassword == password) {
      EXPECT_EQ(log.Size(), 0u);
      return false;
    }
    EXPECT_EQ(d.ProxyAuthPassword, kOld);
    EXPECT_EQ(log.Count(4, "VtConfig::SaveConfig: the proxy password cannot be stored as it is; "
                           "the stored password is kept"), 1u);
    EXPECT_EQ(log.Size(), 1u);
    return true;
  }
  static std::string Shown(const WString& password) {
    std::string shown;
    for (WCHAR c : password) shown += std::to_string(static_cast<int>(c)) + " ";
    return shown;
  }
  const WString kOld = TEXT("old-secret");
};

// A control character may scramble to a unit that an INI value cannot hold: 0 cuts the value
// short, CR or LF split the line. Those passwords, and only those, are refused; one that
// scrambles to another control character is stored, also where reading trims it off an end.
// Every control character meets every key unit in the runs of 32, and the ends of a value in
// the short ones.
TEST_F(PasswordTest, WithControlCharactersOnlyTheUnstorableAreRefused) {
  std::vector<WString> passwords;
  for (WCHAR c = 1; c < 0x20; ++c) {
    passwords.push_back(WString(32, c));
    passwords.push_back(WString(1, c));
    passwords.push_back(TEXT("a") + WString(1, c) + TEXT("b") + WString(1, c));
  }
  size_t refused = 0;
  for (const WString& password : passwords) {
    SCOPED_TRACE(Shown(password));
    WString scrambled = password;
    VtConfig::ScramblePassword(scrambled);
    const bool storable = scrambled.find_first_of(WString(TEXT("\r\n")) + WChar(0)) == WString::npos;
    EXPECT_EQ(SaveOverOld(password), !storable);
    refused += storable ? 0 : 1;
  }
  // A key unit below 0x20 turns the control character equal to it into 0: some run is refused.
  EXPECT_GT(refused, 0u);
}

// Beyond ASCII it depends on the file: an ANSI file on Windows holds only the characters of
// its code page. A scrambled unit beyond ASCII at an end must survive the trimming of Unicode
// blanks.
TEST_F(PasswordTest, BeyondAsciiItIsStoredExactlyOrRefused) {
  const WString passwords[] = {TEXT("p\u00e4ssw\u00f6rd"), TEXT("\u5bc6\u7801"),
                               WString(32, 0xB1), WString(32, 0x2010), WString(32, 0x3010),
                               TEXT("\u00a0x\u00a0"), TEXT("\U0001F600")};
  for (const WString& password : passwords) {
    SCOPED_TRACE(Shown(password));
    SaveOverOld(password);
  }
}

// A load reads 1,023 units of the stored text: a longer password would come back cut short.
TEST_F(PasswordTest, LongerThanALoadReadsItIsRefused) {
  EXPECT_FALSE(SaveOverOld(WString(1023, u'p')));
  EXPECT_TRUE(SaveOverOld(WString(1024, u'p')));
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

// Allocations fail inside the exported members, one in each call: none lets std::bad_alloc
// out into the host, and each failure it catches is one level-4 log line of the member (or of
// the member it calls). A dry run counts a call's allocations; the first 32 fail in turn, then
// 32 spread over the rest (on posix the profile emulation allocates thousands, which would
// take too long one by one).
TEST_F(VtConfigTest, AllocationFailuresStayInsideTheMembers) {
  WriteFileText("[network]\nenableproxy=2\nProxyHost=proxy.example\nProxyAuthPassword=xyz\n");
  struct Member {
    const char* name;
    std::function<void(VtConfig&)> call;
  };
  const Member members[] = {
      {"VtConfig::LoadConfig", [](VtConfig& c) { c.LoadConfig(); }},
      {"VtConfig::SaveConfig", [](VtConfig& c) { c.SaveConfig(); }},
      // Ten digits: too long for a string's own room, the text is allocated.
      {"VtConfig::SaveHomeAutoScan", [](VtConfig& c) { c.SaveHomeAutoScan(1234567890); }},
      {"VtConfig::SaveAutoRunConfig", [](VtConfig& c) { c.SaveAutoRunConfig(1234567890); }},
      {"VtConfig::RestoreToDefault", [](VtConfig& c) { c.RestoreToDefault(); }},
      {"VtConfig::UpdateConfig", [](VtConfig& c) { c.UpdateConfig(); }},
  };
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    VtConfig c;
    c.LoadConfig();
    // Values whose texts are too long for a string's own room: saving them allocates.
    c.ProxyAuthPassword = TEXT("a secret long enough to be allocated");
    c.nAutoCleanSize = 1234567890;
    const long before = testing_support::AllocationCount();
    m.call(c);
    const long count = testing_support::AllocationCount() - before;
    ASSERT_GT(count, 0);
    std::vector<long> failing;
    for (long n = 1; n <= count && n <= 32; ++n) failing.push_back(n);
    for (long i = 1; i <= 32 && count > 32; ++i) failing.push_back(32 + (count - 32) * i / 32);
    size_t caught = 0;
    for (long n : failing) {
      LogCapture log;
      bool escaped = false;
      testing_support::FailAllocation(n);
      try {
        m.call(c);
      } catch (...) {
        escaped = true;
      }
      const bool reached = testing_support::StopFailingAllocations();
      EXPECT_FALSE(escaped) << "allocation " << n << " of " << count;
      if (!reached) continue;
      size_t lines = 0;
      for (const auto& line : log.Lines()) {
        if (line.level != 4 || line.function.compare(0, 10, "VtConfig::") != 0) continue;
        ++lines;
        EXPECT_NE(line.text.find("bad_alloc"), std::string::npos) << line.text;
        caught += line.function == m.name ? 1 : 0;
      }
      EXPECT_LE(lines, 1u) << "allocation " << n << " of " << count;
    }
    EXPECT_GT(caught, 0u) << "no allocation failed inside the member itself";
  }
}

// PushTools moves the id it is given into its slot: it allocates nothing, so it has nothing
// to fail (a copy of an id this long would allocate).
TEST_F(VtConfigTest, PushToolsAllocatesNothing) {
  VtConfig c;
  WString tool = TEXT("A.Tool.Long.Enough.To.Be.Allocated");
  int pushed = 0;
  bool escaped = false;
  testing_support::FailAllocation(1);
  try {
    pushed = c.PushTools(std::move(tool));
  } catch (...) {
    escaped = true;
  }
  EXPECT_FALSE(testing_support::StopFailingAllocations());
  EXPECT_FALSE(escaped);
  EXPECT_EQ(pushed, 1);
  EXPECT_EQ(c.strTool[0], WString(TEXT("A.Tool.Long.Enough.To.Be.Allocated")));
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
