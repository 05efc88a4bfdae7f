/*
 * Decides, for one scanned path, whether it is a symlink or a desktop entry and whether what it
 * points to is there, and names the folders a repair scan walks by default. JudgeShortcut settles
 * links with FollowTarget first, then hands .desktop files, reached directly or through a link, to
 * CheckDesktopEntry. Everything else leaves with the default not-a-shortcut judgement.
 * DesktopFolder reads the xdg-user-dirs file to find the desktop folder.
 */
#include "suite/kernel_service/probes/shortcut_probe.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "suite/kernel_service/probes/posix/desktop_entry_check.h"

namespace kernel {
namespace probe {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  // The length is checked first so compare never starts before the string; an empty end always
  // matches.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string LinkText(const std::string& path) {
  char target[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length; a failure
  // gives an empty target.
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The desktop folder as xdg-user-dirs names it in ~/.config/user-dirs.dirs
// (XDG_DESKTOP_DIR="$HOME/Desktop"), else ~/Desktop.
std::string DesktopFolder() {
  const std::string home = HomeFolder();
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset.
  const std::string config = configHome != nullptr && *configHome != 0 ? configHome : JoinPath(home, ".config");
  std::ifstream dirs(JoinPath(config, "user-dirs.dirs"));
  std::string line;
  const std::string key = "XDG_DESKTOP_DIR=";
  while (std::getline(dirs, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // With home /home/u, "$HOME/Schreibtisch" becomes /home/u/Schreibtisch; a value that is still
    // not absolute is passed over and later lines are tried.
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  return JoinPath(home, "Desktop");
}

}  // namespace

ShortcutJudgement JudgeShortcut(const std::string& path, PathKind kind) {
  ShortcutJudgement judgement;
  if (kind == PathKind::kLink) {
    judgement.kind = "symlink";
    judgement.target = LinkText(path);
    switch (FollowTarget(path)) {
      case TargetState::kMissing:
        judgement.state = ShortcutState::kBroken;
        judgement.problem = "the link's target is missing";
        return judgement;
      case TargetState::kLinkLoop:
        judgement.state = ShortcutState::kBroken;
        judgement.problem = "the link is a loop";
        return judgement;
      case TargetState::kUnreachable:
        judgement.state = ShortcutState::kUnchecked;
        judgement.problem = "the link's target cannot be looked at";
        return judgement;
      case TargetState::kPresent:
        break;
    }
    // A link to anything but a .desktop file is fine once its target exists. A link to a .desktop
    // file goes on to have the entry itself checked, and its kind and target are overwritten
    // below.
    if (!EndsWith(path, ".desktop")) {
      judgement.state = ShortcutState::kFine;
      return judgement;
    }
  } else if (kind != PathKind::kFile || !EndsWith(path, ".desktop")) {
    // Folders, other kinds and files not ending in .desktop keep the default: not a shortcut, with
    // an empty kind.
    return judgement;
  }
  const DesktopEntryCheck check = CheckDesktopEntry(path, kind == PathKind::kLink);
  judgement.kind = "desktop-entry";
  if (!check.readable) {
    judgement.state = ShortcutState::kUnchecked;
    judgement.problem = check.problem;
    return judgement;
  }
  if (check.hidden) {
    judgement.state = ShortcutState::kNotShortcut;  // a deleted entry shows nothing
    return judgement;
  }
  // The program found in the entry is preferred as target; the raw command stands in only when it
  // is empty.
  judgement.target = check.program.empty() ? check.command : check.program;
  judgement.state = check.broken ? ShortcutState::kBroken : ShortcutState::kFine;
  judgement.problem = check.problem;
  return judgement;
}

std::vector<std::string> DefaultRepairPlaces() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const std::string data =
      dataHome != nullptr && *dataHome != 0 ? std::string(dataHome) : JoinPath(HomeFolder(), ".local/share");
  return {JoinPath(data, "applications"), DesktopFolder()};
}

char PlaceListSeparator() { return ':'; }

}  // namespace probe
}  // namespace kernel
