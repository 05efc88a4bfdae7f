/*
 * Keeps each moved startup entry in a folder of its own under the backup place. Put stamps the
 * current UTC time, picks the first unused "<stamp>-<n>" folder, writes the entry's record there
 * as text and then moves the entry itself. List reads every folder's record back into items, and
 * Restore puts an entry back and removes its record and folder. RecordOf and ItemOf turn an item
 * into record text and back, with the entry's details stored under "detail." keys. Restore works
 * from an item that List returned.
 */
#include "suite/kernel_service/startup_backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "suite/kernel_service/formats/record_text.h"
#include "suite/kernel_service/probes/file_probe.h"

namespace kernel {
namespace {

const char kRecordFile[] = "entry.txt";
const char kDetailPrefix[] = "detail.";
// Byte limit handed to ReadSmallFile when List reads a record: 1 << 20, which is 1 MiB.
constexpr size_t kRecordLimit = 1 << 20;

// Civil date of a day count since 1970 (proleptic Gregorian), without the C library's shared
// time buffers.
void CivilDate(int64_t days, int* year, unsigned* month, unsigned* day) {
  // monthIndex below counts from March (0 is March, 10 is January), which is why January and
  // February add one to the year. Tracing day 0 gives era 4, dayOfEra 135080, yearOfEra 369,
  // dayOfYear 306 and monthIndex 10, which yields 1970-01-01.
  days += 719468;
  // Rounds toward minus infinity, so counts before the shifted origin fall in a negative era while
  // dayOfEra stays non-negative.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

// "20240131-093000" and "2024-01-31 09:30:00" for now, in UTC.
void Stamps(std::string* compact, std::string* readable) {
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int year = 0;
  unsigned month = 0, day = 0;
  // For example, 90061 seconds gives day 1, which is 1970-01-02, and secondOfDay 3661, which is
  // 01:01:01, so the compact stamp is "19700102-010101".
  CivilDate(seconds / 86400, &year, &month, &day);
  const unsigned secondOfDay = static_cast<unsigned>(seconds % 86400);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u-%02u%02u%02u", year, month, day, secondOfDay / 3600,
                secondOfDay / 60 % 60, secondOfDay % 60);
  *compact = buffer;
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u", year, month, day, secondOfDay / 3600,
                secondOfDay / 60 % 60, secondOfDay % 60);
  *readable = buffer;
}

formats::Record RecordOf(const BackupItem& item) {
  const probe::StartupEntry& entry = item.entry;
  formats::Record record = {{"id", item.id},           {"moved_at", item.movedAt},   {"entry_id", entry.id},
                            {"kind", entry.kind},      {"scope", entry.scope},       {"location", entry.location},
                            {"name", entry.name},      {"command", entry.command},   {"program", entry.program},
                            {"problem", entry.problem}};
  // Details take the "detail." prefix, which no fixed key starts with, so a detail can never
  // overwrite a fixed field. ItemOf strips the prefix again.
  for (const auto& detail : entry.detail) record[kDetailPrefix + detail.first] = detail.second;
  return record;
}

BackupItem ItemOf(const formats::Record& record, const std::string& folder) {
  auto field = [&](const char* key) {
    auto found = record.find(key);
    return found != record.end() ? found->second : std::string();
  };
  BackupItem item;
  // The id comes from the folder's name, not from the record's "id" field, so a renamed folder
  // lists under its new name.
  item.id = probe::BaseName(folder);
  item.folder = folder;
  item.movedAt = field("moved_at");
  item.entry.id = field("entry_id");
  item.entry.kind = field("kind");
  item.entry.scope = field("scope");
  item.entry.location = field("location");
  item.entry.name = field("name");
  item.entry.command = field("command");
  item.entry.program = field("program");
  item.entry.problem = field("problem");
  // Entries that are read back are always marked broken, since the record holds no field for it.
  item.entry.broken = true;
  const std::string prefix = kDetailPrefix;
  for (const auto& pair : record) {
    if (pair.first.compare(0, prefix.size(), prefix) == 0) item.entry.detail[pair.first.substr(prefix.size())] = pair.second;
  }
  return item;
}

}  // namespace

