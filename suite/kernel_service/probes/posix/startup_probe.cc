/*
 * Finds startup entries in XDG autostart folders and in the user's systemd wants folders, and
 * takes them out of the way and back. StartupPlacesFrom turns settings into folders, falling back
 * to XDG places. ListStartupEntries reads the user's autostart folder, then each system autostart
 * folder, then the unit folder, sharing one set of claimed file names so the first folder holding
 * a name hides the others. MoveStartupEntry and RestoreStartupEntry are a pair: a system autostart
 * entry is masked by a kMaskText file under its name in the user's folder and unmasked by removing
 * it, while other entries are moved into the hold folder and back.
 */
#include "suite/kernel_service/probes/startup_probe.h"

#include <cstdlib>
#include <set>

#include "suite/kernel_service/formats/command_line.h"
#include "suite/kernel_service/formats/key_file.h"
#include "suite/kernel_service/probes/file_probe.h"
#include "suite/kernel_service/probes/posix/desktop_entry_check.h"

namespace kernel {
namespace probe {
namespace {

// Bounds both the unit reads and the mask read in RestoreStartupEntry.
constexpr size_t kUnitLimit = 1 << 20;  // units and masks: far larger than any real one
// What switches a system autostart entry off for one user; its first line tells a person who
// put it there.
const char kMaskText[] =
    "[Desktop Entry]\n"
    "# Switched off by Tidewell's startup fix-up: the program it starts is missing.\n"
    "Hidden=true\n";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty both give an empty string, so callers treat them alike.
  return value != nullptr ? value : std::string();
}

std::string ConfigHome() {
  const std::string configured = Environment("XDG_CONFIG_HOME");
  return configured.empty() ? JoinPath(HomeFolder(), ".config") : configured;
}

std::string DataHome() {
  const std::string configured = Environment("XDG_DATA_HOME");
  return configured.empty() ? JoinPath(HomeFolder(), ".local/share") : configured;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The items of a folder, or a note saying why there are none.
bool ListPlace(const std::string& folder, std::vector<FolderItem>* items, std::vector<std::string>* notes) {
  if (KindOf(folder) == PathKind::kMissing) {
    notes->push_back(folder + " does not exist");
    return false;
  }
  std::string problem;
  if (!ListFolder(folder, items, &problem)) {
    notes->push_back(problem);
    return false;
  }
  return true;
}

void MarkDanglingLink(TargetState state, StartupEntry* entry) {
  entry->broken = true;
  entry->problem = state == TargetState::kLinkLoop ? "the entry is a link loop" : "the entry is a link to a missing file";
}

void ReadAutostartFolder(const std::string& folder, const std::string& scope, std::set<std::string>* claimed,
                         const std::function<bool()>& stopped, std::vector<StartupEntry>* entries,
                         std::vector<std::string>* notes) {
  std::vector<FolderItem> items;
  if (!ListPlace(folder, &items, notes)) return;
  for (const FolderItem& item : items) {
    if (stopped()) return;
    // Subfolders and names not ending in .desktop are skipped before they can claim a name.
    if (!EndsWith(item.name, ".desktop") || item.kind == PathKind::kFolder) continue;
    // A more important folder's entry of the same name hides this one.
    if (!claimed->insert(item.name).second) continue;
    const std::string path = JoinPath(folder, item.name);
    // The name is claimed even for items left out below (a non-regular file, an unreadable or
    // switched-off entry), so they still hide system entries of the same name; the mask
    // MoveStartupEntry writes in the user's folder hides a system entry this way.
    if (item.kind == PathKind::kOther) {
      notes->push_back(path + " is not a regular file: left alone");
      continue;
    }
    StartupEntry entry;
    entry.id = "autostart:" + path;
    entry.kind = "autostart";
    entry.scope = scope;
    entry.location = path;
    entry.name = item.name;
    entry.fingerprint = Fingerprint(path);
    // Only links are followed; a regular file is taken as present. A dangling or looping link is
    // listed as broken without being read.
    const TargetState target = item.kind == PathKind::kLink ? FollowTarget(path) : TargetState::kPresent;
    if (target == TargetState::kMissing || target == TargetState::kLinkLoop) {
      MarkDanglingLink(target, &entry);
      entries->push_back(entry);
      continue;
    }
    const DesktopEntryCheck check = CheckDesktopEntry(path, item.kind == PathKind::kLink);
    if (!check.readable) {
      // An entry that cannot be read is not listed; only a note says why.
      notes->push_back(check.problem);
      continue;
    }
    if (check.hidden || check.autostartOff) continue;  // switched off: not a startup entry
    if (!check.name.empty()) entry.name = check.name;
    entry.command = check.command;
    entry.program = check.program;
    entry.broken = check.broken;
    entry.problem = check.problem;
    entries->push_back(entry);
  }
}

void ReadUserServices(const std::string& unitFolder, const std::function<bool()>& stopped,
                      std::vector<StartupEntry>* entries, std::vector<std::string>* notes) {
  std::vector<FolderItem> folders;
  if (!ListPlace(unitFolder, &folders, notes)) return;
  for (const FolderItem& wants : folders) {
    // Only subfolders named *.wants are read, one level deep; each .service link or file in them
    // counts as an enabled unit.
    if (wants.kind != PathKind::kFolder || !EndsWith(wants.name, ".wants")) continue;
    const std::string wantsFolder = JoinPath(unitFolder, wants.name);
    std::vector<FolderItem> links;
    if (!ListPlace(wantsFolder, &links, notes)) continue;
    for (const FolderItem& link : links) {
      if (stopped()) return;
      if (!EndsWith(link.name, ".service") || (link.kind != PathKind::kLink && link.kind != PathKind::kFile)) continue;
      const std::string path = JoinPath(wantsFolder, link.name);
      StartupEntry entry;
      entry.id = "user-service:" + path;
      entry.kind = "user-service";
      entry.scope = "user";
      entry.location = path;
      entry.name = link.name;
      entry.fingerprint = Fingerprint(path);
      // Followed for regular files as well as links; only a missing or looping result is listed as
      // broken without reading the unit.
      const TargetState target = FollowTarget(path);
      if (target == TargetState::kMissing || target == TargetState::kLinkLoop) {
        entry.broken = true;
        entry.problem = target == TargetState::kLinkLoop ? "the unit's link is a loop" : "the unit file is missing";
        entries->push_back(entry);
        continue;
      }
      std::string text, problem;
      if (!ReadSmallFile(path, kUnitLimit, &text, &problem, true)) {
        notes->push_back(problem);
        continue;
      }
      const formats::KeyFile unit = formats::ParseKeyFile(text, true);
      const std::string description = unit.Value("Unit", "Description");
      // A Description of "Sync" on sync.service gives the name "Sync (sync.service)".
      if (!description.empty()) entry.name = description + " (" + link.name + ")";
      // Only the first non-empty ExecStart is kept as the command.
      for (const std::string& start : unit.Values("Service", "ExecStart")) {
        if (!start.empty()) {
          entry.command = start;
          break;
        }
      }
      entry.program = formats::ProgramOfArguments(formats::SplitUnitCommand(entry.command, HomeFolder()));
      if (entry.program.empty()) {
        entries->push_back(entry);  // nothing to run (a target or a oneshot without command)
        continue;
      }
      const std::string found = FindProgram(entry.program);
      if (found.empty()) {
        entry.broken = true;
        entry.problem = "the program \"" + entry.program + "\" is missing";
      } else {
        // The program becomes the path FindProgram returned; when nothing is found, the name as
        // looked for stays in both the program and the problem.
        entry.program = found;
      }
      entries->push_back(entry);
    }
  }
}

}  // namespace

StartupPlaces StartupPlacesFrom(const Settings& setting) {
  StartupPlaces places;
  places.autostart = setting("sysopt.autostart");
  // Each empty setting falls back to an XDG place: the user's folders under ConfigHome and
  // DataHome.
  if (places.autostart.empty()) places.autostart = JoinPath(ConfigHome(), "autostart");
  std::string system = setting("sysopt.system_autostart");
  if (system.empty()) {
    std::string configDirs = Environment("XDG_CONFIG_DIRS");
    if (configDirs.empty()) configDirs = "/etc/xdg";
    // Each XDG_CONFIG_DIRS folder gets autostart appended: "/opt/xdg:/etc/xdg" gives
    // /opt/xdg/autostart, then /etc/xdg/autostart. A sysopt.system_autostart setting is instead
    // taken as the folders themselves.
    for (const std::string& folder : SplitPlaceList(configDirs, ':')) places.systemAutostart.push_back(JoinPath(folder, "autostart"));
  } else {
    places.systemAutostart = SplitPlaceList(system, ':');
  }
  places.systemdUser = setting("sysopt.systemd_user");
  if (places.systemdUser.empty()) places.systemdUser = JoinPath(ConfigHome(), "systemd/user");
  places.backup = setting("sysopt.backup");
  if (places.backup.empty()) places.backup = JoinPath(DataHome(), "Tidewell/startup-backup");
  return places;
}

std::vector<StartupEntry> ListStartupEntries(const StartupPlaces& places, const std::function<bool()>& stopped,
                                             const PlaceProgress& place,
                                             std::vector<std::string>* notes) {
  std::vector<StartupEntry> entries;
  std::set<std::string> claimed;
  // The user's folder must be read first so its names are claimed before any system folder's.
  // System folders follow in list order, and the first one holding a name wins.
  place(places.autostart, entries);
  ReadAutostartFolder(places.autostart, "user", &claimed, stopped, &entries, notes);
  for (const std::string& folder : places.systemAutostart) {
    if (stopped()) return entries;
    place(folder, entries);
    ReadAutostartFolder(folder, "system", &claimed, stopped, &entries, notes);
  }
  // A stop also ends the walk between places, returning the entries gathered so far.
  if (stopped()) return entries;
  place(places.systemdUser, entries);
  ReadUserServices(places.systemdUser, stopped, &entries, notes);
  return entries;
}

bool MoveStartupEntry(const StartupPlaces& places, const StartupEntry& entry, const std::string& holdFolder,
                      std::string* problem) {
  if (entry.kind == "autostart" && entry.scope == "system") {
    // A system entry stays where it is, and holdFolder is not used in this branch. The file
    // written under the same base name in the user's folder holds the fixed text that
    // RestoreStartupEntry later compares.
    if (!MakeFolders(places.autostart, problem)) return false;
    return WriteNewFile(JoinPath(places.autostart, BaseName(entry.location)), kMaskText, problem);
  }
  if (entry.kind == "autostart" || entry.kind == "user-service") {
    return MoveIntoFolder(entry.location, holdFolder, problem);
  }
  *problem = "entries of kind \"" + entry.kind + "\" are not kept on this system";
  return false;
}

bool RestoreStartupEntry(const StartupPlaces& places, const StartupEntry& entry, const std::string& holdFolder,
                         std::string* problem) {
  if (entry.kind == "autostart" && entry.scope == "system") {
    const std::string mask = JoinPath(places.autostart, BaseName(entry.location));
    std::string text;
    if (!ReadSmallFile(mask, kUnitLimit, &text, problem)) return false;
    // Only an exact match with kMaskText is removed, so a file edited or replaced since is left
    // alone.
    if (text != kMaskText) {
      *problem = mask + " was changed since the fix-up: left as it is";
      return false;
    }
    return RemoveFile(mask, problem);
  }
  if (entry.kind == "autostart" || entry.kind == "user-service") {
    // Moved entries come back from the hold folder to their recorded location.
    return MoveBackFromFolder(holdFolder, entry.location, problem);
  }
  *problem = "entries of kind \"" + entry.kind + "\" are not kept on this system";
  return false;
}

}  // namespace probe
}  // namespace kernel
