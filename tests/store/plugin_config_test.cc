/*
 * Tests how PluginItemTable reads a plugin markup document into a table keyed by unsigned item id,
 * either from text through a MarkupReader or from Plugins\PluginConfig.xml under a folder. The
 * helpers wrap item elements in the plugin/uimode shape and read them as if they lay beside a
 * program in C:\P\, so every expected file path is that folder followed by uiModePath. The cases
 * cover the status rule, id parsing, duplicates, which uimode element counts, entity decoding,
 * what a wrong root or a repaired document leaves behind, and the log lines that a file read
 * produces.
 */
#include "store/plugin_config.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "store/markup_reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

// W and U8 convert between UTF-8 and WString, so expectations can be written as narrow literals
// and compared as UTF-8.
vt::WString W(const std::string& utf8) { return vt::Utf8ToUtf16(utf8); }
std::string U8(const vt::WString& text) { return vt::Utf16ToUtf8(text); }

// Reads a plugin document given as text, as if it lay beside "C:\P\ui.exe".
void ReadText(PluginItemTable& table, const std::string& doc) {
  MarkupReader reader;
  reader.SetDoc(W(doc));
  // The folder ends in a separator and is put unchanged before uiModePath, so
  // "Plugins\\Calc\\calc.dll" becomes "C:\\P\\Plugins\\Calc\\calc.dll". The table is passed by
  // reference, so one table can take several reads in a row.
  table.Read(reader, TEXT("C:\\P\\"));
}

std::string Items(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<plugin>\n <uimode>\n" + items +
         " </uimode>\n</plugin>\n";
}

TEST(PluginItemTable, EnabledItemWithItsPathBesideTheProgram) {
  PluginItemTable table;
  ReadText(table, Items("  <item id=\"7\" uiModePath=\"Plugins\\Calc\\calc.dll\" tabButtonId=\"calc\" "
                        "status=\"true\"/>\n"));
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.GetEnableStatus(7), 1);
  EXPECT_EQ(U8(table.GetFilePath(7)), "C:\\P\\Plugins\\Calc\\calc.dll");
  ASSERT_NE(table.Find(7), nullptr);
  EXPECT_EQ(U8(table.Find(7)->strTabButtonId), "calc");
  // Ids that are not in the table.
  EXPECT_EQ(table.GetEnableStatus(8), 0);
  EXPECT_EQ(U8(table.GetFilePath(8)), "");
  EXPECT_EQ(table.GetEnableStatus(0), 0);
}

// Only "true" enables an item, compared without regard to case and without trimming, so any
// padding disables it; an empty or missing attribute also gives 0.
TEST(PluginItemTable, StatusIsEnabledOnlyForTrueInAnyCase) {
  struct Case {
    const char* status;  // null: no attribute
    int enabled;
  } cases[] = {{"true", 1},  {"True", 1},  {"TRUE", 1},  {"tRuE", 1},   {"TRUE ", 0},
               {" true", 0}, {"1", 0},     {"yes", 0},   {"false", 0}, {"", 0},
               {nullptr, 0}};
  for (const Case& c : cases) {
    PluginItemTable table;
    // The attribute is left out entirely when status is null, so the last case tests an item with
    // no status at all.
    const std::string status = c.status ? std::string(" status=\"") + c.status + "\"" : "";
    ReadText(table, Items("<item id=\"3\"" + status + "/>"));
    EXPECT_EQ(table.GetEnableStatus(3), c.enabled) << (c.status ? c.status : "(none)");
  }
}

// The expected ids follow base-10 strtol into a 32-bit signed value, reinterpreted as uint32_t.
// Whitespace and a sign are skipped and reading stops at the first non-digit, so "0x10" gives 0.
// Values saturate at the signed limits: "-1" gives 4294967295, and "-2147483648" gives 2147483648.
TEST(PluginItemTable, IdsFollowTheDecimalRulesAsUnsignedKeys) {
  struct Case {
    const char* text;
    uint32_t id;
  } cases[] = {
      {"7", 7u},
      {"  42", 42u},
      {" \t\r\n12", 12u},
      {"+5", 5u},
      {"-1", 4294967295u},
      {"-3", 4294967293u},
      {"12abc", 12u},
      {"0x10", 0u},
      {"abc", 0u},
      {"", 0u},
      {"- 3", 0u},
      {"2147483647", 2147483647u},
      {"2147483648", 2147483647u},
      {"99999999999999999999999", 2147483647u},
      {"-2147483648", 2147483648u},
      {"-99999999999999999999999", 2147483648u},
      {"007", 7u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PluginItemTable::ParseId(W(c.text)), c.id) << c.text;
  }
  PluginItemTable table;
  // "-1" is stored under 4294967295, while "x" and the missing id are both stored under key 0.
  ReadText(table, Items("<item id=\"-1\" uiModePath=\"m.dll\" status=\"true\"/>"
                        "<item id=\"x\" uiModePath=\"zero.dll\"/>"
                        "<item uiModePath=\"none.dll\"/>"));
  EXPECT_EQ(table.GetEnableStatus(4294967295u), 1);
  EXPECT_EQ(U8(table.GetFilePath(4294967295u)), "C:\\P\\m.dll");
  // Non-numeric and missing ids both go to 0; the later one wins.
  EXPECT_EQ(U8(table.GetFilePath(0)), "C:\\P\\none.dll");
  // Two entries remain because the two items with id 0 collapse into one.
  EXPECT_EQ(table.Size(), 2u);
}

