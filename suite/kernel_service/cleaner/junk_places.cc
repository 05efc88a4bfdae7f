/*
 * Builds the cleaner's settings: each category's folder comes from its setting key, or from the
 * system default when there is no reader or the key is empty. The minimum age is parsed strictly
 * and kept at the default when malformed. The places come out in the fixed order temp, cache,
 * thumbnails, trash. Only the temporary place gets the rule that files must be the user's own and
 * old enough.
 */
#include "suite/kernel_service/cleaner/junk_places.h"

#include <cerrno>
#include <cstdlib>

#include "common/text.h"
#include "suite/log/log.h"

namespace kernel {
namespace cleaner {

// Any value outside the four enumerators falls out of the switch and gets "?".
const char* CategoryName(Category category) {
  switch (category) {
    case Category::kTemp:
      return "temporary files";
    case Category::kCache:
      return "caches";
    case Category::kThumbnails:
      return "thumbnails";
    case Category::kTrash:
      return "trash";
  }
  return "?";
}

// Copies the temporary places and keeps their order; ReadCleanerSettings builds exactly one.
std::vector<JunkPlace> CleanerSettings::TempOnly() const {
  std::vector<JunkPlace> temp;
  for (const JunkPlace& place : places) {
    if (place.category == Category::kTemp) temp.push_back(place);
  }
  return temp;
}

namespace {

// An empty value counts as unset, so a setting cannot name the empty path and the default stands
// instead.
NativePath Chosen(const SettingReader& setting, const std::string& key, const NativePath& fallback) {
  const std::string value = setting ? setting(key) : std::string();
  return value.empty() ? fallback : FromUtf8(value);
}

}  // namespace

CleanerSettings ReadCleanerSettings(const SettingReader& setting, const DefaultPlaces& defaults) {
  CleanerSettings settings;
  const std::string age = setting ? setting("cleaner.min_age_days") : std::string();
  if (!age.empty()) {
    char* end = nullptr;
    // errno is cleared first because strtoul reports overflow only by setting it.
    errno = 0;
    const unsigned long days = std::strtoul(age.c_str(), &end, 10);
    // strtoul accepts trailing text and wraps a negative number, so each is rejected. "14" sets 14
    // days. "14x" stops at 'x', so *end is not '\0' and the default is kept. "-3" fails the '-'
    // check, and "40000" exceeds the cap of 36500.
    if (errno != 0 || end == age.c_str() || *end != '\0' || age[0] == '-' || days > 36500) {
      WriteLog("cleaner::ReadCleanerSettings", __LINE__, 4,
               TEXT("[TidewellSvc] CleanerEngine: cleaner.min_age_days \"%s\" is not a number of days: %u kept"),
               vt::Utf8ToUtf16(age).c_str(), kDefaultMinAgeDays);
    } else {
      settings.minAgeDays = static_cast<uint32_t>(days);
    }
  }
  JunkPlace temp;
  temp.category = Category::kTemp;
  temp.configured = Chosen(setting, "cleaner.temp", defaults.temp);
  temp.oldOwnedOnly = true;
  JunkPlace cache;
  cache.category = Category::kCache;
  cache.configured = Chosen(setting, "cleaner.cache", defaults.cache);
  JunkPlace thumbnails;
  thumbnails.category = Category::kThumbnails;
  thumbnails.configured = Chosen(setting, "cleaner.thumbnails", defaults.thumbnails);
  thumbnails.pattern = Chosen(setting, "cleaner.thumbnails_pattern", defaults.thumbnailPattern);
  JunkPlace trash;
  trash.category = Category::kTrash;
  trash.configured = Chosen(setting, "cleaner.trash", defaults.trash);
  // TempOnly and Scan rely on this order; Scan counts a folder shared by two places under the
  // first one.
  settings.places = {temp, cache, thumbnails, trash};
  return settings;
}

}  // namespace cleaner
}  // namespace kernel
