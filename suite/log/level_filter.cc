#include "suite/log/level_filter.h"

#include <cstdlib>

#include "common/settings_place.h"
#include "suite/shared/environment.h"

using namespace win32;

namespace suite {
namespace {

constexpr int kDefaultCreateLog = 1;
constexpr int kDefaultLogLevel = 12;  // levels 4 and 8
// Bit 31 stays clear: a negative mask means "not read yet".
constexpr int kMaskBits = 0x7FFFFFFF;

// VELTO_LOG_LEVEL as a number (decimal, or hexadecimal after "0x"); false when unset or not a number.
bool LevelFromEnvironment(int* mask) {
  const std::string text = EnvironmentValue("VELTO_LOG_LEVEL");
  if (text.empty()) return false;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 0);
  if (*end != 0) return false;
  *mask = static_cast<int>(value) & kMaskBits;
  return true;
}

}  // namespace

bool LevelFilter::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && size == o.size && written.dwLowDateTime == o.written.dwLowDateTime &&
         written.dwHighDateTime == o.written.dwHighDateTime;
}

int LevelFilter::Look(bool now, bool reread) {
  std::unique_lock<std::mutex> lock(looking_, std::defer_lock);
  if (mask_.load(std::memory_order_acquire) < 0 || now) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return mask_.load(std::memory_order_acquire);  // another thread is looking; its answer comes soon
  }
  const DWORD tick = GetTickCount();
  if (!now && mask_.load(std::memory_order_relaxed) >= 0 &&
      static_cast<int32_t>(tick - next_look_.load(std::memory_order_relaxed)) < 0) {
    return mask_.load(std::memory_order_relaxed);  // looked at while we waited for the lock
  }
  next_look_.store(tick + kLookIntervalMs, std::memory_order_relaxed);
  const int mask = ReadMaskLocked(reread);
  mask_.store(mask, std::memory_order_release);
  return mask;
}

int LevelFilter::ReadMaskLocked(bool reread) {
  int mask;
  // With the variable the file is not even looked at: programs that all have it (the test
  // suite) leave alone a settings file that others are rewriting.
  if (LevelFromEnvironment(&mask)) return mask;
  if (config_path_.empty()) config_path_ = vt::ConfigFilePath();
  Stamp stamp;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(config_path_.c_str(), GetFileExInfoStandard, &data)) {
    stamp.exists = true;
    stamp.written = data.ftLastWriteTime;
    stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  if (stamp_valid_ && !reread && stamp == stamp_) return file_mask_;
  const WCHAR* path = config_path_.c_str();
  const int create = static_cast<int>(GetPrivateProfileIntW(TEXT("setting"), TEXT("CreateLog"), kDefaultCreateLog, path));
  const int levels = static_cast<int>(GetPrivateProfileIntW(TEXT("setting"), TEXT("LogLevel"), kDefaultLogLevel, path));
  file_mask_ = create != 0 ? (levels & kMaskBits) : 0;
  stamp_ = stamp;
  stamp_valid_ = true;
  return file_mask_;
}

}  // namespace suite
