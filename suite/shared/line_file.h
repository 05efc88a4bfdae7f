// An append-only text file shared by the suite stand-ins: each line is written whole, under a
// lock, so that lines from many threads never interleave.
//
// The file has a size cap (8 MiB; the environment variable VELTO_LOG_MAX_BYTES, a positive
// number of bytes, replaces it when the file is opened). A line that would take the file past
// the cap first moves it to "<name>.1", replacing an older one, and starts a new file, so the
// two hold at most about twice the cap; a line longer than the cap still goes whole into a
// file of its own.
//
// Several processes may append to one file, each with its own handle (shared for reading,
// writing and deleting, so that any of them may rename it). A handle follows the file when
// another process renames it: a writer that finds its file full looks at the name again before
// renaming, and takes the new file another process has begun instead. If the file cannot be
// renamed (on Windows while someone holds it without sharing delete, or holds the old ".1"),
// writing goes on past the cap up to twice the cap, then lines are counted, not written, and
// the first line written after the rename has worked says how many were lost.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/text.h"

namespace suite {

class LineFile {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 8u * 1024 * 1024;

  // `env_override` names an environment variable holding the path; otherwise the file is
  // `default_name` in the folder of the host executable.
  LineFile(const char* env_override, const char* default_name);
  ~LineFile();
  void Append(const std::string& utf8_line);  // never fails the caller
  void SetPath(const vt::WString& path);      // empty: back to the default place

 private:
  // After a failed open or rename, how many lines come before the next try: no clock, and no
  // file system call for every line while the failure lasts.
  static constexpr int kLinesBetweenRetries = 16;

  void OpenLocked();
  void CloseLocked();
  // Opens the file by its name again; after a failed open only every so many lines.
  bool ReopenLocked();
  // The size of the file after a seek to its end, or -1 when there is no file to write to.
  int64_t EndLocked();
  // Makes room for `incoming` bytes past the cap; the size of the file to write to afterwards.
  int64_t MakeRoomLocked(int64_t size, uint64_t incoming);

  std::mutex lock_;
  std::string env_override_, default_name_;
  vt::WString path_;
  win32::HANDLE file_ = nullptr;
  bool tried_ = false;
  uint64_t max_bytes_ = kDefaultMaxBytes;
  int lines_until_retry_ = 0;  // after a failed open or rename
  win32::DWORD rename_error_ = 0;
  uint64_t dropped_ = 0;        // lines not written while the file stayed full
};

}  // namespace suite
