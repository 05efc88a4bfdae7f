// The LeakRepair engine's files. No operating-system update service exists for the service to
// ask, so the engine is a simulation over two files:
//
//   the catalogue  the updates there are to install: an XML file shipped beside the service
//                  ("LeakRepairCatalogue.xml"), read on every scan and fix-up;
//   the state      what the simulated fix-up installed and the settings the UI gave: an XML
//                  file of the service, rewritten whole (a new file renamed over the old one)
//                  on every change.
//
// Catalogue:
//   <updates>
//     <update id="4012212" name="KB4012212" bulletin="MS17-010" title="..." severity="serious"
//             size="34467112" published="2017-03-14" installed="false">description</update>
//   </updates>
// id (1 to 4294967295, unique) is required; severity is serious, important or optional
// (default serious); size is in bytes; installed (true or false, default false) tells whether
// the update came with the system. An entry that breaks these rules is skipped with a log line.
//
// State:
//   <leakrepair-state>
//     <installed id="4012212" date="2024-05-01"/>
//     <windows-update start="1"/>
//     <predownload enable="1" number="5"/>
//   </leakrepair-state>
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "protocol/LeakRepair.pb.h"

namespace kernel {
namespace leak {

struct UpdateEntry {
  uint32_t id = 0;
  std::string name;
  std::string bulletin;
  std::string title;
  LeakRepair::HOTFIXLEVEL level = LeakRepair::HOTFIXLEVEL_SERIOUS;
  uint32_t size = 0;
  std::string published;
  bool installed = false;  // came with the system
  std::string description;
};

// The catalogue's entries in file order; false, with `reason`, when the file cannot be read or
// is no catalogue.
bool ReadCatalogue(const vt::WString& path, std::vector<UpdateEntry>* entries, std::string* reason);

struct EngineState {
  std::map<uint32_t, std::string> installed;  // id -> date the fix-up installed it
  bool hasWindowsUpdate = false;
  uint32_t windowsUpdateStart = 0;
  bool hasPreDownload = false;
  uint32_t preDownload = 0;
  uint32_t preDownloadNumber = 0;
};

enum class StateRead { kRead, kMissing, kCorrupt };
// A missing file is an empty state (kMissing); one that does not read as a state is kCorrupt,
// with `reason`, and `state` is left empty.
StateRead ReadState(const vt::WString& path, EngineState* state, std::string* reason);
// Writes the whole state; false, with `reason`, when it could not (the old file stays).
bool WriteState(const vt::WString& path, const EngineState& state, std::string* reason);
// Moves a corrupt state file aside to `path`.corrupt, so that writing a new one loses nothing.
bool SetCorruptStateAside(const vt::WString& path, std::string* reason);

// Today's local date, YYYY-MM-DD.
std::string Today();

}  // namespace leak
}  // namespace kernel
