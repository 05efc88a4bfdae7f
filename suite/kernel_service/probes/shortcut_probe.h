// What the SysRepair engine asks of each item it meets: is it a shortcut, a desktop entry or a
// link, and does what it points to exist. One interface, a posix and a windows implementation,
// chosen by the build. Read-only: nothing is changed, nothing but small regular files is opened.
#pragma once

#include <string>
#include <vector>

#include "suite/kernel_service/probes/file_probe.h"

namespace kernel {
namespace probe {

enum class ShortcutState {
  kNotShortcut,  // something else: left alone, not counted
  kFine,
  kBroken,
  kUnchecked,    // a shortcut whose target cannot be told (a network share, a shell item...)
};

struct ShortcutJudgement {
  ShortcutState state = ShortcutState::kNotShortcut;
  std::string kind;     // "desktop-entry", "symlink", "shell-link"
  std::string target;
  std::string problem;  // why it is broken or unchecked
};

// `path` is an item of a scanned folder, of `kind` as the folder listing saw it.
ShortcutJudgement JudgeShortcut(const std::string& path, PathKind kind);

// The places scanned when the setting "sysrepair.places" is empty (posix: the user's
// applications and desktop folders; windows: the user's and all users' desktop and start
// menu), and the separator of that setting's list (':' posix, ';' windows).
std::vector<std::string> DefaultRepairPlaces();
char PlaceListSeparator();

}  // namespace probe
}  // namespace kernel
