/*
 * Builds the cleaner fixture on disk and the file helpers the tests use. The constructor turns the
 * temporary folder's UTF-16 path into a filesystem path and creates the five place folders, and
 * Settings names those folders for the engine. WriteFile fills a file with repeated bytes and then
 * backdates it through SetAge. SetAge and MakeLink act on a link itself, not on what it points to.
 * Failures throw in WriteFile and SetAge and return false in MakeLink.
 */
#include "tests/cleaner/junk_tree.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "common/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace cleaner_test {

// u8string yields char8_t text in C++20, so the bytes are copied into a plain std::string.
std::string Utf8(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

JunkTree::JunkTree() {
  std::string root = vt::Utf16ToUtf8(m_dir.Path());
#ifndef _WIN32
  // Backslashes become slashes so that fs::u8path splits the path into its folders.
  for (char& c : root) c = c == '\\' ? '/' : c;
#endif
  m_root = fs::u8path(root);
  for (const fs::path& place : {Temp(), Cache(), Thumbnails(), Trash(), Outside()}) fs::create_directories(place);
}

std::map<std::string, std::string> JunkTree::Settings() const {
  return {{"cleaner.temp", Utf8(Temp())},
          {"cleaner.cache", Utf8(Cache())},
          {"cleaner.thumbnails", Utf8(Thumbnails())},
          {"cleaner.thumbnails_pattern", "*"},
          {"cleaner.trash", Utf8(Trash())},
          {"cleaner.min_age_days", "7"}};
}

void WriteFile(const fs::path& file, uint64_t size, double ageDays) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::string block(4096, 'j');
  // Writes in 4096-byte blocks, so 5000 bytes go as 4096 then 904, and a size of 0 leaves an empty
  // file.
  for (uint64_t left = size; left > 0;) {
    const uint64_t n = left < block.size() ? left : block.size();
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  // The stream is checked after close, so a failed write or a failed flush both throw.
  if (!out) throw std::runtime_error("cannot write " + Utf8(file));
  SetAge(file, ageDays);
}

void SetAge(const fs::path& file, double ageDays) {
  // Days become seconds: 30 days is 2,592,000 seconds.
  const auto ago = std::chrono::duration<double>(ageDays * 86400.0);
#ifdef _WIN32
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // FILETIME counts 100-nanosecond ticks, hence seconds times 1e7.
  ticks -= static_cast<uint64_t>(ago.count() * 1e7);
  FILETIME stamp{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  // Backup semantics lets a folder be opened, and the reparse-point flag opens a link rather than
  // its target.
  HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const bool ok = handle != INVALID_HANDLE_VALUE && SetFileTime(handle, nullptr, &stamp, &stamp);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
#else
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Fractional seconds are dropped; the nanoseconds are kept from the current time.
  const auto whole = static_cast<time_t>(ago.count());
  timespec stamp{now.tv_sec - whole, now.tv_nsec};
  const timespec times[2] = {stamp, stamp};
  // Both times are set, and AT_SYMLINK_NOFOLLOW changes a link's own times rather than its
  // target's.
  const bool ok = utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
#endif
  if (!ok) throw std::runtime_error("cannot set the times of " + Utf8(file));
}

bool MakeLink(const fs::path& link, const fs::path& target, bool folder) {
#ifdef _WIN32
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | kUnprivileged;
  // If the call with the unprivileged flag fails, it is tried again without that flag.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) &&
      !CreateSymbolicLinkW(link.c_str(), target.c_str(), flags & ~kUnprivileged)) {
    return false;
  }
  // Only a link the system shows as one (a reparse point) tests anything.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  (void)folder;
  // POSIX links do not tell folders from files, so `folder` is unused here.
  return symlink(target.c_str(), link.c_str()) == 0;
#endif
}

}  // namespace cleaner_test
