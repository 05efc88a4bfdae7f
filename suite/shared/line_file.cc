#include "suite/shared/line_file.h"

#include <cstdlib>

using namespace win32;

namespace suite {

LineFile::LineFile(const char* env_override, const char* default_name)
    : env_override_(env_override), default_name_(default_name) {}

LineFile::~LineFile() {
  if (file_ != nullptr && file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

void LineFile::OpenLocked() {
  tried_ = true;
  if (path_.empty()) {
    const char* value = std::getenv(env_override_.c_str());
    if (value != nullptr && *value != 0) {
      path_ = vt::Utf8ToUtf16(value);
    } else {
      path_ = vt::ExecutableDirectory() + vt::Utf8ToUtf16(default_name_);
    }
  }
  file_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void LineFile::Append(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!tried_) OpenLocked();
  if (file_ == nullptr || file_ == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  SetFilePointerEx(file_, zero, nullptr, FILE_END);  // other processes may append too
  DWORD written = 0;
  WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void LineFile::SetPath(const vt::WString& path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_ != nullptr && file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = nullptr;
  tried_ = false;
  path_ = path;
}

}  // namespace suite
