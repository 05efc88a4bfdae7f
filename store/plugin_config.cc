/*
 * Builds the plugin table from the layout file in the executable's folder. The folder-based Read
 * loads the file with MarkupReader and logs any load or parse problem. It then passes the document
 * to the other Read, which walks plugin, then uimode, then each item, and files one PluginItem per
 * id in the map. The queries look items up through Find.
 */
#include "store/plugin_config.h"

#include <vector>

#include "store/markup_reader.h"
#include "suite/log/log.h"

using namespace win32;
using vt::WString;

namespace {

bool IsSpace(vt::WChar c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

WString PluginItemTable::ExecutableFolder() {
  WCHAR name[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, name, MAX_PATH);
  // A path longer than MAX_PATH is truncated, and the last unit is forced to zero so the text
  // always ends.
  name[MAX_PATH - 1] = 0;
  WString path(name);
  // With a null buffer the call returns the size needed, terminator included. On success the
  // second call returns the length without it, so a result above `needed` leaves the short form in
  // place.
  const DWORD needed = GetLongPathNameW(name, nullptr, 0);
  if (needed != 0) {
    std::vector<WCHAR> long_name(needed + 1, 0);
    const DWORD length = GetLongPathNameW(name, long_name.data(), needed + 1);
    if (length != 0 && length <= needed) path.assign(long_name.data(), length);
  }
  const WString folder = vt::DirectoryOf(path);
  // When no folder can be taken from the path, the whole path is returned.
  return folder.empty() ? path : folder;
}

uint32_t PluginItemTable::ParseId(const WString& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The negative limit is one larger, so "-2147483648" gives 0x80000000 and "99999999999" clamps
  // to 2147483647.
  const int64_t limit = negative ? int64_t(2147483648) : int64_t(2147483647);
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) value = limit;  // clamped; later digits cannot bring it back
  }
  // Negative ids wrap, so "-5" becomes 0xFFFFFFFB.
  return static_cast<uint32_t>(static_cast<int32_t>(negative ? -value : value));
}

void PluginItemTable::Read() { Read(ExecutableFolder()); }

void PluginItemTable::Read(const WString& folder) {
  const WString path = folder + TEXT("Plugins\\PluginConfig.xml");
  MarkupReader document;
  if (!document.LoadFile(path)) {
    // Unreadable (the runtime's message) or repaired (the load report and the first problem).
    WriteLog("PluginItemTable::Read", __LINE__, 4, TEXT("plugin file %s: %s"), path.c_str(),
             document.GetResult().c_str());
  }
  // This also runs after a failed load, because a repaired parse still holds elements. An empty
  // document gets no second log line.
  if (!Read(document, folder)) {
    if (!document.GetDoc().empty()) {
      WriteLog("PluginItemTable::Read", __LINE__, 4, TEXT("plugin file %s: no plugin element"),
               path.c_str());
    }
    return;
  }
  WriteLog("PluginItemTable::Read", __LINE__, 1, TEXT("plugin file %s: %d items"), path.c_str(),
           static_cast<int>(m_mapPluginItem.size()));
}

bool PluginItemTable::Read(MarkupReader& document, const WString& folder) {
  document.ResetPos();
  if (!document.FindElement(TEXT("plugin"))) return false;
  Clear();
  document.EnterElement();
  // A plugin element without uimode leaves the table emptied but counts as success.
  if (!document.FindElement(TEXT("uimode"))) return true;
  document.EnterElement();
  while (document.FindElement(TEXT("item"))) {
    std::unique_ptr<PluginItem> item(new PluginItem);
    item->strPath = folder + document.GetAttribute(TEXT("uiModePath"));
    const uint32_t id = ParseId(document.GetAttribute(TEXT("id")));
    item->strTabButtonId = document.GetAttribute(TEXT("tabButtonId"));
    item->bEnable = vt::EqualsNoCase(document.GetAttribute(TEXT("status")), TEXT("TRUE")) ? 1 : 0;
    m_mapPluginItem[id] = std::move(item);  // an earlier item with this id is freed
  }
  return true;
}

void PluginItemTable::Clear() { m_mapPluginItem.clear(); }

const PluginItem* PluginItemTable::Find(uint32_t id) const {
  const auto it = m_mapPluginItem.find(id);
  return it == m_mapPluginItem.end() ? nullptr : it->second.get();
}

int PluginItemTable::GetEnableStatus(uint32_t id) const {
  const PluginItem* item = Find(id);
  return item != nullptr ? item->bEnable : 0;
}

WString PluginItemTable::GetFilePath(uint32_t id) const {
  const PluginItem* item = Find(id);
  return item != nullptr ? item->strPath : WString();
}