// Only item elements directly inside the first uimode directly under plugin are read. Other
// element names, nested items and any later uimode are ignored. A repeated id overwrites the
// earlier entry, so id 1 ends up as second.dll with status false; ids 1, 4 and 5 make the count of
// 3.
TEST(PluginItemTable, LaterDuplicatesWinAndOnlyTheFirstUimodeCounts) {
  PluginItemTable table;
  ReadText(table,
           "<plugin>"
           " <other><item id='1' uiModePath='nested.dll'/></other>"
           " <uimode>"
           "  <item id='1' uiModePath='first.dll' status='true'/>"
           "  <note id='2' uiModePath='note.dll'/>"
           "  <group><item id='3' uiModePath='deeper.dll'/></group>"
           "  <item id='1' uiModePath='second.dll' status='false'/>"
           "  <item id='4' uiModePath=''/>"
           "  <item id='5'/>"
           " </uimode>"
           " <uimode><item id='9' uiModePath='ignored.dll' status='true'/></uimode>"
           "</plugin>");
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(U8(table.GetFilePath(1)), "C:\\P\\second.dll");
  EXPECT_EQ(table.GetEnableStatus(1), 0);
  // An empty or missing uiModePath still stores the item, and its path is the folder alone.
  EXPECT_EQ(U8(table.GetFilePath(4)), "C:\\P\\");  // no file: just the folder
  EXPECT_EQ(U8(table.GetFilePath(5)), "C:\\P\\");
  // Id 2 is a note element, id 3 is nested inside group, and id 9 sits in the second uimode.
  for (uint32_t id : {2u, 3u, 9u}) EXPECT_EQ(table.Find(id), nullptr) << id;
}

TEST(PluginItemTable, AttributeValuesAreDecoded) {
  PluginItemTable table;
  // Character references and named entities are decoded before use: '&#50;' becomes id 2, and the
  // status reference decodes to a spelling of true.
  ReadText(table, Items("<item id='&#50;' uiModePath='Tools &amp; More\\a&#x2D;b.dll' "
                        "tabButtonId='&lt;tab&gt;' status='&#x54;rue'/>"));
  EXPECT_EQ(U8(table.GetFilePath(2)), "C:\\P\\Tools & More\\a-b.dll");
  EXPECT_EQ(table.GetEnableStatus(2), 1);
  ASSERT_NE(table.Find(2), nullptr);
  EXPECT_EQ(U8(table.Find(2)->strTabButtonId), "<tab>");
}

// A read whose document has no root element named plugin (exact case) leaves the table untouched.
// A plugin root replaces the contents, even when it holds no uimode.
TEST(PluginItemTable, WithoutPluginRootTheTableKeepsWhatItHeld) {
  PluginItemTable table;
  ReadText(table, Items("<item id='1' status='true'/>"));
  ASSERT_EQ(table.GetEnableStatus(1), 1);

  for (const char* doc : {"<plugins><uimode><item id='2'/></uimode></plugins>", "", "text only",
                          "<Plugin><uimode><item id='2'/></uimode></Plugin>"}) {
    // The same table is reused on every pass, so a size of 1 shows that nothing was added and
    // nothing was cleared.
    ReadText(table, doc);
    EXPECT_EQ(table.Size(), 1u) << doc;
    EXPECT_EQ(table.GetEnableStatus(1), 1) << doc;
  }
  // A plugin root without uimode empties the table.
  ReadText(table, "<plugin><mode><item id='2'/></mode></plugin>");
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.GetEnableStatus(1), 0);

  // A fresh table stays empty for a document whose root is not plugin.
  PluginItemTable fresh;
  // A plugin element is looked for only as the root, never nested inside another element.
  ReadText(fresh, "<config><plugin><uimode><item id='2'/></uimode></plugin></config>");
  EXPECT_EQ(fresh.Size(), 0u);
}

