/*
 * Reads a freedesktop desktop entry of at most 1 MiB, refusing a link unless `followLink` is set,
 * and fills a DesktopEntryCheck with its flags, type, name, command and the program or file it
 * needs. The entry is marked broken when the [Desktop Entry] group is absent, when a Link's local
 * file is missing, when the TryExec or Exec program cannot be found, or when an Application has no
 * command and is not D-Bus activated. Entries of any other type are returned without being judged.
 */
#include "suite/kernel_service/probes/posix/desktop_entry_check.h"

#include <vector>

#include "suite/kernel_service/formats/command_line.h"
#include "suite/kernel_service/formats/key_file.h"
#include "suite/kernel_service/probes/file_probe.h"

namespace kernel {
namespace probe {
namespace {

constexpr size_t kEntryLimit = 1 << 20;
const char kGroup[] = "Desktop Entry";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "file:///a%20b" -> "/a b"; empty for anything that is not a local file URL.
std::string LocalPathOfUrl(const std::string& url) {
  const std::string scheme = "file://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::string();
  std::string path;
  const size_t start = url.find('/', scheme.size());  // skips a host name, "localhost" mostly
  if (start == std::string::npos) return std::string();
  for (size_t i = start; i < url.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it ("%20" becomes a space). "%4" at the end
    // or "%zz" is copied literally.
    if (url[i] == '%' && i + 2 < url.size() && HexValue(url[i + 1]) >= 0 && HexValue(url[i + 2]) >= 0) {
      path.push_back(static_cast<char>(HexValue(url[i + 1]) * 16 + HexValue(url[i + 2])));
      i += 2;
    } else {
      path.push_back(url[i]);
    }
  }
  return path;
}

// `program` keeps the name as written when it is not found. When it is found, it becomes the full
// path FindProgram returns, so "sh" might become "/usr/bin/sh".
void MarkMissingProgram(DesktopEntryCheck* check, const std::string& program, const char* what) {
  check->program = program;
  if (FindProgram(program).empty()) {
    check->broken = true;
    check->problem = std::string(what) + " \"" + program + "\" is missing";
  } else {
    check->program = FindProgram(program);
  }
}

}  // namespace

DesktopEntryCheck CheckDesktopEntry(const std::string& path, bool followLink) {
  DesktopEntryCheck check;
  std::string text;
  if (!ReadSmallFile(path, kEntryLimit, &text, &check.problem, followLink)) return check;
  check.readable = true;
  const formats::KeyFile file = formats::ParseKeyFile(text, false);
  bool hasGroup = false;
  // A single line of any kind in the group is enough for the entry to count as one.
  for (const formats::KeyFileLine& line : file.lines) hasGroup = hasGroup || line.group == kGroup;
  if (!hasGroup) {
    check.broken = true;
    check.problem = "not a desktop entry: it has no [Desktop Entry] group";
    return check;
  }
  check.hidden = file.Value(kGroup, "Hidden") == "true";
  check.autostartOff = file.Value(kGroup, "X-GNOME-Autostart-enabled") == "false";
  // A missing Type is read as "Application". A Type that is present but empty stays empty and
  // falls through to the early return below.
  check.type = file.Has(kGroup, "Type") ? file.Value(kGroup, "Type") : "Application";
  check.name = formats::UnescapeDesktopValue(file.Value(kGroup, "Name"));
  if (check.type == "Link") {
    check.command = file.Value(kGroup, "URL");
    const std::string target = LocalPathOfUrl(check.command);
    check.program = target;
    // Only a target that is plainly missing marks the entry broken. A link loop or an unreachable
    // target does not.
    if (!target.empty() && FollowTarget(target) == TargetState::kMissing) {
      check.broken = true;
      check.problem = "the linked file \"" + target + "\" is missing";
    }
    return check;
  }
  if (check.type != "Application") return check;  // a folder entry starts nothing
  const std::string tryExec = formats::UnescapeDesktopValue(file.Value(kGroup, "TryExec"));
  check.command = formats::UnescapeDesktopValue(file.Value(kGroup, "Exec"));
  const std::string program = formats::ProgramOfArguments(formats::SplitDesktopExec(check.command));
  if (!tryExec.empty()) {
    MarkMissingProgram(&check, tryExec, "the program it tries");
    // A missing TryExec program ends the check. Otherwise the Exec program found below overwrites
    // `program`.
    if (check.broken) return check;
  }
  if (!program.empty()) {
    MarkMissingProgram(&check, program, "the program");
  } else if (file.Value(kGroup, "DBusActivatable") != "true") {
    check.broken = true;
    check.problem = "it has no command to run";
  }
  return check;
}

}  // namespace probe
}  // namespace kernel
