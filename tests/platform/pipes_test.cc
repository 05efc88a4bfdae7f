// Named pipes: instances, connect, busy and waiting, byte-mode overlapped reads and writes
// with completion routines, and what each end sees when the other goes away.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/platform/window_support.h"

using namespace win32;
using platform_test::OneOf;
using platform_test::UniqueName;

namespace {

// Prefixes the local pipe namespace to the name that UniqueName derives from the stem. Each test
// passes its own stem.
vt::WString PipePath(const char* stem) { return vt::WString(TEXT("\\\\.\\pipe\\")) + UniqueName(stem); }

// Every instance is duplex, overlapped, byte-typed and byte-read, in blocking wait mode, with zero
// buffer-size hints and a 5000 ms default timeout. The default max_instances is unlimited. With 1,
// a second create of the same name fails with ERROR_PIPE_BUSY, as later tests check. Null
// attributes mean default security.
HANDLE MakeServer(const vt::WString& path, DWORD max_instances = PIPE_UNLIMITED_INSTANCES,
                  LPSECURITY_ATTRIBUTES attributes = nullptr) {
  return CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, max_instances, 0, 0, 5000,
                          attributes);
}

// Opens read/write with no sharing and with FILE_FLAG_OVERLAPPED, so ReadFileEx and WriteFileEx
// can be used on the handle. Per the tests, it fails with ERROR_PIPE_BUSY when no instance is free
// and with ERROR_FILE_NOT_FOUND when no pipe has the name.
HANDLE OpenClient(const vt::WString& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

// An overlapped operation with a completion routine that records how it ended.
struct Io {
  OVERLAPPED ov{};  // first: the routine finds the record from the OVERLAPPED
  // How many times Record has run since Read or Write reset it. AwaitCompletion loops until it is
  // nonzero, and tests check that it stays 0 after calls that failed.
  int calls = 0;
  // Starts at all ones, so a record that never completed cannot be mistaken for ERROR_SUCCESS,
  // which is 0.
  DWORD error = 0xFFFFFFFFu;
  DWORD bytes = 0;
  // Holds 4096 bytes by default, matching the default read size. Write replaces the contents with
  // its text, so the size then equals the write length.
  std::vector<char> buffer = std::vector<char>(4096);
};

// The cast is valid only because ov is Io's first member and each ReadFileEx or WriteFileEx here
// passes &io.ov. The routine runs on the thread that issued the call, during one of its alertable
// waits.
void CALLBACK Record(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
  Io* io = reinterpret_cast<Io*>(ov);
  io->calls++;
  io->error = error;
  io->bytes = bytes;
}

// Waits alertably until `io` has completed (or 10 s have passed).
bool AwaitCompletion(const Io& io, DWORD limit = 10000) {
  // GetTickCount wraps, but unsigned subtraction keeps spent correct across one wrap.
  const DWORD start = GetTickCount();
  while (io.calls == 0) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= limit) return false;
    // SleepEx returns early with WAIT_IO_COMPLETION after any queued routine runs, not only this
    // one, so the loop rechecks calls. For example, with limit 10000 and another Io completing at
    // 300 ms, spent is 300 and the next sleep lasts 9700 ms.
    SleepEx(limit - spent, TRUE);
  }
  return true;
}

// Resets calls first so that a reused Io is not taken as already complete. size must not exceed
// buffer.size(). When ReadFileEx returns FALSE, no routine is queued.
BOOL Read(HANDLE h, Io& io, DWORD size = 4096) {
  io.calls = 0;
  return ReadFileEx(h, io.buffer.data(), size, &io.ov, Record);
}

BOOL Write(HANDLE h, Io& io, const std::string& text) {
  io.calls = 0;
  // The bytes are copied into the Io because the buffer must stay alive until the routine runs,
  // and text may be a temporary such as "pong".
  io.buffer.assign(text.begin(), text.end());
  return WriteFileEx(h, io.buffer.data(), static_cast<DWORD>(io.buffer.size()), &io.ov, Record);
}

// A server instance with a client connected to it.
struct Connection {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  // Opens the client right after creating the instance, with no ConnectNamedPipe in between. The
  // instance is therefore already connected, which is why a later connect on server reports
  // ERROR_PIPE_CONNECTED. Either handle may be INVALID_HANDLE_VALUE, so tests check ok() first.
  explicit Connection(const vt::WString& path) {
    server = MakeServer(path);
    client = OpenClient(path);
  }
  // Tests that close a handle early set the member back to INVALID_HANDLE_VALUE, so it is not
  // closed twice here.
  ~Connection() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
  bool ok() const { return server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE; }
};

