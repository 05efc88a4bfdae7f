#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "suite/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

TEST(WriteLog, FormatsTheConversionsTheLibraryUses) {
  LogCapture capture;
  WriteLog("T::A", 1, 4, TEXT("[IPC] Readfile failed. Errorcode: %d."), 109);
  WriteLog("T::B", 2, 8, TEXT("INDATA_HEADER::Load, pb.ParseFromArray(0x%08x, %d)"), 0xBEEF, 0);
  WriteLog("T::C", 3, 1, TEXT("[ClientAgent2] create window %s"), TEXT("IPC_窗口"));
  WriteLog("T::D", 4, 2, TEXT("name %S, hex %x, pct %%, neg %d"), "KrnMsg", 255u, -5);
  WriteLog("T::E", 5, 2, TEXT("null %s %S, pad [%5d] [%-4d] [%04x]"), static_cast<const WCHAR*>(nullptr),
           static_cast<const char*>(nullptr), 42, 7, 0xA);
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

TEST(WriteLog, KeepsTheCallersLastError) {
  SetLastError(1234);
  WriteLog("T::G", 1, 1, TEXT("x"));
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(WriteLog, WritesWholeLinesToItsFile) {
  TempDir dir;
  const vt::WString file = dir.File(TEXT("log.txt"));
  LogSetFile(file.c_str());
  WriteLog("Owner::Method", 77, 2, TEXT("state %d"), 3);
  LogSetFile(nullptr);
  std::string bytes;
  ASSERT_TRUE(TempDir::ReadBytes(file, &bytes));
  EXPECT_NE(bytes.find("L2 Owner::Method:77 state 3\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("[" + std::to_string(GetCurrentProcessId()) + ":"), std::string::npos);
}

struct Burst {
  int thread;
};

DWORD WINAPI LogBurst(LPVOID p) {
  const int t = static_cast<Burst*>(p)->thread;
  for (int i = 0; i < 500; ++i) WriteLog("Burst", t, 1, TEXT("thread %d line %d"), t, i);
  return 0;
}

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

}  // namespace
