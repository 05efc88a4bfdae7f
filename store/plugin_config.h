// The plugin layout table: the UI's optional modules, read once from
// "Plugins\PluginConfig.xml" in the executable's folder and queried by item id.
//
//   <plugin>
//     <uimode>
//       <item id="7" uiModePath="Plugins\Calc\calc.dll" tabButtonId="calc" status="true"/>
//     </uimode>
//   </plugin>
//
// The store manager owns one table; it reads it on the thread that constructs the manager,
// and queries it from the UI thread afterwards without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "common/text.h"

class MarkupReader;

struct PluginItem {
  vt::WString strPath;         // the executable's folder followed by uiModePath
  vt::WString strTabButtonId;  // kept with the item; no query returns it
  int32_t bEnable = 0;         // 1 when status reads "true" in any letter case
};

class PluginItemTable {
 public:
  PluginItemTable() = default;
  ~PluginItemTable() { Clear(); }
  PluginItemTable(const PluginItemTable&) = delete;
  PluginItemTable& operator=(const PluginItemTable&) = delete;

  // Reads "Plugins\PluginConfig.xml" in the executable's folder. Problems with the file are
  // logged; they leave the table empty or hold what the lenient parse recognised.
  void Read();
  // Reads `folder` + "Plugins\PluginConfig.xml"; `folder` ends with a separator and prefixes
  // every item's path.
  void Read(const vt::WString& folder);
  // Takes the items of a parsed document. Without a "plugin" root the table keeps what it
  // held and false is returned; otherwise it is emptied first. A later item with an id
  // replaces an earlier one.
  bool Read(MarkupReader& document, const vt::WString& folder);
  // Frees every item.
  void Clear();

  // 1 when the item is enabled; 0 when it is disabled or absent.
  int GetEnableStatus(uint32_t id) const;
  // The item's full path; empty when there is no such item.
  vt::WString GetFilePath(uint32_t id) const;
  // The item stored under `id`, or null.
  const PluginItem* Find(uint32_t id) const;
  size_t Size() const { return m_mapPluginItem.size(); }

  // The executable's folder, in its long form, with its trailing backslash.
  static vt::WString ExecutableFolder();
  // An item id from its attribute text: leading white space, an optional sign and decimal
  // digits up to the first other character; no digits give 0; the result is clamped to the
  // 32-bit signed range and used as an unsigned key.
  static uint32_t ParseId(const vt::WString& text);

 private:
  std::map<uint32_t, std::unique_ptr<PluginItem>> m_mapPluginItem;
};
