// What the cleaner asks of the file system: one interface, a posix and a windows file
// (cleaner/posix, cleaner/windows), chosen by the build.
//
// Paths are the system's own strings (UTF-8 bytes on posix, UTF-16 on windows), so that a name
// the scan found is the very name the fix-up deletes, whatever its bytes. Nothing here follows a
// link: a walk neither enters nor counts links (posix symbolic links, windows reparse points),
// and a removal reaches the file's folder from the place's root without passing through one.
#pragma once

#include <cstdint>
#include <string>

namespace kernel {
namespace cleaner {

#ifdef _WIN32
using PathChar = wchar_t;
constexpr PathChar kSeparator = L'\\';
#else
using PathChar = char;
constexpr PathChar kSeparator = '/';
#endif
using NativePath = std::basic_string<PathChar>;

std::string ToUtf8(const NativePath& path);
NativePath FromUtf8(const std::string& text);
// A path as people read it (on windows without the "\\?\" long-path prefix), UTF-8.
std::string DisplayPath(const NativePath& path);
// Whether two resolved paths name the same folder (without case on windows).
bool SamePath(const NativePath& a, const NativePath& b);

// A regular file as a walk sees it.
struct FileFacts {
  uint64_t size = 0;
  int64_t modified = 0;  // the system's own time stamp (ns since 1970 on posix, FILETIME ticks on windows)
  int64_t accessed = 0;
  uint64_t identity = 0;  // inode on posix; 0 where the walk cannot tell it (windows)
  bool ownedByUser = true;  // belongs to this process's user (always true on windows)
};

// The time stamp of now and of one day, in FileFacts units.
int64_t NowStamp();
int64_t DayStamp();

// The place folder a setting or default names, resolved (absolute, links in it resolved) and
// checked to be a folder. False with `why` when it does not exist or is not a folder.
bool ResolvePlace(const NativePath& configured, NativePath* resolved, std::string* why);

// Whether `name` (a file name without folder) fits `pattern` ('*' and '?' wildcards, case as the
// system compares names).
bool NameMatches(const NativePath& name, const NativePath& pattern);

// What a walk tells its caller. Paths handed over are relative to the walked root, with the
// system's separator.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Looked at before each entry: true ends the walk at once.
  virtual bool Stopped() = 0;
  // Before entering the folder at `full` (absolute): false leaves it out (another place's root).
  virtual bool Enter(const NativePath& full) = 0;
  virtual void OnFile(const NativePath& relative, const NativePath& name, const FileFacts& facts) = 0;
  // An entry that vanished or could not be read while walking.
  virtual void OnUnreadable(const NativePath& relative, const std::string& why) = 0;
  // How far the walk is through the root's own entries (`done` of `total`).
  virtual void OnRootProgress(size_t done, size_t total) = 0;
};

// Walks the resolved place `root`. False with `why` when the root itself cannot be listed.
bool Walk(const NativePath& root, WalkVisitor& visitor, std::string* why);

enum class RemoveStatus { kRemoved, kGone, kChanged, kLink, kOutside, kDenied, kError };

// Deletes the file `relative` below the resolved place `root` when it is still the regular file
// `expected` describes (same size and modification time, and identity where known). Its folder
// is reached from `root` without passing through a link and must resolve inside `root`.
RemoveStatus RemoveIfUnchanged(const NativePath& root, const NativePath& relative, const FileFacts& expected,
                               std::string* detail);

// The default places of this system; empty when it has none.
struct DefaultPlaces {
  NativePath temp;
  NativePath cache;
  NativePath thumbnails;
  NativePath thumbnailPattern;  // file names counted in the thumbnail place; empty: all
  NativePath trash;
};
DefaultPlaces SystemDefaultPlaces();

}  // namespace cleaner
}  // namespace kernel
