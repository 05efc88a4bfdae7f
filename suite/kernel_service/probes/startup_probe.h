// The machine's startup entries for the SysOptEngine: where they are, which are broken, and how
// one is taken out of the way and put back. One interface, a posix and a windows
// implementation, chosen by the build.
//
// posix: XDG autostart entries (the user's folder over the system folders, by file name) and
// the user's enabled systemd services (links in the *.wants folders of the user's unit folder).
// windows: the Run keys of the user and of the machine, and the user's and all users' Startup
// folders.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kernel {
namespace probe {

struct StartupEntry {
  std::string id;        // kind + location: stable while the entry stays where it is
  std::string kind;      // "autostart", "user-service", "run-value", "startup-folder"
  std::string scope;     // "user" or "system"
  std::string location;  // the file or link, or the registry key and value name
  std::string name;
  std::string command;
  std::string program;   // as found, or as looked for when missing
  bool broken = false;
  std::string problem;
  std::string fingerprint;  // changes when the entry changes
  // What putting the entry back needs besides the above (the registry value's type...).
  std::map<std::string, std::string> detail;
};

// The places, from the service's settings (an empty setting keeps the system's place):
//   sysopt.autostart         posix: the user's autostart folder; windows: the user's Startup folder
//   sysopt.system_autostart  the system's, a list (posix: ':'-separated; windows: ';')
//   sysopt.systemd_user      posix: the user's systemd unit folder
//   sysopt.run_user          windows: the Run key under HKEY_CURRENT_USER
//   sysopt.run_machine       windows: the Run key under HKEY_LOCAL_MACHINE
//   sysopt.backup            where the fix-up keeps what it moves
struct StartupPlaces {
  std::string autostart;
  std::vector<std::string> systemAutostart;
  std::string systemdUser;
  std::string runUser;
  std::string runMachine;
  std::string backup;
};
using Settings = std::function<std::string(const std::string& key)>;
StartupPlaces StartupPlacesFrom(const Settings& setting);

// Every startup entry, with the broken ones marked. `stopped` is asked between entries: true
// ends the listing early. `place` is told each place as it starts on it, with the entries so
// far. Places that are missing or unreadable go to `notes`.
using PlaceProgress = std::function<void(const std::string& place, const std::vector<StartupEntry>& soFar)>;
std::vector<StartupEntry> ListStartupEntries(const StartupPlaces& places, const std::function<bool()>& stopped,
                                             const PlaceProgress& place,
                                             std::vector<std::string>* notes);

// Takes `entry` out of the way into `holdFolder`, an empty folder of the backup made for it:
// a file or link is moved there; a registry value is deleted (its data is in the entry);
// posix: a system autostart entry, which the user cannot move, is switched off for the user
// with a "Hidden=true" entry of the same name in the user's folder.
bool MoveStartupEntry(const StartupPlaces& places, const StartupEntry& entry, const std::string& holdFolder,
                      std::string* problem);
// Puts back an entry moved by MoveStartupEntry; refuses when something is in its place now.
bool RestoreStartupEntry(const StartupPlaces& places, const StartupEntry& entry, const std::string& holdFolder,
                         std::string* problem);

}  // namespace probe
}  // namespace kernel
