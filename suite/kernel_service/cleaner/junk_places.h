// The junk places the cleaner walks, one per category, from the service's settings or, where
// unset, the system's defaults:
//
//   cleaner.temp                 the temporary folder (only files older than the minimum age,
//                                and on posix only the user's own)
//   cleaner.cache                the user's caches
//   cleaner.thumbnails           the thumbnail cache
//   cleaner.thumbnails_pattern   the file names counted there (windows default "thumbcache_*.db")
//   cleaner.trash                the trash
//   cleaner.min_age_days         the minimum age of a temporary file, in days (default 7)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "suite/kernel_service/cleaner/file_system.h"

namespace kernel {
namespace cleaner {

// The values are those of the CleanerCategory messages.
enum class Category : int { kTemp = 1, kCache = 2, kThumbnails = 3, kTrash = 4 };
const char* CategoryName(Category category);

struct JunkPlace {
  Category category = Category::kTemp;
  NativePath configured;  // as set, or the default
  NativePath pattern;     // file names counted; empty: every file
  bool oldOwnedOnly = false;  // the temporary folder's rules: the user's own files, old enough
};

struct CleanerSettings {
  std::vector<JunkPlace> places;  // in category order
  uint32_t minAgeDays = 7;
  // The temporary folder's place alone, for the monitor's scan.
  std::vector<JunkPlace> TempOnly() const;
};

using SettingReader = std::function<std::string(const std::string& key)>;
constexpr uint32_t kDefaultMinAgeDays = 7;

// Reads the settings above; a malformed minimum age is logged and the default kept.
CleanerSettings ReadCleanerSettings(const SettingReader& setting, const DefaultPlaces& defaults);

}  // namespace cleaner
}  // namespace kernel
