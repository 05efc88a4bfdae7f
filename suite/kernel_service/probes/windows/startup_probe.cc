/*
 * Finds and manages autostart entries from the user and machine registry Run keys and from the
 * user and system Startup folders. StartupPlacesFrom resolves where to look, with settings
 * overriding the defaults. ListStartupEntries reads each place in a fixed order, calling `place`
 * before each one and checking `stopped` between them. Each StartupEntry carries a kind, an id, a
 * fingerprint and, for registry entries, a detail map. MoveStartupEntry and RestoreStartupEntry
 * use those same fields later to take an entry out or put it back.
 */
#include "suite/kernel_service/probes/startup_probe.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "common/text.h"
#include "suite/kernel_service/formats/command_line.h"
#include "suite/kernel_service/probes/file_probe.h"
#include "suite/kernel_service/probes/windows/link_target.h"

namespace kernel {
namespace probe {
namespace {

const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring Wide(const std::string& utf8) {
  const vt::WString wide = vt::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string ShellFolder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return std::string();
  return vt::Utf16ToUtf8(path);
}

// Any root text other than "HKLM", including an empty one, means the current user's hive.
HKEY RootOf(const std::string& root) { return root == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
std::string RootName(const std::string& root) {
  return root == "HKLM" ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}
// The machine's key in its 64-bit view, where 64-bit programs put their Run values.
REGSAM ViewOf(const std::string& root) { return root == "HKLM" ? KEY_WOW64_64KEY : 0; }

std::string Problem(const std::string& what, LONG error) {
  return what + ": error " + std::to_string(static_cast<long>(error));
}

// Reads every text value of one Run key into entries. Problems with the key or with single values
// become notes and do not end the listing.
void ReadRunKey(const std::string& root, const std::string& key, const std::function<bool()>& stopped,
                std::vector<StartupEntry>* entries, std::vector<std::string>* notes) {
  if (key.empty()) return;
  const std::string keyName = RootName(root) + "\\" + key;
  HKEY opened = nullptr;
  const LONG result = RegOpenKeyExW(RootOf(root), Wide(key).c_str(), 0, KEY_READ | ViewOf(root), &opened);
  if (result != ERROR_SUCCESS) {
    notes->push_back(result == ERROR_FILE_NOT_FOUND ? keyName + " does not exist" : Problem("cannot read " + keyName, result));
    return;
  }
  // 16384 characters is the longest registry value name. The 64 KiB data buffer bounds the command
  // text that can be read.
  std::vector<wchar_t> name(16384);
  std::vector<BYTE> data(65536);
  for (DWORD index = 0;; ++index) {
    if (stopped()) break;
    // Two bytes are held back from the data size so a wide terminator can always be written after
    // the value.
    DWORD nameLength = static_cast<DWORD>(name.size()), type = 0, size = static_cast<DWORD>(data.size() - 2);
    const LONG got = RegEnumValueW(opened, index, name.data(), &nameLength, nullptr, &type, data.data(), &size);
    if (got == ERROR_NO_MORE_ITEMS) break;
    // A failed value, including one too long for the buffer, is noted and the enumeration moves on
    // to the next index.
    if (got != ERROR_SUCCESS) {
      notes->push_back(Problem("cannot read a value of " + keyName, got));
      continue;
    }
    const std::string valueName = vt::Utf16ToUtf8(name.data(), nameLength);
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      notes->push_back(keyName + "\\" + valueName + " is not text: left alone");
      continue;
    }
    // Registry text is not guaranteed to end in a null. Two zero bytes end the wide string right
    // after the data that was read.
    data[size] = data[size + 1] = 0;
    StartupEntry entry;
    entry.kind = "run-value";
    entry.scope = root == "HKLM" ? "system" : "user";
    entry.location = keyName + "\\" + valueName;
    // The id and location are built from the hive name, key and value name, so the same value read
    // twice gets the same id.
    entry.id = "run-value:" + entry.location;
    entry.name = valueName;
    entry.command = vt::Utf16ToUtf8(reinterpret_cast<const wchar_t*>(data.data()));
    // The fingerprint is the type number and the raw command, so any change to either gives a new
    // fingerprint.
    entry.fingerprint = std::to_string(type) + ":" + entry.command;
    entry.detail = {{"root", root}, {"key", key}, {"value", valueName}, {"type", std::to_string(type)}};
    const std::string expanded = ExpandEnvironment(entry.command);
    // The command is expanded first, then its program part is picked, with FindProgram as a test
    // of whether a candidate exists.
    entry.program = formats::ProgramOfWindowsCommand(
        expanded, [](const std::string& candidate) { return !FindProgram(candidate).empty(); });
    const std::string found = FindProgram(entry.program);
    // An empty program means nothing to run. A program FindProgram cannot locate means broken.
    // Otherwise the program is replaced by its resolved full path.
    if (entry.program.empty()) {
      entry.broken = true;
      entry.problem = "it has no command to run";
    } else if (found.empty()) {
      entry.broken = true;
      entry.problem = "the program \"" + entry.program + "\" is missing";
    } else {
      entry.program = found;
    }
    entries->push_back(entry);
  }
  RegCloseKey(opened);
}

// Lists the files of one Startup folder as entries. A missing folder or a failed listing becomes a
// note instead of an error.
void ReadStartupFolder(const std::string& folder, const std::string& scope, const std::function<bool()>& stopped,
                       std::vector<StartupEntry>* entries, std::vector<std::string>* notes) {
  if (folder.empty()) return;
  if (KindOf(folder) == PathKind::kMissing) {
    notes->push_back(folder + " does not exist");
    return;
  }
  std::vector<FolderItem> items;
  std::string problem;
  if (!ListFolder(folder, &items, &problem)) {
    notes->push_back(problem);
    return;
  }
  for (const FolderItem& item : items) {
    if (stopped()) return;
    // Folders, links and desktop.ini, matched case-insensitively, are not startup entries.
    if (item.kind != PathKind::kFile || vt::EqualsNoCase(vt::Utf8ToUtf16(item.name), vt::Utf8ToUtf16("desktop.ini"))) {
      continue;
    }
    const std::string path = JoinPath(folder, item.name);
    StartupEntry entry;
    entry.kind = "startup-folder";
    entry.scope = scope;
    entry.location = path;
    entry.id = "startup-folder:" + path;
    entry.name = item.name;
    entry.fingerprint = Fingerprint(path);
    // For a shortcut, the command and program are its resolved target, and a missing or damaged
    // target marks the entry broken.
    if (IsShellLinkName(item.name)) {
      const LinkTarget link = ResolveShellLinkFile(path);
      entry.command = link.target;
      entry.program = link.target;
      if (link.state == LinkTarget::kMissing || link.state == LinkTarget::kDamaged) {
        entry.broken = true;
        entry.problem = link.problem;
      } else if (link.state == LinkTarget::kUnchecked) {
        notes->push_back(path + ": " + link.problem);
      }
    } else {
      entry.command = path;  // a program or document put there itself
      entry.program = path;
    }
    entries->push_back(entry);
  }
}

}  // namespace

// Each place comes from its setting when that is set, otherwise from the shell folder or the
// default Run key. System folders given in a setting may be several, separated by ';'.
StartupPlaces StartupPlacesFrom(const Settings& setting) {
  StartupPlaces places;
  places.autostart = setting("sysopt.autostart");
  if (places.autostart.empty()) places.autostart = ShellFolder(CSIDL_STARTUP);
  const std::string system = setting("sysopt.system_autostart");
  places.systemAutostart = system.empty() ? std::vector<std::string>{ShellFolder(CSIDL_COMMON_STARTUP)} : SplitPlaceList(system, ';');
  places.runUser = setting("sysopt.run_user");
  if (places.runUser.empty()) places.runUser = kRunKey;
  places.runMachine = setting("sysopt.run_machine");
  if (places.runMachine.empty()) places.runMachine = kRunKey;
  places.backup = setting("sysopt.backup");
  if (places.backup.empty()) places.backup = JoinPath(ShellFolder(CSIDL_LOCAL_APPDATA), "Tidewell\\StartupBackup");
  return places;
}

// Reads the places in order: user Run key, machine Run key, user Startup folder, then each system
// folder. A stop returns the entries gathered so far.
std::vector<StartupEntry> ListStartupEntries(const StartupPlaces& places, const std::function<bool()>& stopped,
                                             const PlaceProgress& place,
                                             std::vector<std::string>* notes) {
  std::vector<StartupEntry> entries;
  place(RootName("HKCU") + "\\" + places.runUser, entries);
  ReadRunKey("HKCU", places.runUser, stopped, &entries, notes);
  // Checked between places as well as inside the readers, so a stop takes effect before the next
  // place is opened.
  if (stopped()) return entries;
  place(RootName("HKLM") + "\\" + places.runMachine, entries);
  ReadRunKey("HKLM", places.runMachine, stopped, &entries, notes);
  if (stopped()) return entries;
  place(places.autostart, entries);
  ReadStartupFolder(places.autostart, "user", stopped, &entries, notes);
  for (const std::string& folder : places.systemAutostart) {
    if (stopped()) return entries;
    place(folder, entries);
    ReadStartupFolder(folder, "system", stopped, &entries, notes);
  }
  return entries;
}

// A registry entry is deleted from its key, and the entry record keeps its command for a later
// restore. A folder entry is handed to MoveIntoFolder with `holdFolder`. Other kinds are refused.
bool MoveStartupEntry(const StartupPlaces& places, const StartupEntry& entry, const std::string& holdFolder,
                      std::string* problem) {
  (void)places;
  if (entry.kind == "run-value") {
    const std::string root = entry.detail.count("root") ? entry.detail.at("root") : "HKCU";
    HKEY opened = nullptr;
    // The key is opened with the same view as when it was read, so a machine entry is deleted from
    // the 64-bit view it was listed from.
    LONG result = RegOpenKeyExW(RootOf(root), Wide(entry.detail.at("key")).c_str(), 0, KEY_SET_VALUE | ViewOf(root), &opened);
    if (result == ERROR_SUCCESS) {
      result = RegDeleteValueW(opened, Wide(entry.detail.at("value")).c_str());
      RegCloseKey(opened);
    }
    if (result != ERROR_SUCCESS) {
      *problem = Problem("cannot delete " + entry.location, result);
      return false;
    }
    return true;
  }
  if (entry.kind == "startup-folder") return MoveIntoFolder(entry.location, holdFolder, problem);
  *problem = "entries of kind \"" + entry.kind + "\" are not kept on this system";
  return false;
}

bool RestoreStartupEntry(const StartupPlaces& places, const StartupEntry& entry, const std::string& holdFolder,
                         std::string* problem) {
  (void)places;
  // Writes a registry entry back under its recorded root, key and value name. The key is created
  // if it is gone, but an existing value is never overwritten.
  if (entry.kind == "run-value") {
    if (!entry.detail.count("key") || !entry.detail.count("value")) {
      *problem = "the record names no registry key or value";
      return false;
    }
    const std::string root = entry.detail.count("root") ? entry.detail.at("root") : "HKCU";
    // ReadRunKey saved the type as its number. Only "2", the number of REG_EXPAND_SZ, restores the
    // value as expandable; anything else is written as REG_SZ.
    const DWORD type = entry.detail.count("type") && entry.detail.at("type") == "2" ? REG_EXPAND_SZ : REG_SZ;
    HKEY opened = nullptr;
    LONG result = RegCreateKeyExW(RootOf(root), Wide(entry.detail.at("key")).c_str(), 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE | ViewOf(root), nullptr, &opened, nullptr);
    if (result != ERROR_SUCCESS) {
      *problem = Problem("cannot open " + RootName(root) + "\\" + entry.detail.at("key"), result);
      return false;
    }
    const std::wstring name = Wide(entry.detail.at("value"));
    // If a value of that name exists now, the restore is refused, so a newer entry at the same
    // place is kept.
    if (RegQueryValueExW(opened, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
      RegCloseKey(opened);
      *problem = "something is at " + entry.location + " now";
      return false;
    }
    const std::wstring data = Wide(entry.command);
    result = RegSetValueExW(opened, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
    if (result != ERROR_SUCCESS) {
      *problem = Problem("cannot write " + entry.location, result);
      return false;
    }
    return true;
  }
  if (entry.kind == "startup-folder") return MoveBackFromFolder(holdFolder, entry.location, problem);
  *problem = "entries of kind \"" + entry.kind + "\" are not kept on this system";
  return false;
}

}  // namespace probe
}  // namespace kernel
