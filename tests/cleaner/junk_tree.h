// A fixture of junk places below one temporary folder (temp, cache with thumbnails inside it,
// trash, and a folder outside every place), and the file helpers the cleaner tests build trees
// with: sizes, ages (modification and access times), links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace cleaner_test {

namespace fs = std::filesystem;

class JunkTree {
 public:
  JunkTree();
  const fs::path& Root() const { return m_root; }
  fs::path Temp() const { return m_root / "temp"; }
  fs::path Cache() const { return m_root / "cache"; }
  fs::path Thumbnails() const { return Cache() / "thumbnails"; }
  fs::path Trash() const { return m_root / "trash"; }
  fs::path Outside() const { return m_root / "outside"; }
  // The engine's settings naming these places (UTF-8), temporary files from 7 days old, every
  // name counted in the thumbnail place.
  std::map<std::string, std::string> Settings() const;

 private:
  testing_support::TempDir m_dir;
  fs::path m_root;
};

// Writes `size` bytes to `file` (its folders made), `ageDays` old.
void WriteFile(const fs::path& file, uint64_t size, double ageDays = 0);
// Sets the file's modification and access times to `ageDays` ago.
void SetAge(const fs::path& file, double ageDays);
// A symbolic link to a file or folder; false where links cannot be made (windows without the
// privilege, or a system that makes none): the caller skips its case.
bool MakeLink(const fs::path& link, const fs::path& target, bool folder);
std::string Utf8(const fs::path& path);

}  // namespace cleaner_test