bool StartupBackup::Put(const probe::StartupEntry& entry, BackupItem* item, std::string* problem) {
  if (!probe::MakeFolders(m_places.backup, problem)) return false;
  std::string compact, readable;
  Stamps(&compact, &readable);
  // A folder of its own: the first free "<time>-<n>".
  std::string folder;
  // Two Puts in the same second get "-1" and "-2". Once all of the names up to "-1000" are taken,
  // Put gives up.
  for (int n = 1;; ++n) {
    item->id = compact + "-" + std::to_string(n);
    folder = probe::JoinPath(m_places.backup, item->id);
    if (probe::KindOf(folder) == probe::PathKind::kMissing) break;
    if (n == 1000) {
      *problem = "no free backup folder in " + m_places.backup;
      return false;
    }
  }
  // The item is filled before its folder exists, so after a later failure it still holds these
  // values even though nothing stays on disk.
  item->folder = folder;
  item->movedAt = readable;
  item->entry = entry;
  if (!probe::MakeFolders(folder, problem)) return false;
  // The record first: an entry is never out of its place without a note of where it belongs.
  const std::string recordPath = probe::JoinPath(folder, kRecordFile);
  // If the record can't be written, only the just-made folder is removed. Its removal error is
  // ignored so that `problem` keeps the write error.
  if (!probe::WriteNewFile(recordPath, formats::WriteRecordText(RecordOf(*item), "Tidewell startup backup: "
                                                                                "an entry moved by the fix-up"),
                           problem)) {
    std::string ignored;
    probe::RemoveEmptyFolder(folder, &ignored);
    return false;
  }
  // A failed move is undone in reverse order, first the record and then the folder, and `problem`
  // keeps the move's error.
  if (!probe::MoveStartupEntry(m_places, entry, folder, problem)) {
    std::string ignored;
    probe::RemoveFile(recordPath, &ignored);
    probe::RemoveEmptyFolder(folder, &ignored);
    return false;
  }
  return true;
}

std::vector<BackupItem> StartupBackup::List(std::vector<std::string>* notes) const {
  std::vector<BackupItem> items;
  if (probe::KindOf(m_places.backup) == probe::PathKind::kMissing) return items;  // nothing moved yet
  std::vector<probe::FolderItem> folders;
  std::string problem;
  if (!probe::ListFolder(m_places.backup, &folders, &problem)) {
    notes->push_back(problem);
    return items;
  }
  for (const probe::FolderItem& entry : folders) {
    // Loose files in the backup place are skipped. Each folder must hold a readable record.
    if (entry.kind != probe::PathKind::kFolder) continue;
    const std::string folder = probe::JoinPath(m_places.backup, entry.name);
    std::string text;
    formats::Record record;
    if (!probe::ReadSmallFile(probe::JoinPath(folder, kRecordFile), kRecordLimit, &text, &problem) ||
        !formats::ReadRecordText(text, &record, &problem)) {
      // A bad folder is noted with its path and skipped, so one damaged record doesn't hide the
      // others.
      notes->push_back(folder + ": " + problem);
      continue;
    }
    items.push_back(ItemOf(record, folder));
  }
  // Ids begin with the fixed-width UTC stamp, so string order follows the second in which each
  // entry was moved.
  std::sort(items.begin(), items.end(), [](const BackupItem& a, const BackupItem& b) { return a.id < b.id; });
  return items;
}

bool StartupBackup::Restore(const BackupItem& item, std::string* problem) {
  // If putting the entry back fails, nothing is removed, so the item still shows up in List.
  if (!probe::RestoreStartupEntry(m_places, item.entry, item.folder, problem)) return false;
  std::string ignored;
  // An error removing the record is ignored here. The folder removal below reports anything that
  // was left behind.
  probe::RemoveFile(probe::JoinPath(item.folder, kRecordFile), &ignored);
  if (!probe::RemoveEmptyFolder(item.folder, &ignored)) {
    // Put back, but something else was left in its folder: the record is gone, the rest stays.
    *problem = "restored; " + ignored;
  }
  // Returns true even when the folder stays behind. Callers can tell that case by `problem`, which
  // is written only then.
  return true;
}

}  // namespace kernel