TEST(PluginItemTable, MalformedDocumentsGiveWhatTheRepairsLeave) {
  PluginItemTable table;
  // The first item is never ended; the parse moves nothing out of uimode, and both items count.
  ReadText(table, Items("<item id='1' status='true'><item id='2' status='true'/>"));
  EXPECT_EQ(table.GetEnableStatus(1), 1);
  EXPECT_EQ(table.GetEnableStatus(2), 1);
  // A file cut short: plugin and uimode are never ended, so their children move up beside
  // them; plugin is found but holds no uimode, and the table ends up empty.
  ReadText(table, "<plugin><uimode><item id='5' status='TRUE'/>");
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.GetEnableStatus(5), 0);
}

// Read(folder) loads folder\Plugins\PluginConfig.xml. A clean read logs exactly one level-1 line;
// problems are logged at level 4.
TEST(PluginItemTable, ReadsTheFileInTheFolderAndLogsProblems) {
  TempDir dir;
  const vt::WString folder = dir.Path() + TEXT("\\");
  // The file lives in a Plugins subfolder, which this test creates before writing to it.
  ASSERT_TRUE(CreateDirectoryW(dir.File(TEXT("Plugins")).c_str(), nullptr));
  const vt::WString file = dir.File(TEXT("Plugins\\PluginConfig.xml"));

  {  // UTF-8 text, read and converted
    TempDir::WriteBytes(file, Items("<item id='7' uiModePath='Plugins\\\xE8\xAE\xA1\xE7\xAE\x97.dll' "
                                    "status='true'/>"));
    LogCapture capture;
    PluginItemTable table;
    table.Read(folder);
    EXPECT_EQ(table.GetEnableStatus(7), 1);
    // The non-ASCII bytes in the path come back as the same text after conversion to UTF-16.
    EXPECT_EQ(table.GetFilePath(7), folder + W("Plugins\\\xE8\xAE\xA1\xE7\xAE\x97.dll"));
    ASSERT_EQ(capture.Size(), 1u);
    EXPECT_EQ(capture.Lines()[0].level, 1);
  }
  {  // a byte-order mark is text before the root, nothing more
    TempDir::WriteBytes(file, "\xEF\xBB\xBF" + Items("<item id='6' status='true'/>"));
    PluginItemTable table;
    table.Read(folder);
    EXPECT_EQ(table.GetEnableStatus(6), 1);
  }
  {  // repaired on the way, logged once
    // The item is never closed before </uimode>. The reader logs the mismatch at level 4, before
    // the level-1 success line, and item 8 is still read.
    TempDir::WriteBytes(file, "<plugin><uimode><item id='8' status='true'></uimode></plugin>");
    LogCapture capture;
    PluginItemTable table;
    table.Read(folder);
    EXPECT_EQ(table.GetEnableStatus(8), 1);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_NE(lines[0].text.find("End tag 'uimode' at offset 44 does not match start tag 'item' at offset 16"), std::string::npos)
        << lines[0].text;
    EXPECT_EQ(lines[1].level, 1);
  }
  {  // not a plugin file
    TempDir::WriteBytes(file, "<config/>");
    LogCapture capture;
    PluginItemTable table;
    table.Read(folder);
    EXPECT_EQ(table.Size(), 0u);
    ASSERT_EQ(capture.Size(), 1u);
    EXPECT_EQ(capture.Lines()[0].level, 4);
    EXPECT_NE(capture.Lines()[0].text.find("no plugin element"), std::string::npos);
  }
  {  // missing: the runtime's message, one line
    // A missing file leaves the table empty and logs one level-4 line that carries the file name
    // and the runtime's error text.
    ASSERT_TRUE(DeleteFileW(file.c_str()));
    LogCapture capture;
    PluginItemTable table;
    table.Read(folder);
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.GetEnableStatus(7), 0);
    EXPECT_EQ(U8(table.GetFilePath(7)), "");
    ASSERT_EQ(capture.Size(), 1u);
    EXPECT_EQ(capture.Lines()[0].level, 4);
    EXPECT_NE(capture.Lines()[0].text.find("PluginConfig.xml: No such file or directory"),
              std::string::npos)
        << capture.Lines()[0].text;
  }
}

// ExecutableFolder must return an existing directory that ends in a separator, matching the folder
// of the running module.
TEST(PluginItemTable, ExecutableFolderIsTheProgramsFolderWithItsSeparator) {
  const vt::WString folder = PluginItemTable::ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(vt::IsPathSeparator(folder.back())) << U8(folder);
  EXPECT_EQ(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  WCHAR name[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
  ASSERT_GT(length, 0u);
  WCHAR long_name[MAX_PATH] = {};
  // GetLongPathNameW expands any short 8.3 names, so the comparison is made against the long form.
  ASSERT_GT(GetLongPathNameW(name, long_name, MAX_PATH), 0u);
  EXPECT_EQ(U8(folder), U8(vt::DirectoryOf(long_name)));
}

}  // namespace
