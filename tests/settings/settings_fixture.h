// Each settings test starts from no config.ini in the shared settings folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "settings/install_paths.h"
#include "tests/support/temp_dir.h"

// Each test gets the path BuildConfigPath returns with no file there: SetUp deletes it first, and
// TearDown deletes whatever the test left.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = BuildConfigPath();
    win32::DeleteFileW(path_.c_str());
  }
  void TearDown() override { win32::DeleteFileW(path_.c_str()); }

  std::string FileText() {
    std::string bytes;
    testing_support::TempDir::ReadBytes(path_, &bytes);
    return bytes;
  }
  void WriteFileText(const std::string& text) { testing_support::TempDir::WriteBytes(path_, text); }
  vt::WString Read(const vt::WChar* section, const vt::WChar* key) {
    vt::WChar buffer[1024] = {};
    // The "<missing>" default tells an absent key from an empty value. A value longer than 1023
    // units comes back cut.
    win32::GetPrivateProfileStringW(section, key, TEXT("<missing>"), buffer, 1024, path_.c_str());
    return buffer;
  }

  vt::WString path_;
};
