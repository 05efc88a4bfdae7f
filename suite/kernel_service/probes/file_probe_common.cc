// The parts of file_probe.h that are the same on both targets, built on the rest of it.
#include "suite/kernel_service/probes/file_probe.h"

namespace kernel {
namespace probe {

// Splits at every separator and keeps only the non-empty pieces, so "a::b:" gives {"a", "b"} and
// "" gives nothing. The last piece is taken when find returns npos, and that also ends the loop.
std::vector<std::string> SplitPlaceList(const std::string& list, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t at = list.find(separator, start);
    const std::string item = list.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!item.empty()) items.push_back(item);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return items;
}

// The held item takes the last component of `location`. Two locations that end in the same name
// would therefore meet in one place in `holdFolder`, and MovePath refuses the second.
bool MoveIntoFolder(const std::string& location, const std::string& holdFolder, std::string* problem) {
  return MovePath(location, JoinPath(holdFolder, BaseName(location)), problem);
}

bool MoveBackFromFolder(const std::string& holdFolder, const std::string& location, std::string* problem) {
  if (KindOf(location) != PathKind::kMissing) {
    *problem = "something is at " + location + " now";
    return false;
  }
  // The folder of `location` may have gone while the item was held, so it is made again first. The
  // check above runs first, so nothing present at `location` is ever replaced.
  if (!MakeFolders(FolderOf(location), problem)) return false;
  return MovePath(JoinPath(holdFolder, BaseName(location)), location, problem);
}

}  // namespace probe
}  // namespace kernel
