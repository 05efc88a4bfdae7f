// The emulation's own answers where Win32 behaves otherwise or has nothing to show: how a
// thread is ended, and what a pipe is on disk.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/posix/pipes.h"
#include "platform/win32.h"

using namespace win32;

namespace {

struct Holder {
  HANDLE waiting;
  HANDLE never;
  bool destroyed = false;
};

struct SetOnDestruction {
  bool* flag;
  ~SetOnDestruction() { *flag = true; }
};

DWORD WINAPI HoldAndWait(LPVOID p) {
  auto* h = static_cast<Holder*>(p);
  SetOnDestruction guard{&h->destroyed};
  SetEvent(h->waiting);
  WaitForSingleObject(h->never, INFINITE);
  return 1;
}

TEST(TerminateThreadEmulation, AThreadEndedInAWaitUnwindsItsStack) {
  Holder h{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, HoldAndWait, &h, 0, nullptr);
  WaitForSingleObject(h.waiting, INFINITE);
  while (!TerminateThread(thread, 9)) {  // until it has entered its wait
    ASSERT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    Sleep(1);
  }
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 9u);
  EXPECT_TRUE(h.destroyed);  // Windows would have left it
  for (HANDLE x : {thread, h.waiting, h.never}) CloseHandle(x);
}

struct Spinner {
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
};

DWORD WINAPI Spin(LPVOID p) {
  auto* s = static_cast<Spinner*>(p);
  s->running = true;
  while (!s->stop) {
  }
  return 3;
}

TEST(TerminateThreadEmulation, ARunningThreadIsLeftAlone) {
  Spinner s;
  HANDLE thread = CreateThread(nullptr, 0, Spin, &s, 0, nullptr);
  while (!s.running) Sleep(1);
  SetLastError(0);
  EXPECT_FALSE(TerminateThread(thread, 9));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  s.stop = true;
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 3u);  // its own: no request was left behind
  EXPECT_TRUE(TerminateThread(thread, 9));  // an ended thread counts as ended
  CloseHandle(thread);
}

vt::WString PipeName(const char* stem) {
  return vt::Utf8ToUtf16(std::string("\\\\.\\pipe\\") + stem + "_" + std::to_string(getpid()));
}

HANDLE Serve(const vt::WString& name, LPSECURITY_ATTRIBUTES sa) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0,
                          PIPE_UNLIMITED_INSTANCES, 0, 0, 5000, sa);
}

TEST(PipeEmulation, EveryoneMayOpenAPipeWithANullDacl) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES everyone{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
  struct Case {
    const char* stem;
    LPSECURITY_ATTRIBUTES sa;
    mode_t mode;
  };
  const Case cases[] = {{"velto_mode_everyone", &everyone, 0666}, {"velto_mode_owner", nullptr, 0600}};
  for (const Case& c : cases) {
    const vt::WString name = PipeName(c.stem);
    HANDLE server = Serve(name, c.sa);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << c.stem;
    struct stat st;
    ASSERT_EQ(stat(detail::PipeSocketPath(name.c_str()).c_str(), &st), 0) << c.stem;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.stem;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.stem;
    CloseHandle(server);
    // The last instance takes its socket and lock file with it.
    EXPECT_NE(stat(detail::PipeSocketPath(name.c_str()).c_str(), &st), 0) << c.stem;
    EXPECT_NE(stat((detail::PipeSocketPath(name.c_str()) + ".lock").c_str(), &st), 0) << c.stem;
  }
}

