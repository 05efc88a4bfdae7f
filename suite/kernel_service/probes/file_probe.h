// What the engines ask of the file system, with UTF-8 paths on both targets. One interface, a
// posix and a windows implementation (probes/posix, probes/windows), chosen by the build.
//
// Nothing here follows a link unless it says so, and nothing opens anything but a regular file:
// a named pipe or a device among the entries a scan reads must never block it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kernel {
namespace probe {

enum class PathKind {
  kMissing,
  kFile,
  kFolder,
  kLink,   // a symbolic link (posix) or any reparse point (windows), itself
  kOther,  // a pipe, a device, a socket
};

struct FolderItem {
  std::string name;
  PathKind kind = PathKind::kMissing;
};

// What a path leads to once links are followed.
enum class TargetState {
  kPresent,
  kMissing,
  kLinkLoop,     // the links lead in a circle (or too deep)
  kUnreachable,  // it cannot be told: no permission, an I/O error
};

// The separator of path components: '/' on posix, '\' on windows.
char PathSeparator();
std::string JoinPath(const std::string& folder, const std::string& name);
// The last component, and everything before it (without a trailing separator).
std::string BaseName(const std::string& path);
std::string FolderOf(const std::string& path);

PathKind KindOf(const std::string& path);
TargetState FollowTarget(const std::string& path);
// The items of a folder, "." and ".." left out, in no particular order.
bool ListFolder(const std::string& path, std::vector<FolderItem>* items, std::string* problem);
// A regular file's content, at most `limit` bytes (a longer file is a problem). A link is
// refused unless `followLink`.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* content, std::string* problem,
                   bool followLink = false);
// Creates a file that must not exist yet.
bool WriteNewFile(const std::string& path, const std::string& content, std::string* problem);
bool MakeFolders(const std::string& path, std::string* problem);
// Moves a file, a link (as a link) or a folder; never replaces anything at `to`. Across
// devices a file or link is copied and the original removed.
bool MovePath(const std::string& from, const std::string& to, std::string* problem);
bool RemoveFile(const std::string& path, std::string* problem);
bool RemoveEmptyFolder(const std::string& path, std::string* problem);
// A fingerprint of what a path is now (kind, size, change time, link text): two equal
// fingerprints taken apart mean the entry was not changed in between.
std::string Fingerprint(const std::string& path);

// The full path of a program the way the system's shell finds it: a path is taken as it is; a
// bare name is looked for along PATH (windows: the search path, ".exe" added). Empty when
// it is not found.
std::string FindProgram(const std::string& program);

// The current user's home folder (windows: the profile folder).
std::string HomeFolder();

// The non-empty items of a list of places, "a:b" (posix) or "a;b" (windows).
std::vector<std::string> SplitPlaceList(const std::string& list, char separator);

// Moves the item at `location` into `holdFolder` under its own name, and back from there to
// `location` (refused when something is at `location` now; its folder is made if missing).
bool MoveIntoFolder(const std::string& location, const std::string& holdFolder, std::string* problem);
bool MoveBackFromFolder(const std::string& holdFolder, const std::string& location, std::string* problem);

}  // namespace probe
}  // namespace kernel
