// A second process: its exit code, its times, and a named pipe between the two processes.
// The test program starts itself as the child, running one of the disabled tests below.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/win32.h"
#include "tests/platform/window_support.h"
#include "tests/support/child_process.h"

using namespace win32;
using testing_support::StartChildTest;
using testing_support::TestArgument;

namespace {

// ---- the child's parts ----------------------------------------------------------------------

TEST(ChildProcess, DISABLED_ExitWithCode) {
  // The child's exit code comes from its argument; std::atoi turns text that is not a number into
  // 0.
  std::exit(std::atoi(TestArgument("velto_exit_code").c_str()));
}

// The OVERLAPPED is the first member, so the pointer the completion routine receives can be cast
// back to the whole Io. The field calls stays 0 until a completion arrives, and Await watches it.
struct Io {
  OVERLAPPED ov{};
  int calls = 0;
  DWORD error = 0;
  DWORD bytes = 0;
  char buffer[4096];
};

// The completion routine runs only while the thread that started the I/O waits alertably, as in
// the SleepEx call in Await. It records the result of the finished operation.
void CALLBACK Record(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
  Io* io = reinterpret_cast<Io*>(ov);
  io->calls++;
  io->error = error;
  io->bytes = bytes;
}

bool Await(const Io& io) {
  // The loop makes at most 100 alertable sleeps of 100 ms, about 10 seconds in all, and returns
  // false if no completion ran.
  for (int i = 0; i < 100 && io.calls == 0; ++i) SleepEx(100, TRUE);
  return io.calls > 0;
}

// Opens the pipe, sends a greeting, expects the reply, closes. Exit code 0 when all went well.
TEST(ChildProcess, DISABLED_PipeClient) {
  const vt::WString path = vt::Utf8ToUtf16(TestArgument("velto_pipe"));
  HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  // Each failing step exits with its own code from 10 to 13. The parent expects 0.
  if (pipe == INVALID_HANDLE_VALUE) std::exit(10);
  Io write;
  static const char kGreeting[] = "greetings from the child";
  // Subtracting one leaves out the literal's terminator, so 24 bytes are sent. This matches the
  // parent's loop on 24.
  if (!WriteFileEx(pipe, kGreeting, sizeof(kGreeting) - 1, &write.ov, Record) || !Await(write)) std::exit(11);
  std::string reply;
  // A byte pipe may deliver the reply in pieces, so reads repeat until at least 5 bytes have
  // arrived.
  while (reply.size() < 5) {
    // A fresh Io on each pass gives a zeroed OVERLAPPED and restarts calls at 0.
    Io read;
    if (!ReadFileEx(pipe, read.buffer, sizeof(read.buffer), &read.ov, Record) || !Await(read) ||
        read.error != ERROR_SUCCESS) {
      std::exit(12);
    }
    reply.append(read.buffer, read.bytes);
  }
  // Closing the handle here is what makes the server's last read end with ERROR_BROKEN_PIPE.
  CloseHandle(pipe);
  std::exit(reply == "reply" ? 0 : 13);
}

// ---- the parent's tests ---------------------------------------------------------------------

TEST(Processes, ChildEndsWithItsExitCode) {
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartChildTest("ChildProcess.DISABLED_ExitWithCode", "--velto_exit_code=7", &info));
  EXPECT_NE(info.dwProcessId, 0u);
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 7u);
  FILETIME created, ended, kernel, user;
  EXPECT_TRUE(GetProcessTimes(info.hProcess, &created, &ended, &kernel, &user));
  // The second call checks the pseudo-handle of the current process as well.
  EXPECT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // CreateProcessW may write into the command line, so it must be a writable array and not a
  // literal.
  WCHAR missing[] = TEXT("velto-no-such-program-anywhere.exe");
  // Clearing the error first ensures the check sees what this call set.
  SetLastError(0);
  EXPECT_FALSE(CreateProcessW(nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

uint64_t CpuUnits() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  // The two halves form one 64-bit count of 100-ns units. For example, high 1 and low 0 give
  // 4294967296.
  auto units = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return units(kernel) + units(user);
}

TEST(Processes, ProcessTimesCountTheCpuUsed) {
  const uint64_t before = CpuUnits();
  // Burn about 200 ms of CPU (wall time is a poor stand-in on a busy machine: count ticks).
  volatile uint64_t sink = 0;
  const DWORD start = GetTickCount();
  // Unsigned subtraction keeps the elapsed time correct even when the tick count wraps.
  while (GetTickCount() - start < 200) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  const uint64_t used = CpuUnits() - before;  // 100-ns units
  EXPECT_GT(used, 0u);
  // 600000000 units of 100 ns make 60 seconds.
  EXPECT_LT(used, 600000000u);  // not more than a minute
}

TEST(Processes, PipeBetweenTwoProcesses) {
  const vt::WString path = vt::WString(TEXT("\\\\.\\pipe\\")) + platform_test::UniqueName("VeltoConfCross");
  HANDLE server = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 0, 0, 5000, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  OVERLAPPED connect{};
  // The event is manual-reset, so it stays signalled until the wait below sees it.
  connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The connect starts before the child does, so it is still pending when the child opens the
  // pipe.
  EXPECT_FALSE(ConnectNamedPipe(server, &connect));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);

  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartChildTest("ChildProcess.DISABLED_PipeClient", "--velto_pipe=" + vt::Utf16ToUtf8(path), &info));
  ASSERT_EQ(WaitForSingleObject(connect.hEvent, 60000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(server, &connect, &bytes, FALSE));

  std::string greeting;
  // 24 is the length of the child's greeting.
  while (greeting.size() < 24) {
    Io read;
    ASSERT_TRUE(ReadFileEx(server, read.buffer, sizeof(read.buffer), &read.ov, Record));
    ASSERT_TRUE(Await(read));
    ASSERT_EQ(read.error, ERROR_SUCCESS);
    greeting.append(read.buffer, read.bytes);
  }
  EXPECT_EQ(greeting, "greetings from the child");
  Io write;
  ASSERT_TRUE(WriteFileEx(server, "reply", 5, &write.ov, Record));
  ASSERT_TRUE(Await(write));
  // The child closes its end and leaves: the server's next read sees it.
  Io last;
  // Depending on timing, the read either fails at once or completes with the broken-pipe error.
  if (ReadFileEx(server, last.buffer, sizeof(last.buffer), &last.ov, Record)) {
    ASSERT_TRUE(Await(last));
    EXPECT_EQ(last.error, ERROR_BROKEN_PIPE);
  } else {
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  }
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  // The preset of 99 makes a failed GetExitCodeProcess fail the test instead of passing.
  DWORD code = 99;
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  CloseHandle(server);
  CloseHandle(connect.hEvent);
}

}  // namespace
