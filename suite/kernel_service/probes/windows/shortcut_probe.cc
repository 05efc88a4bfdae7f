/*
 * Judges .lnk shortcut files by where they point, using ResolveShellLinkFile, and names the
 * desktop and Start-menu program folders of the user and of all users as places to repair. A path
 * list uses ';' as its separator.
 */
#include "suite/kernel_service/probes/shortcut_probe.h"

#include <windows.h>
#include <shlobj.h>

#include "common/text.h"
#include "suite/kernel_service/probes/windows/link_target.h"

namespace kernel {
namespace probe {
namespace {

std::string ShellFolder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return std::string();
  return vt::Utf16ToUtf8(path);
}

}  // namespace

ShortcutJudgement JudgeShortcut(const std::string& path, PathKind kind) {
  ShortcutJudgement judgement;
  // Anything that is not a file with a .lnk name gets the default judgement and no kind.
  if (kind != PathKind::kFile || !IsShellLinkName(BaseName(path))) return judgement;
  judgement.kind = "shell-link";
  const LinkTarget link = ResolveShellLinkFile(path);
  judgement.target = link.target;
  judgement.problem = link.problem;
  // Missing and damaged links both count as broken; a target that cannot be checked stays
  // unchecked, not fine.
  switch (link.state) {
    case LinkTarget::kPresent: judgement.state = ShortcutState::kFine; break;
    case LinkTarget::kMissing:
    case LinkTarget::kDamaged: judgement.state = ShortcutState::kBroken; break;
    case LinkTarget::kUnchecked: judgement.state = ShortcutState::kUnchecked; break;
  }
  return judgement;
}

// Folders the shell cannot resolve are left out, so the list can hold fewer than four entries.
std::vector<std::string> DefaultRepairPlaces() {
  std::vector<std::string> places;
  for (int csidl : {CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS}) {
    const std::string folder = ShellFolder(csidl);
    if (!folder.empty()) places.push_back(folder);
  }
  return places;
}

char PlaceListSeparator() { return ';'; }

}  // namespace probe
}  // namespace kernel
