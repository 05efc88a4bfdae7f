/*
 * Tests WriteLog, which formats a printf-style wide format string into a line that carries a
 * function name, a line number and a bit-flag level. It checks the conversions, that the caller's
 * last error is kept, and that concurrent threads lose no lines. The LogLevels fixture then sends
 * output to a file of its own and checks which levels reach it. That is decided by CreateLog and
 * LogLevel in the [setting] section of the settings file, or by VELTO_LOG_LEVEL, which replaces
 * both, and LogCheckSettings reloads them. LogCapture receives every call whatever the file filter
 * allows, and the log file rotates at the same byte cap as other line files.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "suite/log/log.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::LogCapture;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;

namespace {

TEST(WriteLog, FormatsTheConversionsTheLibraryUses) {
  LogCapture capture;
  // Arguments: function name, line number, level, then the format and its values.
  WriteLog("T::A", 1, 4, TEXT("[IPC] Readfile failed. Errorcode: %d."), 109);
  WriteLog("T::B", 2, 8, TEXT("INDATA_HEADER::Load, pb.ParseFromArray(0x%08x, %d)"), 0xBEEF, 0);
  // %s takes a wide string, which reaches the line as UTF-8 bytes.
  WriteLog("T::C", 3, 1, TEXT("[ClientAgent2] create window %s"), TEXT("IPC_窗口"));
  // %S takes a narrow string and %x prints lowercase hexadecimal.
  WriteLog("T::D", 4, 2, TEXT("name %S, hex %x, pct %%, neg %d"), "KrnMsg", 255u, -5);
  // Null pointers under %s or %S print "(null)"; width, left-justify and zero-pad flags are
  // honored.
  WriteLog("T::E", 5, 2, TEXT("null %s %S, pad [%5d] [%-4d] [%04x]"), static_cast<const WCHAR*>(nullptr),
           static_cast<const char*>(nullptr), 42, 7, 0xA);
  // An unknown conversion and a trailing lone % are copied as they stand.
  WriteLog("T::F", 6, 2, TEXT("unknown %q stays, trailing %"));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].text, "[IPC] Readfile failed. Errorcode: 109.");
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].function, "T::A");
  EXPECT_EQ(lines[0].line, 1);
  EXPECT_EQ(lines[1].text, "INDATA_HEADER::Load, pb.ParseFromArray(0x0000beef, 0)");
  EXPECT_EQ(lines[2].text, "[ClientAgent2] create window IPC_\xE7\xAA\x97\xE5\x8F\xA3");
  EXPECT_EQ(lines[3].text, "name KrnMsg, hex ff, pct %, neg -5");
  EXPECT_EQ(lines[4].text, "null (null) (null), pad [   42] [7   ] [000a]");
  EXPECT_EQ(lines[5].text, "unknown %q stays, trailing %");
  EXPECT_EQ(capture.Count(8, "INDATA_HEADER::Load, pb.ParseFromArray(0x0000beef, 0)"), 1u);
}

// WriteLog restores the last error, so a caller can log between a failing call and its
// GetLastError.
TEST(WriteLog, KeepsTheCallersLastError) {
  SetLastError(1234);
  WriteLog("T::G", 1, 1, TEXT("x"));
  EXPECT_EQ(GetLastError(), 1234u);
}

struct Burst {
  int thread;
};

DWORD WINAPI LogBurst(LPVOID p) {
  const int t = static_cast<Burst*>(p)->thread;
  for (int i = 0; i < 500; ++i) WriteLog("Burst", t, 1, TEXT("thread %d line %d"), t, i);
  return 0;
}

// 4 threads × 500 lines must give exactly 2000 captured lines, with each thread's last line
// present once.
TEST(WriteLog, ManyThreadsAtOnceLoseNothing) {
  LogCapture capture;
  Burst bursts[4] = {{0}, {1}, {2}, {3}};
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) threads[i] = CreateThread(nullptr, 0, LogBurst, &bursts[i], 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (auto h : threads) CloseHandle(h);
  EXPECT_EQ(capture.Size(), 2000u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(capture.Count(1, "thread " + std::to_string(t) + " line 499"), 1u);
}

// ---- which levels reach the file ------------------------------------------------------------

// Starts from no config.ini and no VELTO_LOG_LEVEL (which the test suite sets to write every
// level), with the log going to a file of the test's own.
class LogLevels : public SettingsFileTest {
 protected:
  // LogCheckSettings(1) is passed wherever the settings must be taken up now; calls with 0 are
  // used below once the fixture is running.
  void SetUp() override {
    SettingsFileTest::SetUp();
    LogSetFile(file_.c_str());
    LogCheckSettings(1);
  }
  // VELTO_LOG_LEVEL is restored before the final reload, so later tests see the suite's own levels
  // again.
  void TearDown() override {
    LogSetFile(nullptr);
    SettingsFileTest::TearDown();
    env_.reset();
    LogCheckSettings(1);
  }

  // A null argument leaves that key out of the file, which is how the cases express a missing
  // setting.
  void Settings(const WCHAR* create_log, const WCHAR* log_level) {
    if (create_log != nullptr) WritePrivateProfileStringW(TEXT("setting"), TEXT("CreateLog"), create_log, path_.c_str());
    if (log_level != nullptr) WritePrivateProfileStringW(TEXT("setting"), TEXT("LogLevel"), log_level, path_.c_str());
  }
  // Writes one line at each of the levels 1, 2, 4 and 8; the levels that reached the file.
  int LevelsWritten() {
    // Each call gets a fresh mark, so lines left in the file by earlier rounds are not counted.
    const std::string mark = "mark " + std::to_string(++round_);
    // The level doubles as the line number, so the expected text reads "LogLevels:<level>".
    for (int level : {1, 2, 4, 8}) WriteLog("LogLevels", level, level, TEXT("%S"), mark.c_str());
    std::string bytes;
    TempDir::ReadBytes(file_, &bytes);
    int levels = 0;
    for (int level : {1, 2, 4, 8}) {
      const std::string line = " L" + std::to_string(level) + " LogLevels:" + std::to_string(level) + " " + mark + "\n";
      // The result is the OR of the levels found; for example, LogLevel 6 gives 2|4 = 6.
      if (bytes.find(line) != std::string::npos) levels |= level;
    }
    return levels;
  }

  // The variable is unset for the fixture's lifetime and held by a unique_ptr, so TearDown can
  // restore it at a chosen point.
  std::unique_ptr<ScopedEnvironment> env_ = std::make_unique<ScopedEnvironment>(TEXT("VELTO_LOG_LEVEL"), nullptr);
  TempDir dir_;
  vt::WString file_ = dir_.File(TEXT("levels.log"));
  int round_ = 0;
};

TEST_F(LogLevels, WritesWholeLinesToItsFile) {
  Settings(TEXT("1"), TEXT("2"));
  LogCheckSettings(1);
  WriteLog("Owner::Method", 77, 2, TEXT("state %d"), 3);
  std::string bytes;
  ASSERT_TRUE(TempDir::ReadBytes(file_, &bytes));
  EXPECT_NE(bytes.find("L2 Owner::Method:77 state 3\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("[" + std::to_string(GetCurrentProcessId()) + ":"), std::string::npos);
}

TEST_F(LogLevels, TheSettingsFileAndTheEnvironmentDecideWhichLevelsAreWritten) {
  struct Case {
    const char* what;
    const WCHAR* create_log;  // null: not in the file
    const WCHAR* log_level;
    const WCHAR* environment;  // VELTO_LOG_LEVEL; null: not set
    int written;
  };
  // With no settings the default is 12, meaning levels 4 and 8. CreateLog 0 stops all writing,
  // while any other value allows it. The environment value accepts hexadecimal and overrides both
  // keys, but a non-numeric value is ignored.
  const Case cases[] = {
      {"no settings file: levels 4 and 8", nullptr, nullptr, nullptr, 12},
      {"the defaults written out", TEXT("1"), TEXT("12"), nullptr, 12},
      {"every level", TEXT("1"), TEXT("15"), nullptr, 15},
      {"lifecycle detail only", TEXT("1"), TEXT("1"), nullptr, 1},
      {"two middle levels", TEXT("1"), TEXT("6"), nullptr, 6},
      {"LogLevel 0 writes nothing", TEXT("1"), TEXT("0"), nullptr, 0},
      {"CreateLog 0 writes nothing", TEXT("0"), TEXT("15"), nullptr, 0},
      {"any CreateLog but 0 writes", TEXT("2"), TEXT("3"), nullptr, 3},
      {"CreateLog missing counts as 1", nullptr, TEXT("9"), nullptr, 9},
      {"LogLevel missing counts as 12", TEXT("1"), nullptr, nullptr, 12},
      {"a LogLevel that is no number reads as 0", TEXT("1"), TEXT("high"), nullptr, 0},
      {"the environment replaces both settings", TEXT("0"), TEXT("0"), TEXT("15"), 15},
      {"the environment can write less", TEXT("1"), TEXT("15"), TEXT("0"), 0},
      {"the environment in hexadecimal", nullptr, nullptr, TEXT("0x2"), 2},
      {"an environment value that is no number is ignored", TEXT("1"), TEXT("1"), TEXT("all"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is deleted on each pass, so any key not written this round really is missing.
    DeleteFileW(path_.c_str());
    Settings(c.create_log, c.log_level);
    ScopedEnvironment env(TEXT("VELTO_LOG_LEVEL"), c.environment);
    LogCheckSettings(1);
    EXPECT_EQ(LevelsWritten(), c.written);
  }
}

TEST_F(LogLevels, AChangedSettingsFileIsReadAgain) {
  Settings(TEXT("1"), TEXT("4"));
  LogCheckSettings(1);
  EXPECT_EQ(LevelsWritten(), 4);
  // "12" is one byte longer than "4", so the change is noticed even without a forced reload.
  Settings(nullptr, TEXT("12"));  // one byte longer: the file looks changed by its size alone
  LogCheckSettings(0);
  EXPECT_EQ(LevelsWritten(), 12);
  DeleteFileW(path_.c_str());  // gone: the defaults
  LogCheckSettings(0);
  EXPECT_EQ(LevelsWritten(), 12);
  Settings(TEXT("1"), TEXT("1"));
  LogCheckSettings(0);
  EXPECT_EQ(LevelsWritten(), 1);
  {
    ScopedEnvironment env(TEXT("VELTO_LOG_LEVEL"), TEXT("6"));
    LogCheckSettings(0);
    EXPECT_EQ(LevelsWritten(), 6);
  }
  // Once the variable is gone, the unchanged file decides the levels again.
  LogCheckSettings(0);  // the variable gone, the unchanged file counts again
  EXPECT_EQ(LevelsWritten(), 1);
}

TEST_F(LogLevels, TheSinkSeesEveryLevelAndTheCallersErrorStays) {
  // CreateLog 0 keeps everything out of the file, yet the capture still receives all four levels.
  Settings(TEXT("0"), TEXT("15"));
  LogCheckSettings(1);
  {
    LogCapture capture;
    EXPECT_EQ(LevelsWritten(), 0);
    ASSERT_EQ(capture.Size(), 4u);
    for (int level : {1, 2, 4, 8}) EXPECT_EQ(capture.Count(level, "mark 1"), 1u);
    SetLastError(4321);
    WriteLog("LogLevels", 1, 1, TEXT("dropped, to the sink only"));
    EXPECT_EQ(GetLastError(), 4321u);
  }
  SetLastError(4321);
  WriteLog("LogLevels", 1, 1, TEXT("dropped, no sink"));
  EXPECT_EQ(GetLastError(), 4321u);
}

TEST_F(LogLevels, TheLogFileIsCappedLikeAnyLineFile) {
  ScopedEnvironment cap(TEXT("VELTO_LOG_MAX_BYTES"), TEXT("400"));
  // The cap is read when the file is opened, so the file is set again after the variable. Twenty
  // lines rotate into .1, and both files stay within 400 bytes and end on a whole line.
  LogSetFile(file_.c_str());  // the cap is read when the file is opened
  Settings(TEXT("1"), TEXT("8"));
  LogCheckSettings(1);
  for (int i = 0; i < 20; ++i) WriteLog("LogLevels::Cap", i, 8, TEXT("line %d of twenty"), i);
  std::string current, older;
  ASSERT_TRUE(TempDir::ReadBytes(file_, &current));
  ASSERT_TRUE(TempDir::ReadBytes(file_ + TEXT(".1"), &older));
  EXPECT_LE(current.size(), 400u);
  EXPECT_LE(older.size(), 400u);
  EXPECT_NE(current.find("line 19 of twenty\n"), std::string::npos);
  EXPECT_EQ(current.back(), '\n');
  EXPECT_EQ(older.back(), '\n');
}

}  // namespace
