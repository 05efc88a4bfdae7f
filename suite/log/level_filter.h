// Which levels of WriteLog go to the log file.
//
// From section "setting" of the suite's config.ini: nothing when "CreateLog" is 0, else the
// levels whose bits are set in "LogLevel" (defaults 1 and 12: levels 4 and 8). The environment
// variable VELTO_LOG_LEVEL, a number, replaces both when it is set (config.ini is then not
// read at all): developers and the test suite get every level whatever the shared settings
// file says.
//
// The settings are read on the first line and looked at again at most once a second: the
// file's last-write time and size decide whether it is read again. A line of a level that is
// not written costs a tick count and two atomic loads, no file system call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/text.h"

namespace suite {

class LevelFilter {
 public:
  static constexpr win32::DWORD kLookIntervalMs = 1000;

  // True when lines of `level` go to the file.
  bool Writes(int level) {
    int mask = mask_.load(std::memory_order_acquire);
    const win32::DWORD now = win32::GetTickCount();
    if (mask < 0 || static_cast<int32_t>(now - next_look_.load(std::memory_order_relaxed)) >= 0) {
      mask = Look(false, false);
    }
    return (level & mask) != 0;
  }

  // Looks at the settings now, not within the second. With `reread` the file is read even
  // when its time and size look unchanged (rewritten within one tick of the file system's
  // clock, with the same length).
  void LookNow(bool reread) { Look(true, reread); }

 private:
  struct Stamp {
    bool exists = false;
    win32::FILETIME written{};
    uint64_t size = 0;
    bool operator==(const Stamp& o) const;
  };

  int Look(bool now, bool reread);
  int ReadMaskLocked(bool reread);

  std::atomic<int> mask_{-1};  // levels written; -1 until the settings have been read
  std::atomic<win32::DWORD> next_look_{0};
  std::mutex looking_;
  // Under looking_:
  vt::WString config_path_;
  Stamp stamp_;
  bool stamp_valid_ = false;  // file_mask_ was read at stamp_
  int file_mask_ = 0;         // from config.ini
};

}  // namespace suite
