// The startup fix-up's backup: each entry it takes out of the way gets a folder of its own in
// the backup folder, named by the time it was moved ("20240131-093000-1"), holding the moved
// file or link (if any) and "entry.txt", a record of where it came from. Restoring puts it back
// and removes the folder. By hand: move the file named in the record back to its "location";
// for a registry value, recreate the value named in "location" with the record's "command" as
// its text ("detail.type" 2: an expandable text); for a posix system entry, delete the
// "Hidden=true" file of the same name in the user's autostart folder.
#pragma once

#include <string>
#include <vector>

#include "suite/kernel_service/probes/startup_probe.h"

namespace kernel {

struct BackupItem {
  std::string id;
  std::string folder;
  std::string movedAt;  // UTC, "2024-01-31 09:30:00"
  probe::StartupEntry entry;
};

class StartupBackup {
 public:
  explicit StartupBackup(probe::StartupPlaces places) : m_places(std::move(places)) {}
  // Records `entry`, then takes it out of its place; on failure nothing is kept.
  bool Put(const probe::StartupEntry& entry, BackupItem* item, std::string* problem);
  // What the backup holds, oldest first; unreadable records go to `notes`.
  std::vector<BackupItem> List(std::vector<std::string>* notes) const;
  // Puts the entry back and removes its folder.
  bool Restore(const BackupItem& item, std::string* problem);

 private:
  probe::StartupPlaces m_places;
};

}  // namespace kernel
