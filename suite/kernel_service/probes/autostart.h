// Starting the UI at log-in, and the program a process runs: what the VTKERNEL module asks of
// the operating system. One interface, a posix and a windows file, chosen by the build.
//
//   posix    an XDG autostart entry, "velto.desktop", in the folder `place` names (default:
//            $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart)
//   windows  the value "Velto" under HKEY_CURRENT_USER\<place> (default:
//            Software\Microsoft\Windows\CurrentVersion\Run)
//
// Both belong to the user the service runs as.
#pragma once

#include <cstdint>
#include <string>

#include "common/text.h"

namespace kernel {
namespace probe {

// The full path of the program that process `processId` runs; empty when it cannot be told.
vt::WString ProgramOfProcess(uint32_t processId);

// Switches the start of `program` at log-in on (writes the entry, replacing an earlier one)
// or off (removes it; no entry is no failure). `place` is the "vtkernel.autostart" setting,
// empty for the default. False, with `reason` set, when it could not be done.
bool SetAutoStart(const std::string& place, const vt::WString& program, bool on, std::string* reason);

}  // namespace probe
}  // namespace kernel