TEST(PipeEmulation, ANameServedElsewhereIsRefusedAndALeftoverSocketReplaced) {
  const vt::WString name = PipeName("velto_served_elsewhere");
  const std::string socket_path = detail::PipeSocketPath(name.c_str());
  // Another server holds the lock file: the name is taken.
  HANDLE first = Serve(name, nullptr);  // makes the folder
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  const int lock = open((socket_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  SetLastError(0);
  EXPECT_EQ(Serve(name, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A server that died leaves its socket and an unlocked lock file behind.
  const int leftover = open(socket_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  close(leftover);
  close(lock);
  HANDLE server = Serve(name, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  CloseHandle(client);
  CloseHandle(server);
}

struct Io {
  OVERLAPPED ov{};
  int calls = 0;
  DWORD error = 0;
};

void CALLBACK Record(DWORD error, DWORD, LPOVERLAPPED ov) {
  reinterpret_cast<Io*>(ov)->calls++;
  reinterpret_cast<Io*>(ov)->error = error;
}

HANDLE Open(const vt::WString& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

TEST(PipeEmulation, AWriteCompletesOnceTheSocketHasTheBytes) {
  const vt::WString name = PipeName("velto_buffered");
  HANDLE server = Serve(name, nullptr);
  HANDLE client = Open(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // Nobody reads: on Windows with zero-sized buffers this write would stay pending.
  Io write;
  static const char kData[] = "buffered";
  ASSERT_TRUE(WriteFileEx(server, kData, sizeof(kData), &write.ov, Record));
  EXPECT_EQ(SleepEx(10000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(write.calls, 1);
  EXPECT_EQ(write.error, ERROR_SUCCESS);
  CloseHandle(client);
  CloseHandle(server);
}

TEST(PipeEmulation, ClosingAHandleAbortsItsOwnReadAsWindowsDoes) {
  const vt::WString name = PipeName("velto_abort");
  HANDLE server = Serve(name, nullptr);
  HANDLE client = Open(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  Io read;
  char buffer[4];
  ASSERT_TRUE(ReadFileEx(client, buffer, sizeof(buffer), &read.ov, Record));
  CloseHandle(client);
  EXPECT_EQ(SleepEx(10000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(read.error, ERROR_OPERATION_ABORTED);  // Wine: ERROR_BROKEN_PIPE
  CloseHandle(server);
}

// A thread that issues a write larger than the socket takes and then ends: the part still to go
// must follow, or the reader would take the next write's header for data.
constexpr size_t kMuch = 4 << 20;  // far more than a socket buffers

std::string Pattern() {
  std::string data(kMuch, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  return data;
}

struct Issuer {
  HANDLE pipe;
  BOOL issued = FALSE;
};

DWORD WINAPI WriteMuchAndEnd(LPVOID p) {
  auto* issuer = static_cast<Issuer*>(p);
  // Both freed before the thread ends: nothing may touch them afterwards.
  std::string data = Pattern();
  auto* io = new Io;
  issuer->issued = WriteFileEx(issuer->pipe, data.data(), static_cast<DWORD>(data.size()), &io->ov, Record);
  delete io;
  return 0;
}

struct Drainer {
  HANDLE pipe;
  std::string got;
  DWORD error = 0;
};

DWORD WINAPI ReadUntilBroken(LPVOID p) {
  auto* d = static_cast<Drainer*>(p);
  std::vector<char> buffer(64 * 1024);
  DWORD n = 0;
  while (ReadFile(d->pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
    d->got.append(buffer.data(), n);
  }
  d->error = GetLastError();
  return 0;
}

TEST(PipeEmulation, AWriteHalfOnTheSocketGoesOutWholeWhenItsThreadEnds) {
  const vt::WString name = PipeName("velto_half_sent");
  HANDLE server = Serve(name, nullptr);
  HANDLE client = Open(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  Issuer issuer;
  issuer.pipe = server;
  HANDLE writer = CreateThread(nullptr, 0, WriteMuchAndEnd, &issuer, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(writer, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(issuer.issued);
  Drainer drainer;
  drainer.pipe = client;
  HANDLE reader = CreateThread(nullptr, 0, ReadUntilBroken, &drainer, 0, nullptr);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(server, "tail", 4, &written, nullptr));
  CloseHandle(server);  // the reader sees what was sent, then the close
  ASSERT_EQ(WaitForSingleObject(reader, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(drainer.error, ERROR_BROKEN_PIPE);
  const std::string expected = Pattern() + "tail";
  ASSERT_EQ(drainer.got.size(), expected.size());
  EXPECT_TRUE(drainer.got == expected);
  for (HANDLE h : {writer, reader, client}) CloseHandle(h);
}

}  // namespace