TEST(Pipes, OpeningAPipeThatNobodyServesIsFileNotFound) {
  const vt::WString path = PipePath("VeltoConfNoServer");
  // Clearing the last error before each call ensures the value checked afterwards was set by that
  // call and not left over.
  SetLastError(0);
  EXPECT_EQ(OpenClient(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(0);
  // A wait reports ERROR_FILE_NOT_FOUND just like the open, rather than timing out after 100 ms.
  EXPECT_FALSE(WaitNamedPipeW(path.c_str(), 100));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Pipes, OverlappedConnectIsPendingUntilAClientOpens) {
  const vt::WString path = PipePath("VeltoConfConnect");
  HANDLE server = MakeServer(path);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // signalled: the call resets it
  SetLastError(0);
  // With no client yet, an overlapped connect returns FALSE with ERROR_IO_PENDING, and the event
  // stays unsignalled.
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD bytes = 99;
  SetLastError(0);
  // With bWait FALSE, GetOverlappedResult reports ERROR_IO_INCOMPLETE instead of blocking while
  // the connect is still pending.
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  HANDLE client = OpenClient(path);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // Opening the client completes the pending connect, which signals the manual-reset event.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(server, &ov, &bytes, FALSE));
  DWORD mode = PIPE_READMODE_BYTE;
  // Setting the client to the byte read mode the pipe already has succeeds. Message mode on this
  // byte pipe fails, as the misuse test checks.
  EXPECT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
  CloseHandle(client);
  CloseHandle(server);
  CloseHandle(ov.hEvent);
}

TEST(Pipes, AClientThatCameFirstMakesConnectReportPipeConnected) {
  const vt::WString path = PipePath("VeltoConfEarly");
  Connection c(path);
  ASSERT_TRUE(c.ok());
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  // Connection already opened the client, so the connect fails at once with ERROR_PIPE_CONNECTED
  // rather than going pending.
  EXPECT_FALSE(ConnectNamedPipe(c.server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  CloseHandle(ov.hEvent);
}

TEST(Pipes, AClientThatCameAndLeftMakesConnectReportNoData) {
  const vt::WString path = PipePath("VeltoConfLeft");
  HANDLE server = MakeServer(path);
  HANDLE client = OpenClient(path);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  CloseHandle(client);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  // The client opened and closed before any connect, so the instance holds a departed client and
  // the connect reports ERROR_NO_DATA.
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(ov.hEvent);
  CloseHandle(server);
}

struct Waiter {
  vt::WString path;
  // A manual-reset event that the thread sets once it is running. The test reads waited and client
  // only after the thread has exited.
  HANDLE started;
  BOOL waited = FALSE;
  HANDLE client = INVALID_HANDLE_VALUE;
};

// Signals that it has started, waits up to 10 s for an instance of path to be free, then opens it.
// client stays INVALID_HANDLE_VALUE if the wait fails.
DWORD WINAPI WaitThenOpen(LPVOID p) {
  auto* w = static_cast<Waiter*>(p);
  SetEvent(w->started);
  w->waited = WaitNamedPipeW(w->path.c_str(), 10000);
  if (w->waited) w->client = OpenClient(w->path);
  return 0;
}

TEST(Pipes, ABusyPipeRefusesClientsUntilAnInstanceListensAgain) {
  const vt::WString path = PipePath("VeltoConfBusy");
  Connection first(path);
  ASSERT_TRUE(first.ok());
  SetLastError(0);
  // The only instance is taken by first.client, so another open is refused as busy.
  EXPECT_EQ(OpenClient(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  SetLastError(0);
  const DWORD before = GetTickCount();
  EXPECT_FALSE(WaitNamedPipeW(path.c_str(), 300));
  const DWORD elapsed = GetTickCount() - before;
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  // The 300 ms timeout is checked from 250 ms up, to allow for tick granularity, and below 5000
  // ms, the pipe's default timeout.
  EXPECT_GE(elapsed, 250u);
  EXPECT_LT(elapsed, 5000u);

  // A waiting client gets through once the server makes another instance.
  Waiter w{path, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, WaitThenOpen, &w, 0, nullptr);
  WaitForSingleObject(w.started, INFINITE);
  Sleep(50);  // most likely inside WaitNamedPipeW by now; the outcome is the same either way
  // A new listening instance with the same name releases the waiter, which then opens that
  // instance.
  HANDLE second = MakeServer(path);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(w.waited);
  EXPECT_NE(w.client, INVALID_HANDLE_VALUE);
  if (w.client != INVALID_HANDLE_VALUE) CloseHandle(w.client);
  CloseHandle(second);
  CloseHandle(thread);
  CloseHandle(w.started);
}

// PIPE_UNLIMITED_INSTANCES (255) means no limit at all, not a limit of 255: a server with
// more clients than that keeps creating instances.
TEST(Pipes, UnlimitedInstancesAreNotLimitedTo255) {
  const vt::WString path = PipePath("VeltoConfUnlimited");
  std::vector<HANDLE> instances;
  // 300 is past 255. Any refusal is reported with its index and error, and the loop stops there.
  for (int i = 0; i < 300; ++i) {
    HANDLE h = MakeServer(path);
    if (h == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "instance " << i << " refused, error " << GetLastError();
      break;
    }
    instances.push_back(h);
  }
  // A pipe made with a limit keeps it.
  const vt::WString limited = PipePath("VeltoConfLimited");
  // With max_instances 1, a second create fails with ERROR_PIPE_BUSY even though no client is
  // connected.
  HANDLE one = MakeServer(limited, 1);
  ASSERT_NE(one, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_EQ(MakeServer(limited, 1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  CloseHandle(one);
  for (HANDLE h : instances) CloseHandle(h);
}

TEST(Pipes, ADisconnectedInstanceTakesClientsOnlyAfterAnotherConnect) {
  const vt::WString path = PipePath("VeltoConfReuse");
  HANDLE server = MakeServer(path, 1);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = OpenClient(path);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_EQ(MakeServer(path, 1), INVALID_HANDLE_VALUE);  // the one allowed instance exists
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // Disconnect ends the client's connection, but the instance is not listening again. A new client
  // therefore gets ERROR_PIPE_BUSY until the server connects once more.
  EXPECT_TRUE(DisconnectNamedPipe(server));
  CloseHandle(client);
  SetLastError(0);
  EXPECT_EQ(OpenClient(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A fresh ConnectNamedPipe puts the same instance back to listening, pending until the next
  // open.
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  client = OpenClient(path);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(server, &ov, &bytes, FALSE));
  CloseHandle(client);
  CloseHandle(server);
  CloseHandle(ov.hEvent);
}

TEST(Pipes, TenKilobytesWrittenAtOnceReadBackIn4096ByteReads) {
  const vt::WString path = PipePath("VeltoConf10K");
  Connection c(path);
  ASSERT_TRUE(c.ok());
  std::string sent(10240, '\0');
  // The pattern varies with the index, so a dropped or reordered chunk fails the final comparison.
  // For example, i = 300 gives 2100 + 1 = 2101, which is stored as 53 after truncation to char.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  Io write;
  // All 10240 bytes go out in one write. Its completion is awaited only after the loop, because
  // waiting on it before anything reads could hang on bytes that nobody drains.
  ASSERT_TRUE(Write(c.server, write, sent));
  std::string received;
  int reads = 0;
  // Each read returns at most 4096 bytes, so at least three reads (4096, 4096, 2048) are needed. A
  // fresh Io is used each time.
  while (received.size() < sent.size()) {
    Io read;
    ASSERT_TRUE(Read(c.client, read, 4096));
    ASSERT_TRUE(AwaitCompletion(read));
    ASSERT_EQ(read.error, ERROR_SUCCESS);
    ASSERT_GT(read.bytes, 0u);
    ASSERT_LE(read.bytes, 4096u);
    received.append(read.buffer.data(), read.bytes);
    ++reads;
  }
  EXPECT_EQ(received, sent);
  EXPECT_GE(reads, 3);
  ASSERT_TRUE(AwaitCompletion(write));
  EXPECT_EQ(write.error, ERROR_SUCCESS);
  EXPECT_EQ(write.bytes, 10240u);

  // And the other way, with a read already waiting when the bytes arrive.
  Io read;
  // The server read is issued before the client writes, so the bytes reach an already pending
  // read.
  ASSERT_TRUE(Read(c.server, read));
  Io reply;
  ASSERT_TRUE(Write(c.client, reply, "pong"));
  ASSERT_TRUE(AwaitCompletion(read));
  EXPECT_EQ(std::string(read.buffer.data(), read.bytes), "pong");
  ASSERT_TRUE(AwaitCompletion(reply));
  EXPECT_EQ(reply.bytes, 4u);
}

TEST(Pipes, EachEndSeesTheOtherClose) {
  // Runs once with the client closing and once with the server closing, each on its own path and
  // Connection.
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server closes");
    const vt::WString path = PipePath(client_closes ? "VeltoConfCloseC" : "VeltoConfCloseS");
    Connection c(path);
    ASSERT_TRUE(c.ok());
    // These are references into c. Setting closing to INVALID_HANDLE_VALUE below therefore keeps
    // the destructor from closing it again.
    HANDLE& closing = client_closes ? c.client : c.server;
    HANDLE& staying = client_closes ? c.server : c.client;
    Io pending;
    ASSERT_TRUE(Read(staying, pending));
    CloseHandle(closing);
    closing = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(AwaitCompletion(pending));
    // A read pending when the peer closes completes with ERROR_BROKEN_PIPE and no bytes.
    EXPECT_EQ(pending.error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(pending.bytes, 0u);
    // Later reads fail at once; writes as well.
    Io again;
    SetLastError(0);
    EXPECT_FALSE(Read(staying, again));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    Io write;
    SetLastError(0);
    EXPECT_FALSE(Write(staying, write, "x"));
    // A write to a pipe whose peer is gone fails with ERROR_NO_DATA, not ERROR_BROKEN_PIPE.
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    // A zero-length alertable wait runs any queued routines, so a routine wrongly queued by a
    // failed call would show up in the counts.
    SleepEx(0, TRUE);
    EXPECT_EQ(again.calls + write.calls, 0);  // failed calls queue no routine
  }
}

TEST(Pipes, ServerDisconnectEndsTheClientsReadAndRefusesItsWrites) {
  const vt::WString path = PipePath("VeltoConfDisconnect");
  Connection c(path);
  ASSERT_TRUE(c.ok());
  Io client_read, server_read;
  ASSERT_TRUE(Read(c.client, client_read));
  ASSERT_TRUE(Read(c.server, server_read));
  // Disconnect completes the pending reads on both ends with ERROR_PIPE_NOT_CONNECTED.
  EXPECT_TRUE(DisconnectNamedPipe(c.server));
  ASSERT_TRUE(AwaitCompletion(client_read));
  EXPECT_EQ(client_read.error, ERROR_PIPE_NOT_CONNECTED);
  EXPECT_EQ(client_read.bytes, 0u);
  ASSERT_TRUE(AwaitCompletion(server_read));
  EXPECT_EQ(server_read.error, ERROR_PIPE_NOT_CONNECTED);  // its own read ends too
  Io again;
  SetLastError(0);
  EXPECT_FALSE(Read(c.client, again));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  SetLastError(0);
  EXPECT_FALSE(DisconnectNamedPipe(c.server));  // once is enough
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  Io write;
  SetLastError(0);
  EXPECT_FALSE(Write(c.client, write, "late"));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  SetLastError(0);
  // DisconnectNamedPipe applies only to the serving end. On a client handle it reports
  // ERROR_NOT_SUPPORTED.
  EXPECT_FALSE(DisconnectNamedPipe(c.client));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Pipes, ClosingAHandleWithItsOwnReadPendingEndsTheRead) {
  const vt::WString path = PipePath("VeltoConfOwnClose");
  Connection c(path);
  ASSERT_TRUE(c.ok());
  Io read;
  ASSERT_TRUE(Read(c.client, read));
  // The read's OVERLAPPED and buffer stay valid because read outlives the handle until its routine
  // has run.
  CloseHandle(c.client);
  c.client = INVALID_HANDLE_VALUE;
  EXPECT_EQ(read.calls, 0);  // not before the next alertable wait
  ASSERT_TRUE(AwaitCompletion(read));
  // Wine reports ERROR_BROKEN_PIPE; Windows (and the emulation) ERROR_OPERATION_ABORTED.
  EXPECT_PRED2(OneOf, read.error, (std::vector<DWORD>{ERROR_BROKEN_PIPE, ERROR_OPERATION_ABORTED}));
  EXPECT_EQ(read.bytes, 0u);
}

struct Writer {
  // io lives in the struct rather than on the thread's stack frame, so the test can inspect it
  // after the thread exits.
  HANDLE pipe;
  Io io;
};

// Returns 1 if WriteFileEx failed, 2 if the write's routine did not run within 10 s, and 0
// otherwise. The routine runs on this thread because this thread issued the write.
DWORD WINAPI WriteAndAwait(LPVOID p) {
  auto* w = static_cast<Writer*>(p);
  if (!Write(w->pipe, w->io, "data")) return 1;
  return AwaitCompletion(w->io) ? 0 : 2;
}

TEST(Pipes, CompletionRoutinesRunOnlyInAlertableWaits) {
  const vt::WString path = PipePath("VeltoConfAlertable");
  Connection c(path);
  ASSERT_TRUE(c.ok());
  Io read;
  // The read is issued on the main thread, so its routine can run only in an alertable wait there.
  ASSERT_TRUE(Read(c.client, read));
  Writer w{c.server, {}};
  HANDLE thread = CreateThread(nullptr, 0, WriteAndAwait, &w, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 9;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(thread);
  // None of these waits may run the routine, whether or not the read has finished by now.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  Sleep(20);
  WaitForSingleObject(event, 20);
  WaitForSingleObjectEx(event, 20, FALSE);
  // Passing 0 as the flags leaves out MWMO_ALERTABLE, unlike the wait in RunEchoServer.
  MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, 0);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  EXPECT_EQ(read.calls, 0);
  // The first alertable wait runs the queued routine and returns WAIT_IO_COMPLETION.
  EXPECT_EQ(SleepEx(10000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(std::string(read.buffer.data(), read.bytes), "data");
  CloseHandle(event);
}

struct PlainWriter {
  vt::WString path;
  std::string data;
  DWORD written = 0;
  BOOL ok = FALSE;
};

// Opens write-only without FILE_FLAG_OVERLAPPED and writes everything in one blocking call.
// Closing the handle afterwards is what ends the reader's loop.
DWORD WINAPI OpenAndWritePlainly(LPVOID p) {
  auto* w = static_cast<PlainWriter*>(p);
  HANDLE pipe = CreateFileW(w->path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Returning early leaves ok FALSE and written 0, which the test's checks report.
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  w->ok = WriteFile(pipe, w->data.data(), static_cast<DWORD>(w->data.size()), &w->written, nullptr);
  CloseHandle(pipe);
  return 0;
}

TEST(Pipes, BlockingReadsAndWritesWithoutOverlapped) {
  PlainWriter w;
  w.path = PipePath("VeltoConfPlain");
  w.data.assign(10240, 'p');
  // Inbound only, one instance, and no overlapped flag, so ConnectNamedPipe and ReadFile below
  // block.
  HANDLE server = CreateNamedPipeW(w.path.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   1, 0, 0, 5000, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE writer = CreateThread(nullptr, 0, OpenAndWritePlainly, &w, 0, nullptr);
  // Blocks until the writer opens. If the writer opened first, the connect fails with
  // ERROR_PIPE_CONNECTED, which still means connected.
  if (!ConnectNamedPipe(server, nullptr)) {
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);  // the writer opened first
  }
  std::string received;
  char buffer[4096];
  DWORD n = 0;
  // Each blocking read returns up to 4096 bytes. ReadFile returns FALSE once the writer has closed
  // and all data has been read.
  while (ReadFile(server, buffer, sizeof(buffer), &n, nullptr)) {
    EXPECT_LE(n, sizeof(buffer));
    received.append(buffer, n);
  }
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);  // once the writer has closed its end
  EXPECT_EQ(received, w.data);
  EXPECT_EQ(WaitForSingleObject(writer, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.written, 10240u);
  CloseHandle(writer);
  CloseHandle(server);
}

// ---- 64 clients on one server thread ------------------------------------------------------

constexpr int kClients = 64;

struct EchoServer;

// One record per accepted client, allocated by the server thread and deleted after its pipe is
// closed. Separate read and write records let an echo write and the next read be pending at the
// same time.
struct Instance {
  Io read;
  Io write;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  EchoServer* server = nullptr;
};

struct EchoServer {
  vt::WString path;
  // A manual-reset event that the test sets to end the server loop when not every client was seen
  // leaving.
  HANDLE stop = nullptr;
  HANDLE ready = nullptr;  // set once the pipe exists
  int served = 0;     // clients whose pipe closed after the echo
  // Counts reads whose bytes were echoed back. The test expects one per client.
  int echoed = 0;
  std::vector<Instance*> instances;
};

void CALLBACK EchoRead(DWORD error, DWORD bytes, LPOVERLAPPED ov);

// Write completions need no action, because the echoed bytes stay in the Instance until the server
// thread deletes it.
void CALLBACK EchoWritten(DWORD, DWORD, LPOVERLAPPED) {}

// Each successful read echoes its bytes and queues the next read from inside the routine, so each
// instance cycles read, echo, read on the server thread. An error or a zero-byte read ends that
// cycle and counts the client as served.
void CALLBACK EchoRead(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
  // Subtracting offsetof(Instance, read) recovers the Instance, because read.ov is Io's first
  // member and so has the same address as inst->read.
  Instance* inst = reinterpret_cast<Instance*>(reinterpret_cast<char*>(ov) - offsetof(Instance, read));
  if (error != ERROR_SUCCESS || bytes == 0) {
    inst->server->served++;
    return;
  }
  // The bytes are copied because the next read reuses read.buffer while this write may still be
  // pending.
  inst->write.buffer.assign(inst->read.buffer.data(), inst->read.buffer.data() + bytes);
  inst->server->echoed++;
  WriteFileEx(inst->pipe, inst->write.buffer.data(), bytes, &inst->write.ov, EchoWritten);
  // A client that has already read its echo and left makes this fail at once.
  if (!ReadFileEx(inst->pipe, inst->read.buffer.data(), 4096, &inst->read.ov, EchoRead)) {
    inst->server->served++;
  }
}

// A single thread accepts all clients. Each signal of the connect event hands the connected
// instance to a new Instance, starts its read, and creates and connects the next listening
// instance. All echoing happens in routines during the alertable wait.
DWORD WINAPI RunEchoServer(LPVOID p) {
  auto* s = static_cast<EchoServer*>(p);
  OVERLAPPED connect{};
  // Created signalled. A connect that goes pending resets it and signals it when a client arrives.
  connect.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE listening = MakeServer(s->path);
  // The pipe exists before ready is set, so clients started afterwards find an instance.
  SetEvent(s->ready);
  ConnectNamedPipe(listening, &connect);  // pending, or the client came first
  // When the client came first, the connect completes at once and signals nothing. The event is
  // set here so that case takes the same path as a pending connect.
  if (GetLastError() == ERROR_PIPE_CONNECTED) SetEvent(connect.hEvent);
  HANDLE handles[2] = {connect.hEvent, s->stop};
  // served advances only inside routines, so the condition is rechecked after every wake. The loop
  // ends once 64 clients have left.
  while (s->served < kClients) {
    // WAIT_IO_COMPLETION means routines ran and WAIT_OBJECT_0 + 2 means input arrived. Both just
    // loop again.
    const DWORD r = MsgWaitForMultipleObjectsEx(2, handles, INFINITE, QS_ALLINPUT, MWMO_ALERTABLE);
    if (r == WAIT_OBJECT_0) {
      auto* inst = new Instance;
      inst->server = s;
      // The connected instance moves into the new Instance, and listening gets a fresh instance
      // below.
      inst->pipe = listening;
      s->instances.push_back(inst);
      ReadFileEx(inst->pipe, inst->read.buffer.data(), 4096, &inst->read.ov, EchoRead);
      listening = MakeServer(s->path);
      if (!ConnectNamedPipe(listening, &connect) && GetLastError() == ERROR_PIPE_CONNECTED) {
        SetEvent(connect.hEvent);
      }
    } else if (r != WAIT_IO_COMPLETION && r != WAIT_OBJECT_0 + 2) {
      break;  // stopped
    }
  }
  CloseHandle(listening);
  for (Instance* inst : s->instances) CloseHandle(inst->pipe);
  SleepEx(0, TRUE);  // the routines of the closed handles run here, before the records go
  for (Instance* inst : s->instances) delete inst;
  CloseHandle(connect.hEvent);
  return 0;
}

struct EchoClient {
  vt::WString path;
  int index = 0;
  bool ok = false;
};

// Retries when the pipe is busy: it waits up to 5 s for an instance to listen and tries again, for
// up to 1000 attempts. Any other open error gives up.
DWORD WINAPI RunEchoClient(LPVOID p) {
  auto* c = static_cast<EchoClient*>(p);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 1000 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = OpenClient(c->path);
    if (pipe == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_PIPE_BUSY) return 1;
      WaitNamedPipeW(c->path.c_str(), 5000);
    }
  }
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  // Each client sends a distinct text and expects the same bytes back. For example, index 7 sends
  // "client 7", which is 8 bytes.
  const std::string text = "client " + std::to_string(c->index);
  Io write, read;
  std::string echo;
  if (Write(pipe, write, text)) {
    // Keeps reading until as many bytes have come back as were sent, since the echo may arrive in
    // parts.
    while (echo.size() < text.size()) {
      if (!Read(pipe, read) || !AwaitCompletion(read) || read.error != ERROR_SUCCESS) break;
      echo.append(read.buffer.data(), read.bytes);
    }
    // The write's routine must run before write leaves scope, because it points at write's
    // OVERLAPPED and buffer.
    AwaitCompletion(write);
  }
  c->ok = echo == text;
  // Closing makes the server's pending read on this instance fail, which counts the client as
  // served.
  CloseHandle(pipe);
  return 0;
}

TEST(Pipes, SixtyFourClientsShareOneServerThread) {
  EchoServer server;
  server.path = PipePath("VeltoConf64");
  server.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  server.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE server_thread = CreateThread(nullptr, 0, RunEchoServer, &server, 0, nullptr);
  // The clients start only after the first instance exists. Later instances appear as the server
  // accepts clients.
  ASSERT_EQ(WaitForSingleObject(server.ready, 10000), WAIT_OBJECT_0);
  std::vector<EchoClient> clients(kClients);
  std::vector<HANDLE> threads;
  for (int i = 0; i < kClients; ++i) {
    clients[i].path = server.path;
    clients[i].index = i;
    threads.push_back(CreateThread(nullptr, 0, RunEchoClient, &clients[i], 0, nullptr));
  }
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  int ok = 0;
  for (const auto& c : clients) ok += c.ok ? 1 : 0;
  EXPECT_EQ(ok, kClients);
  // If the server has not seen every client leave within 20 s, stop ends its loop. The thread is
  // then joined before server goes out of scope.
  if (WaitForSingleObject(server_thread, 20000) != WAIT_OBJECT_0) {
    SetEvent(server.stop);
    WaitForSingleObject(server_thread, INFINITE);
    ADD_FAILURE() << "the server did not see every client leave";
  }
  EXPECT_EQ(server.echoed, kClients);
  EXPECT_EQ(server.served, kClients);
  CloseHandle(server_thread);
  CloseHandle(server.stop);
  CloseHandle(server.ready);
}

// ---- names, security, bad input ----------------------------------------------------------

TEST(Pipes, NamesUpTo118CharactersWorkAndIgnoreCase) {
  // The name is 118 characters long. Every seventh position gets a letter by index; for example, i
  // = 28 gives 'A' + 2 = 'C'.
  vt::WString name(118, u'n');
  for (size_t i = 0; i < name.size(); i += 7) name[i] = static_cast<vt::WChar>(u'A' + i % 26);
  const vt::WString stem = UniqueName("VeltoConfLong");
  // The unique stem overwrites the start without changing the length, as long as it fits within
  // 118 characters.
  name.replace(0, stem.size(), stem);
  // The prefix is mixed case here. The open below lowercases the whole path, prefix and name
  // alike.
  const vt::WString path = vt::WString(TEXT("\\\\.\\Pipe\\")) + name;
  HANDLE server = MakeServer(path);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  vt::WString other_case = vt::WString(TEXT("\\\\.\\PIPE\\")) + name;
  for (auto& ch : other_case) ch = vt::ToLowerAscii(ch);
  HANDLE client = OpenClient(other_case);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  CloseHandle(server);
}

TEST(Pipes, NamesBeyondTheLimitAreRefused) {
  // 300 characters is well past the 118 the previous test shows working.
  const vt::WString path = vt::WString(TEXT("\\\\.\\pipe\\")) + vt::WString(300, u'x');
  SetLastError(0);
  EXPECT_EQ(MakeServer(path), INVALID_HANDLE_VALUE);
  const DWORD create_error = GetLastError();
  SetLastError(0);
  EXPECT_EQ(OpenClient(path), INVALID_HANDLE_VALUE);
  const DWORD open_error = GetLastError();
  EXPECT_EQ(create_error, ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(open_error, ERROR_FILE_NOT_FOUND);  // no pipe can have such a name
  SetLastError(0);
  // The wait reports ERROR_PATH_NOT_FOUND for this name, unlike the open.
  EXPECT_FALSE(WaitNamedPipeW(path.c_str(), 10));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The serving end's attributes: a NULL DACL (everyone may open) and a low integrity label.
TEST(PipeSecurity, ServerAttributesWithNullDaclAndLowLabel) {
  // Zero-filled and sized for an absolute descriptor, which the Set calls below fill in.
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, SECURITY_DESCRIPTOR_MIN_LENGTH));
  ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  // DaclPresent is TRUE and the DACL pointer is null.
  ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE));
  PSECURITY_DESCRIPTOR label = nullptr;
  // The call allocates a self-relative descriptor holding the label, which is later freed with
  // LocalFree. Only its SACL is used.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(TEXT("S:(ML;;;;;LW)"), SDDL_REVISION_1,
                                                                   &label, nullptr));
  BOOL present = FALSE, defaulted = TRUE;
  PACL sacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorSacl(label, &present, &sacl, &defaulted));
  EXPECT_TRUE(present);
  ASSERT_NE(sacl, nullptr);
  EXPECT_EQ(sacl->AceCount, 1);
  EXPECT_FALSE(defaulted);
  // sd now points at the SACL inside label, so label is freed only after the pipe has been created
  // with sd.
  ASSERT_TRUE(SetSecurityDescriptorSacl(sd, TRUE, sacl, FALSE));
  // bInheritHandle is TRUE, so the server handle is marked inheritable.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, TRUE};

  const vt::WString path = PipePath("VeltoConfSecure");
  HANDLE server = MakeServer(path, PIPE_UNLIMITED_INSTANCES, &sa);
  EXPECT_NE(server, INVALID_HANDLE_VALUE);
  LocalFree(label);
  HeapFree(GetProcessHeap(), 0, sd);
  HANDLE client = OpenClient(path);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  CloseHandle(client);
  CloseHandle(server);

  PSECURITY_DESCRIPTOR bad = nullptr;
  // A truncated SDDL string is rejected by the parser.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(TEXT("S:(ML;;;;;"), SDDL_REVISION_1,
                                                                    &bad, nullptr));
}

TEST(Pipes, InvalidHandlesAndMisuseGiveWin32Errors) {
  // This handle value was never opened by this test. Each of the four calls must fail with
  // ERROR_INVALID_HANDLE.
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0));
  Io io;
  struct Case {
    const char* name;
    std::function<BOOL()> call;
  };
  const Case cases[] = {
      {"ReadFileEx", [&] { return Read(bogus, io); }},
      {"WriteFileEx", [&] { return Write(bogus, io, "x"); }},
      {"ConnectNamedPipe", [&] { return ConnectNamedPipe(bogus, &io.ov); }},
      {"DisconnectNamedPipe", [&] { return DisconnectNamedPipe(bogus); }},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name;
  }
  // Misuse of real pipe handles, and names that are not pipes.
  const vt::WString path = PipePath("VeltoConfMisuse");
  HANDLE server = MakeServer(path);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE listening = MakeServer(path);  // a second instance nobody opens
  HANDLE client = OpenClient(path);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // Message read mode is valid only on message-type pipes, and every instance here is byte-typed.
  DWORD message_mode = PIPE_READMODE_MESSAGE;
  const vt::WString not_a_pipe = TEXT("C:\\not\\a\\pipe");
  const Case misuse[] = {
      {"read a listening instance", [&] { return Read(listening, io); }},
      {"write a listening instance", [&] { return Write(listening, io, "x"); }},
      {"disconnect a listening instance", [&] { return DisconnectNamedPipe(listening); }},
      {"connect a client end", [&] { return ConnectNamedPipe(client, &io.ov); }},
      {"read into no buffer", [&] { return ReadFileEx(client, nullptr, 10, &io.ov, Record); }},
      {"message mode on a byte pipe", [&] { return SetNamedPipeHandleState(client, &message_mode, nullptr, nullptr); }},
      {"create with no name",
       [&] { return static_cast<BOOL>(CreateNamedPipeW(nullptr, PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr) !=
                                      INVALID_HANDLE_VALUE); }},
      {"create a file path",
       [&] { return static_cast<BOOL>(CreateNamedPipeW(not_a_pipe.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0,
                                                       nullptr) != INVALID_HANDLE_VALUE); }},
  };
  // The entries are matched to misuse by index, and both arrays have eight. The loop bound is
  // taken from expected.
  const DWORD expected[] = {ERROR_PIPE_LISTENING, ERROR_PIPE_LISTENING, ERROR_PIPE_LISTENING,
                            ERROR_INVALID_FUNCTION, ERROR_NOACCESS, ERROR_INVALID_PARAMETER,
                            ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME};
  for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
    SetLastError(0);
    EXPECT_FALSE(misuse[i].call()) << misuse[i].name;
    EXPECT_EQ(GetLastError(), expected[i]) << misuse[i].name;
  }
  // None of the failed calls may have queued a Record routine on io.
  SleepEx(0, TRUE);
  EXPECT_EQ(io.calls, 0);
  // listening was not checked on creation but is still closed here along with the others.
  for (HANDLE h : {client, listening, server}) CloseHandle(h);
}

}  // namespace
