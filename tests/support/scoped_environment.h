// Sets (or, with a null value, removes) an environment variable of this process for the
// object's life, then puts back what was there. Through Win32, so that code reading it with
// GetEnvironmentVariableW sees the change on both targets.
#pragma once

#include <string>
#include <vector>

#include "common/text.h"

namespace testing_support {

class ScopedEnvironment {
 public:
  ScopedEnvironment(const vt::WChar* name, const vt::WChar* value) : name_(name) {
    const win32::DWORD n = win32::GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      std::vector<vt::WChar> buffer(n);
      win32::GetEnvironmentVariableW(name, buffer.data(), n);
      previous_.assign(buffer.data());
      had_ = true;
    }
    win32::SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnvironment() { win32::SetEnvironmentVariableW(name_.c_str(), had_ ? previous_.c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  vt::WString name_, previous_;
  bool had_ = false;
};

}  // namespace testing_support
