/*
 * Works out where a .lnk shortcut points and whether that target exists. ResolveShellLinkFile
 * reads the file with the bounded ReadSmallFile and parses it with ParseShellLink. It then picks
 * one target field, expands environment variables where the link stores them, and checks existence
 * with FollowTarget. Each outcome is turned into a LinkTarget state and problem text.
 */
#include "suite/kernel_service/probes/windows/link_target.h"

#include <windows.h>

#include <vector>

#include "common/text.h"
#include "suite/kernel_service/formats/shell_link.h"
#include "suite/kernel_service/probes/file_probe.h"

namespace kernel {
namespace probe {
namespace {

// Reads are capped at 1 MiB (1 << 20 bytes), so a huge file with a .lnk name is refused instead of
// loaded.
constexpr size_t kLinkLimit = 1 << 20;

// Handed to the parser to decode strings stored in the system's ANSI code page. When conversion
// fails, the original bytes are returned unchanged.
std::string AnsiToUtf8(const std::string& ansi) {
  if (ansi.empty()) return ansi;
  const int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  if (units <= 0) return ansi;
  // One extra zero-initialised element terminates the converted text, since MultiByteToWideChar
  // adds no terminator for a counted input.
  std::vector<wchar_t> wide(static_cast<size_t>(units) + 1);
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), units);
  return vt::Utf16ToUtf8(wide.data());
}

}  // namespace

std::string ExpandEnvironment(const std::string& text) {
  if (text.find('%') == std::string::npos) return text;
  const vt::WString wide = vt::Utf8ToUtf16(text);
  // The first call with no buffer returns the size needed, including the terminator. Text without
  // '%' and any failure return the input unchanged.
  const DWORD needed = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
  if (needed == 0) return text;
  std::vector<wchar_t> expanded(needed + 1);
  if (ExpandEnvironmentStringsW(wide.c_str(), expanded.data(), needed + 1) == 0) return text;
  return vt::Utf16ToUtf8(expanded.data());
}

bool IsShellLinkName(const std::string& name) {
  // Requires more than four characters, so a bare ".lnk" name does not count, and compares the
  // extension case-insensitively, so "A.LNK" matches.
  return name.size() > 4 && vt::EqualsNoCase(vt::Utf8ToUtf16(name.substr(name.size() - 4)), vt::Utf8ToUtf16(".lnk"));
}

LinkTarget ResolveShellLinkFile(const std::string& path) {
  LinkTarget result;
  std::string bytes, problem;
  // ReadSmallFile is called without its last argument here, so any default for following links
  // comes from its declaration.
  if (!ReadSmallFile(path, kLinkLimit, &bytes, &problem)) {
    result.problem = problem;
    return result;  // unreadable: nothing can be said of its target
  }
  // Unreadable files keep the default kUnchecked state; unparseable ones become kDamaged.
  const formats::ShellLink link = formats::ParseShellLink(bytes, AnsiToUtf8);
  if (!link.valid) {
    result.state = LinkTarget::kDamaged;
    result.problem = "the shortcut file is damaged: " + link.problem;
    return result;
  }
  // Target fields are taken in a fixed order of preference. A relative path is joined to the
  // shortcut's own folder, so "..\app.exe" in "C:\S\x.lnk" gives "C:\S\..\app.exe".
  if (!link.environmentTarget.empty()) {
    result.target = ExpandEnvironment(link.environmentTarget);
  } else if (!link.localPath.empty()) {
    result.target = link.localPath;
  } else if (!link.relativePath.empty()) {
    result.target = JoinPath(FolderOf(path), link.relativePath);
  } else if (!link.networkPath.empty()) {
    result.target = link.networkPath;
    result.problem = "a target on a network share is not checked";
    return result;
  } else {
    result.problem = "the shortcut points to a shell item, not a file";
    return result;
  }
  switch (FollowTarget(result.target)) {
    case TargetState::kPresent:
      result.state = LinkTarget::kPresent;
      break;
    case TargetState::kMissing:
      result.state = LinkTarget::kMissing;
      result.problem = "the target \"" + result.target + "\" is missing";
      break;
    // A link loop is reported as missing, since nothing can be reached at its end.
    case TargetState::kLinkLoop:
      result.state = LinkTarget::kMissing;
      result.problem = "the target \"" + result.target + "\" is a link loop";
      break;
    // An unreachable target keeps kUnchecked: it may exist, and only the problem text says why it
    // was not confirmed.
    case TargetState::kUnreachable:
      result.problem = "the target \"" + result.target + "\" cannot be looked at";
      break;
  }
  return result;
}

}  // namespace probe
}  // namespace kernel
