// An append-only text file shared by the suite stand-ins: each line is written whole, under a
// lock, so that lines from many threads never interleave.
//
// The file is opened for each line and closed after it, shared for reading, writing and
// deleting: several processes append to one file, and none holds it while idle, so any of them
// can rename it (Windows refuses to rename a file, or to replace one, that another handle holds
// open; an idle process holding the older file would block every later rotation).
//
// The file has a size cap (8 MiB; the environment variable VELTO_LOG_MAX_BYTES, a positive
// number of bytes, replaces it when the path is chosen). A line that would take the file past
// the cap first moves it to "<name>.1", replacing an older one, and starts a new file, so the
// two hold about twice the cap; a line longer than the cap still goes whole into a file of its
// own. If the file cannot be renamed (on Windows while someone holds it without sharing delete),
// writing goes on past the cap up to twice the cap, then lines are counted, not written, and the
// first line written after a rename has worked says how many were lost. Two processes that find
// the file full at the same instant may both rename: then the older file can be replaced by a
// new one and its lines lost, never a line cut or mixed with another.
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
  void Append(const std::string& utf8_line);  // never fails the caller
  void SetPath(const vt::WString& path);      // empty: back to the default place

 private:
  // After a failed rename, how many lines that find the file full come before the next try:
  // no clock, and not a rename for every line while the failure lasts.
  static constexpr int kLinesBetweenRenames = 16;

  void ChoosePathLocked();
  // The file opened at its end and its size; false when it cannot be opened.
  bool OpenAtEndLocked(win32::HANDLE* file, uint64_t* size);
  void RenameLocked();

  std::mutex lock_;
  std::string env_override_, default_name_;
  vt::WString path_;  // empty until the first line (or after SetPath with an empty path)
  bool path_set_ = false;
  uint64_t max_bytes_ = kDefaultMaxBytes;
  int lines_until_rename_ = 0;  // after a failed rename
  win32::DWORD rename_error_ = 0;
  uint64_t dropped_ = 0;  // lines not written while the file stayed full
};

}  // namespace suite
