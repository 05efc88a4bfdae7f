/*
 * Implements LineFile's locked append with size-capped rotation. Append takes lock_ and chooses
 * the path on first use or after SetPath. It then opens the file at its end and rotates through
 * RenameLocked when the line would pass max_bytes_. It drops and counts lines once the file would
 * pass twice the cap. Every method named Locked expects lock_ already held by its caller.
 */
#include "suite/shared/line_file.h"

#include <cstdlib>

#include "suite/shared/environment.h"

using namespace win32;

namespace suite {
namespace {

// An unset or empty value, zero, a leading '-' or any trailing non-digit falls back to the
// default. Example: "4096" gives 4096, but "4k" gives 8 MiB.
uint64_t MaxBytesFromEnvironment() {
  const std::string text = EnvironmentValue("VELTO_LOG_MAX_BYTES");
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || value == 0 || text[0] == '-') return LineFile::kDefaultMaxBytes;
  return value;
}

}  // namespace

LineFile::LineFile(const char* env_override, const char* default_name)
    : env_override_(env_override), default_name_(default_name) {}

// The cap is read again whenever the path is chosen, so a SetPath also picks up a changed
// VELTO_LOG_MAX_BYTES.
void LineFile::ChoosePathLocked() {
  if (path_.empty()) {
    const std::string value = EnvironmentValue(env_override_.c_str());
    path_ = !value.empty() ? vt::Utf8ToUtf16(value) : vt::ExecutableDirectory() + vt::Utf8ToUtf16(default_name_);
  }
  max_bytes_ = MaxBytesFromEnvironment();
  path_set_ = true;
}

bool LineFile::OpenAtEndLocked(HANDLE* file, uint64_t* size) {
  *file = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  // The size is taken from the seek to the end at each open, so it includes what other processes
  // appended.
  if (!SetFilePointerEx(*file, zero, &end, FILE_END)) {  // other processes append too
    CloseHandle(*file);
    return false;
  }
  *size = static_cast<uint64_t>(end.QuadPart);
  return true;
}

// After a failed rename, the next kLinesBetweenRenames lines that find the file full skip the
// attempt. Each failure stores its error code for the note about dropped lines.
void LineFile::RenameLocked() {
  if (lines_until_rename_ > 0) {
    --lines_until_rename_;
    return;
  }
  const vt::WString older = path_ + TEXT(".1");
  if (MoveFileExW(path_.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
  rename_error_ = GetLastError();
  lines_until_rename_ = kLinesBetweenRenames;
}

void LineFile::Append(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!path_set_) ChoosePathLocked();
  HANDLE file;
  uint64_t size = 0;
  if (!OpenAtEndLocked(&file, &size)) return;
  // The size > 0 test lets a line longer than the cap go whole into an empty file, instead of
  // renaming an empty file again.
  if (size > 0 && size + line.size() > max_bytes_) {
    CloseHandle(file);
    RenameLocked();
    if (!OpenAtEndLocked(&file, &size)) return;
  }
  // Reached while renames fail. Example: with an 8 MiB cap, a 16 MiB limit, a file at 15.9 MiB and
  // a 0.2 MiB line gives 16.1 > 16, so the line is dropped.
  if (size > 0 && size + line.size() > 2 * max_bytes_) {
    ++dropped_;
    CloseHandle(file);
    return;
  }
  std::string text;
  // The note goes into the same write as the line, so the two land together.
  if (dropped_ > 0) {
    text = "-- " + std::to_string(dropped_) + " lines not written: the file could not be renamed (error " +
           std::to_string(rename_error_) + ") --\n";
    dropped_ = 0;
  }
  text += line;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// Clearing path_set_ makes the next Append choose the path and read the cap again. This also
// clears the rename backoff and the drop count.
void LineFile::SetPath(const vt::WString& path) {
  std::lock_guard<std::mutex> guard(lock_);
  path_ = path;
  path_set_ = false;
  lines_until_rename_ = 0;
  dropped_ = 0;
}

}  // namespace suite
