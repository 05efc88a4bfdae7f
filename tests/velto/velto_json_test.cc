// velto as a user runs it, on fixture places: `velto check --json` prints one document whose
// results match the fixture, and `velto clean --yes` deletes what the scan found. velto starts
// the kernel service itself (it inherits the places through the environment) and stops it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "tests/support/temp_dir.h"

namespace {

#ifdef _WIN32
const char kVelto[] = "velto.exe";
#define popen _popen
#define pclose _pclose
void SetVariable(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
#else
const char kVelto[] = "velto";
void SetVariable(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
#endif

// Runs velto with `arguments`; its standard output and exit code.
std::string RunVelto(const std::string& arguments, int* code) {
  const std::string line = "\"" + vt::Utf16ToUtf8(vt::ExecutableDirectory()) + kVelto + "\" " + arguments;
  std::FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
#ifdef _WIN32
  *code = status;
#else
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return out;
}

void WriteFile(const std::string& path, size_t size) {
  std::ofstream file(std::filesystem::u8path(path), std::ios::binary);
  file << std::string(size, 'j');
}

class VeltoProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // A service left by an earlier program would have other places: none may run.
    int code = -1;
    RunVelto("service stop", &code);
    ASSERT_EQ(code, 0);
    root_ = vt::Utf16ToUtf8(dir_.Path());
#ifndef _WIN32
    for (char& c : root_) c = c == '\\' ? '/' : c;  // the emulation's temporary folder, natively
#endif
    for (const char* place : {"tmp", "cache", "thumbs", "trash", "autostart", "apps"}) {
      std::filesystem::create_directories(std::filesystem::u8path(root_ + "/" + place));
    }
    // Temporary files count when they are old enough: the fixture makes every file old enough.
    SetVariable("VELTO_CLEANER_MIN_AGE_DAYS", "0");
    SetVariable("VELTO_CLEANER_TEMP", root_ + "/tmp");
    SetVariable("VELTO_CLEANER_CACHE", root_ + "/cache");
    SetVariable("VELTO_CLEANER_THUMBNAILS", root_ + "/thumbs");
    SetVariable("VELTO_CLEANER_THUMBNAILS_PATTERN", "*");
    SetVariable("VELTO_CLEANER_TRASH", root_ + "/trash");
    SetVariable("VELTO_SYSOPT_AUTOSTART", root_ + "/autostart");
    SetVariable("VELTO_SYSOPT_SYSTEM_AUTOSTART", root_ + "/autostart-system");
    SetVariable("VELTO_SYSOPT_SYSTEMD_USER", root_ + "/systemd");
    SetVariable("VELTO_SYSOPT_BACKUP", root_ + "/backup");
    SetVariable("VELTO_SYSREPAIR_PLACES", root_ + "/apps");
    SetVariable("VELTO_LEAKREPAIR_STATE", root_ + "/leak-state.xml");
    SetVariable("VELTO_LEAKREPAIR_SCAN_STEP_MS", "1");
    WriteFile(root_ + "/tmp/a.tmp", 1000);
    WriteFile(root_ + "/tmp/b.tmp", 2000);
    WriteFile(root_ + "/cache/c.bin", 300);
    WriteFile(root_ + "/trash/old.txt", 40);
  }

  testing_support::TempDir dir_;
  std::string root_;
};

TEST_F(VeltoProgram, CheckPrintsOneDocumentThatMatchesTheFixture) {
  int code = -1;
  const std::string out = RunVelto("check --json", &code);
  ASSERT_EQ(code, 0) << out;
  const nlohmann::json document = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << out;
  for (const char* module : {"SystemInformation", "CleanerEngine", "SysOptEngine", "SysRepair", "LeakRepair"}) {
    EXPECT_TRUE(document.contains(module)) << module;
  }
  const auto& junk = document["CleanerEngine"];
  EXPECT_EQ(junk["outcome"], "OUTCOME_DONE");
  EXPECT_EQ(junk["files"], "4");  // 64-bit numbers are strings in protobuf's JSON
  EXPECT_EQ(junk["bytes"], "3340");
  std::map<std::string, std::string> bytesByCategory;
  for (const auto& category : junk["categories"]) {
    bytesByCategory[category["category"]] = category.value("bytes", "0");
  }
  EXPECT_EQ(bytesByCategory["CLEANER_TEMP"], "3000");
  EXPECT_EQ(bytesByCategory["CLEANER_CACHE"], "300");
  EXPECT_EQ(bytesByCategory["CLEANER_TRASH"], "40");
  EXPECT_GE(document["SystemInformation"]["static"].value("logical_cores", 0), 1);
  EXPECT_EQ(document["LeakRepair"]["Header"]["bSuccess"], 1);
}

TEST_F(VeltoProgram, CleanDeletesWhatTheScanFound) {
  int code = -1;
  const std::string out = RunVelto("clean --yes", &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("4 files deleted, 3.3 KB freed"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(root_ + "/tmp/a.tmp")));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(root_ + "/tmp")));
}

TEST_F(VeltoProgram, BadArgumentsExitWithTwo) {
  int code = -1;
  RunVelto("frobnicate", &code);
  EXPECT_EQ(code, 2);
  RunVelto("post OnlyAModule", &code);
  EXPECT_EQ(code, 2);
}

}  // namespace
