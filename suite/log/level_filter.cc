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
  const bool first = mask_.load(std::memory_order_acquire) < 0;
  if (first || now) {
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

  if (config_path_.empty()) config_path_ = vt::ConfigFilePath();
  Stamp stamp;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(config_path_.c_str(), GetFileExInfoStandard, &data)) {
    stamp.exists = true;
    stamp.written = data.ftLastWriteTime;
    stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  const bool changed = first || reread || !(stamp == stamp_);
  stamp_ = stamp;
  const int mask = ReadMaskLocked(changed);
  mask_.store(mask, std::memory_order_release);
  return mask;
}

int LevelFilter::ReadMaskLocked(bool file_changed) {
  if (file_changed) {
    const WCHAR* path = config_path_.c_str();
    const int create = static_cast<int>(GetPrivateProfileIntW(TEXT("setting"), TEXT("CreateLog"), kDefaultCreateLog, path));
    const int levels = static_cast<int>(GetPrivateProfileIntW(TEXT("setting"), TEXT("LogLevel"), kDefaultLogLevel, path));
    file_mask_ = create != 0 ? (levels & kMaskBits) : 0;
  }
  int mask;
  return LevelFromEnvironment(&mask) ? mask : file_mask_;
}

}  // namespace suite
