#include "suite/shared/line_file.h"

#include <cstdlib>

#include "suite/shared/environment.h"

using namespace win32;

namespace suite {
namespace {

bool IsOpen(HANDLE file) { return file != nullptr && file != INVALID_HANDLE_VALUE; }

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

LineFile::~LineFile() { CloseLocked(); }

void LineFile::CloseLocked() {
  if (IsOpen(file_)) CloseHandle(file_);
  file_ = nullptr;
}

void LineFile::OpenLocked() {
  tried_ = true;
  if (path_.empty()) {
    const std::string value = EnvironmentValue(env_override_.c_str());
    path_ = !value.empty() ? vt::Utf8ToUtf16(value) : vt::ExecutableDirectory() + vt::Utf8ToUtf16(default_name_);
  }
  max_bytes_ = MaxBytesFromEnvironment();
  file_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int64_t LineFile::EndLocked() {
  if (!IsOpen(file_)) return -1;
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  // Other processes may have appended since our last line.
  if (!SetFilePointerEx(file_, zero, &end, FILE_END)) return -1;
  return end.QuadPart;
}

bool LineFile::ReopenLocked() {
  // A file that could not be opened (its folder missing, say) is tried again now and then.
  if (tried_ && !IsOpen(file_) && lines_until_retry_ > 0) {
    --lines_until_retry_;
    return false;
  }
  CloseLocked();
  OpenLocked();
  lines_until_retry_ = IsOpen(file_) ? 0 : kLinesBetweenRetries;
  return IsOpen(file_);
}

int64_t LineFile::MakeRoomLocked(int64_t size, uint64_t incoming) {
  if (lines_until_retry_ > 0) {
    --lines_until_retry_;
    return size;
  }
  // Another process may have moved the file to ".1" already: this handle went with it. The
  // name then holds a new file, with room.
  if (!ReopenLocked()) return -1;
  size = EndLocked();
  if (size <= 0 || static_cast<uint64_t>(size) + incoming <= max_bytes_) return size;
  const vt::WString older = path_ + TEXT(".1");
  if (!MoveFileExW(path_.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    rename_error_ = GetLastError();
    lines_until_retry_ = kLinesBetweenRetries;
    return size;
  }
  // This handle now holds ".1".
  return ReopenLocked() ? EndLocked() : -1;
}

void LineFile::Append(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!IsOpen(file_) && !ReopenLocked()) return;
  int64_t size = EndLocked();
  if (size < 0) return;
  if (size > 0 && static_cast<uint64_t>(size) + line.size() > max_bytes_) {
    size = MakeRoomLocked(size, line.size());
    if (size < 0) return;
  }
  if (size > 0 && static_cast<uint64_t>(size) + line.size() > 2 * max_bytes_) {
    ++dropped_;
    return;
  }
  std::string text;
  if (dropped_ > 0) {
    text = "-- " + std::to_string(dropped_) + " lines not written: the file could not be renamed (error " +
           std::to_string(rename_error_) + ") --\n";
    dropped_ = 0;
  }
  text += line;
  DWORD written = 0;
  WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void LineFile::SetPath(const vt::WString& path) {
  std::lock_guard<std::mutex> guard(lock_);
  CloseLocked();
  tried_ = false;
  path_ = path;
  lines_until_retry_ = 0;
  dropped_ = 0;
}

}  // namespace suite
