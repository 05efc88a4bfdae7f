// An append-only text file shared by the suite stand-ins: each line is written whole, under a
// lock, so that lines from many threads never interleave.
#pragma once

#include <mutex>
#include <string>

#include "common/text.h"

namespace suite {

class LineFile {
 public:
  // `env_override` names an environment variable holding the path; otherwise the file is
  // `default_name` in the folder of the host executable.
  LineFile(const char* env_override, const char* default_name);
  ~LineFile();
  void Append(const std::string& utf8_line);  // never fails the caller
  void SetPath(const vt::WString& path);      // empty: back to the default place

 private:
  void OpenLocked();
  std::mutex lock_;
  std::string env_override_, default_name_;
  vt::WString path_;
  win32::HANDLE file_ = nullptr;
  bool tried_ = false;
};

}  // namespace suite
