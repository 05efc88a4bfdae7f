// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. Paths are Win32 paths on both targets.
#pragma once

#include <string>

#include "common/text.h"

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing separator.
  const vt::WString& Path() const { return path_; }
  // `name` inside the folder (name may hold '\' separators).
  vt::WString File(const vt::WString& name) const;

  // Whole-file helpers for fixtures (bytes as they are).
  static void WriteBytes(const vt::WString& path, const std::string& bytes);
  static bool ReadBytes(const vt::WString& path, std::string* bytes);

 private:
  vt::WString path_;
};

}  // namespace testing_support
