// What only the windows engines meet: Run values as the shell reads them (expandable text,
// unquoted paths with blanks, bare program names, values that are not text) and shortcut files
// that are damaged.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>

#include "common/text.h"
#include "protocol/EngineMessages.pb.h"
#include "tests/engines/module_harness.h"
#include "tests/engines/target_fixtures.h"

using namespace engine_test;

namespace {

std::wstring Wide(const std::string& utf8) {
  const vt::WString wide = vt::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

// ASSERT_EQ in a void helper returns only from the helper. The value write itself is not checked.
void SetUserValue(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(opened, Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(opened);
}

// The size includes the terminating NUL: (characters + 1) times two bytes.
void SetUserText(const std::string& key, const std::string& name, DWORD type, const std::string& text) {
  const std::wstring data = Wide(text);
  SetUserValue(key, name, type, data.c_str(), static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

// type starts as REG_NONE, which is what is returned when the key cannot be opened.
DWORD UserValueType(const std::string& key, const std::string& name) {
  HKEY opened = nullptr;
  DWORD type = REG_NONE;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(key).c_str(), 0, KEY_READ, &opened) == ERROR_SUCCESS) {
    RegQueryValueExW(opened, Wide(name).c_str(), nullptr, &type, nullptr, nullptr);
    RegCloseKey(opened);
  }
  return type;
}

// Entries are keyed by name; a later entry with the same name replaces an earlier one. The full
// result is still filled in, so its notes can be read.
std::map<std::string, VeltoEngine::OptStartupEntry> ScanByName(ModuleUnderTest& module, VeltoEngine::OptScanResult* result) {
  EXPECT_TRUE(LastAnswer(module.Send("Exam_Opt_Scan"), result));
  std::map<std::string, VeltoEngine::OptStartupEntry> byName;
  for (const auto& entry : result->entries()) byName[entry.name()] = entry;
  return byName;
}

TEST(WindowsStartupTest, RunValuesAsTheShellReadsThem) {
  StartupFixture fixture;
  const std::string key = fixture.Settings()["sysopt.run_user"];
  fixture.Tree().Write("bin/My Tool/tool.exe", "MZ");
  // The stored text keeps the %SystemRoot% reference; the scan must expand it before checking
  // whether the program exists.
  SetUserText(key, "expandable", REG_EXPAND_SZ, "%SystemRoot%\\system32\\cmd.exe /c exit");
  SetUserText(key, "expandable-gone", REG_EXPAND_SZ, "%SystemRoot%\\no-such-program.exe");
  // The path contains a blank and is not quoted, so the scan has to find where the program name
  // ends.
  SetUserText(key, "blanks", REG_SZ, fixture.Tree().Path("bin/My Tool/tool.exe") + " --tray");
  SetUserText(key, "bare", REG_SZ, "cmd.exe /c exit");
  SetUserText(key, "empty", REG_SZ, "");
  const DWORD number = 1;
  // A REG_DWORD value is not text: it must show up as a note, not as an entry.
  SetUserValue(key, "number", REG_DWORD, &number, sizeof number);
  // The explicit length of 26 keeps the embedded NULs, which the const char* constructor would
  // stop at.
  fixture.Tree().Write("startup/damaged.lnk", std::string("L\0\0\0 not a shortcut at all", 26));
  // desktop.ini is not a startup item and must not appear among the entries.
  fixture.Tree().Write("startup/desktop.ini", "[.ShellClassInfo]\n");
  ModuleUnderTest module("SysOptEngine", fixture.Settings());

  VeltoEngine::OptScanResult result;
  auto entries = ScanByName(module, &result);
  // The six entries are the five text Run values plus damaged.lnk; the number value and
  // desktop.ini are left out.
  EXPECT_EQ(entries.size(), 6u);
  for (const char* name : {"expandable", "blanks", "bare"}) {
    EXPECT_FALSE(entries[name].broken()) << name << ": " << entries[name].problem();
  }
  EXPECT_EQ(entries["blanks"].program(), fixture.Tree().Path("bin/My Tool/tool.exe"));
  EXPECT_NE(entries["bare"].program().find("cmd.exe"), std::string::npos);
  EXPECT_TRUE(entries["expandable-gone"].broken());
  EXPECT_EQ(entries["expandable-gone"].command(), "%SystemRoot%\\no-such-program.exe");  // as stored
  EXPECT_EQ(entries["empty"].problem(), "it has no command to run");
  EXPECT_NE(entries["damaged.lnk"].problem().find("the shortcut file is damaged"), std::string::npos);
  bool numberNoted = false;
  for (const std::string& note : result.notes()) numberNoted = numberNoted || note.find("number is not text") != std::string::npos;
  EXPECT_TRUE(numberNoted);

  // Moved and put back as they were, type included.
  VeltoEngine::OptFixUpResult fixed;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_FixUp"), &fixed));
  // Three are moved, matching the three entries with problems: expandable-gone, empty and
  // damaged.lnk.
  EXPECT_EQ(fixed.moved_size(), 3);
  EXPECT_EQ(UserValueType(key, "expandable-gone"), static_cast<DWORD>(REG_NONE));
  EXPECT_FALSE(fixture.Tree().Exists("startup/damaged.lnk"));
  VeltoEngine::OptRestoreResult restored;
  ASSERT_TRUE(LastAnswer(module.Send("Exam_Opt_Restore"), &restored));
  EXPECT_EQ(restored.restored_size(), 3);
  // The value is restored as REG_EXPAND_SZ, not rewritten as plain text.
  EXPECT_EQ(UserValueType(key, "expandable-gone"), static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_TRUE(fixture.Tree().Exists("startup/damaged.lnk"));
  // After the restore, the stored command is still the unexpanded text.
  EXPECT_EQ(ScanByName(module, &result)["expandable-gone"].command(), "%SystemRoot%\\no-such-program.exe");
}

TEST(WindowsRepairTest, DamagedShortcutsAreBrokenOthersAreLeftAlone) {
  ShortcutFixture fixture;
  // The explicit length of 8 keeps the embedded NULs; the file is far shorter than any real
  // shortcut.
  fixture.Tree().Write("menu/cut.lnk", std::string("L\0\0\0\x01\x14\x02\0", 8));
  // A .url file is not a shell link, so the scan leaves it alone.
  fixture.Tree().Write("menu/readme.url", "[InternetShortcut]\nURL=https://example.invalid/\n");
  const std::string working = fixture.AddShortcut("menu/Works", false);
  ModuleUnderTest module("SysRepair", {{"sysrepair.places", fixture.Tree().Path("menu")}});
  VeltoEngine::RepairScanResult result;
  ASSERT_TRUE(LastAnswer(module.Send("ExamSysRepairScan"), &result));
  // Two files are checked, cut.lnk and Works.lnk; readme.url is not counted.
  EXPECT_EQ(result.checked(), 2u);
  ASSERT_EQ(result.broken_size(), 1);
  EXPECT_EQ(result.broken(0).path(), fixture.Tree().Path("menu/cut.lnk"));
  EXPECT_EQ(result.broken(0).kind(), "shell-link");
  // The whole problem text is compared, so a change to its wording or to the size check fails this
  // test.
  EXPECT_EQ(result.broken(0).problem(), "the shortcut file is damaged: not a shortcut: the header is not 76 bytes");
}

}  // namespace
