// A freedesktop desktop entry (.desktop file) judged for what it starts: the autostart entries
// of the SysOptEngine and the application and desktop entries of SysRepair are read the same.
#pragma once

#include <string>

namespace kernel {
namespace probe {

struct DesktopEntryCheck {
  bool readable = false;  // false: `problem` says why the file could not be read at all
  bool hidden = false;        // "Hidden=true": deleted
  bool autostartOff = false;  // "X-GNOME-Autostart-enabled=false": an autostart entry switched off
  std::string type;       // "Application", "Link", "Directory"
  std::string name;
  std::string command;    // Exec, or URL for a link
  std::string program;    // the program (or file) it needs
  bool broken = false;
  std::string problem;
};

// `followLink`: read an entry that is a link to one (the link itself being whole).
DesktopEntryCheck CheckDesktopEntry(const std::string& path, bool followLink);

}  // namespace probe
}  // namespace kernel
