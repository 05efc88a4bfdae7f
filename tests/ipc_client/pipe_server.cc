/*
 * A scripted named-pipe server whose pipe work all runs on one thread it owns. Loop waits
 * alertably on the connect event; Listen creates an instance and starts an overlapped
 * ConnectNamedPipe, and Accept turns each connected instance into a Connection, starts its reads
 * and listens again. ReadDone appends each chunk to the connection's buffer and Parse cuts
 * complete frames out of it into ReceivedRequest records. Test-thread calls reach the server
 * thread as APCs through Execute, which blocks until the command is done. accepted_, requests_ and
 * gone_ are shared under lock_, with changed_ notified on every change, while everything else is
 * touched only on the server thread.
 */
#include "tests/ipc_client/pipe_server.h"

#include <chrono>
#include <functional>

using namespace win32;

namespace ipc_client_test {

namespace {

// Frame header layout, as written by RawFrame and read by Parse: bytes 0, 1 and 2 (the one-way
// flag), a count at offset 4, a 24-byte name field at 16, the id at 40 and the body length at 44.
constexpr size_t kHeaderSize = 48;
// Each read asks for this much, so a frame can span several reads or share one with others; Parse
// copes with both through the inbound buffer.
constexpr DWORD kChunk = 4096;
// How long the server thread, when it stops, waits for its I/O in flight to end.
constexpr DWORD kDrainMs = 2000;

// Little-endian, with no bounds check: `out` must already hold at + 4 bytes. For example,
// 0x01020304 is stored as 04 03 02 01.
void Put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t Get32(const std::string& in, size_t at) {
  uint32_t v = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending into the higher
  // bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

}  // namespace

vt::WString UniqueChannel(const char* stem) {
  static volatile LONG counter = 0;
  // The interlocked counter gives concurrent callers distinct suffixes: stem "Ids" in process 1234
  // gives "VeltoIpcClient_Ids_1234_1" first, then "..._2".
  const std::string name = std::string("VeltoIpcClient_") + stem + "_" + std::to_string(GetCurrentProcessId()) +
                           "_" + std::to_string(InterlockedIncrement(&counter));
  return vt::Utf8ToUtf16(name);
}

std::string RawFrame(uint8_t byte0, uint8_t byte1, int32_t count, int32_t id, uint32_t announced,
                     const std::string& body) {
  std::string frame(kHeaderSize, '\0');
  frame[0] = static_cast<char>(byte0);
  frame[1] = static_cast<char>(byte1);
  Put32(frame, 4, static_cast<uint32_t>(count));
  Put32(frame, 40, static_cast<uint32_t>(id));
  // The announced length is written as given, not taken from the body, so a test can announce more
  // or fewer bytes than it sends.
  Put32(frame, 44, announced);
  return frame + body;
}

std::string DataFrame(int32_t id, const std::string& body) {
  return RawFrame(1, 1, 0, id, static_cast<uint32_t>(body.size()), body);
}

std::string EndFrame(int32_t id, int32_t count, const std::string& body) {
  return RawFrame(1, 0, count, id, static_cast<uint32_t>(body.size()), body);
}

// ---- server ------------------------------------------------------------------------------

struct PipeServer::Command {
  // Returns true when finished; false means an I/O completion will finish it later through Finish.
  std::function<bool(Command*)> body;
  HANDLE done = nullptr;
  bool ok = true;
};

struct PipeServer::Connection {
  // ReadFileEx and WriteFileEx leave hEvent to the caller, so both OVERLAPPEDs carry this
  // Connection's address for the completion routines.
  OVERLAPPED read_ov{};   // hEvent: this connection
  OVERLAPPED write_ov{};
  PipeServer* owner = nullptr;
  size_t index = 0;
  HANDLE pipe = nullptr;
  char buffer[kChunk] = {};
  std::string inbound;
  std::string outbound;
  // The Command of the write in flight, cleared by WriteDone before it finishes that command.
  Command* writer = nullptr;
  // The count of reads and writes issued and not yet completed; Loop's drain waits for it to reach
  // zero.
  int pending = 0;
};

PipeServer::PipeServer(const vt::WString& channel, DWORD maxInstances)
    : path_(vt::WString(TEXT("\\\\.\\pipe\\")) + channel), max_instances_(maxInstances) {
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, &PipeServer::ThreadMain, this, 0, nullptr);
  // Blocks until the thread has tried to create the first instance, so Ok() means something once
  // construction returns; if the thread was never created, ok_ stays false.
  if (thread_ != nullptr) WaitForSingleObject(ready_, INFINITE);
}

PipeServer::~PipeServer() {
  if (thread_ != nullptr) {
    // stop_ is set on the server thread itself; the alertable wait then returns WAIT_IO_COMPLETION
    // and the loop sees the flag.
    Execute([this](Command*) {
      stop_ = true;
      return true;
    });
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  CloseHandle(ready_);
}

DWORD WINAPI PipeServer::ThreadMain(LPVOID self) {
  static_cast<PipeServer*>(self)->Loop();
  return 0;
}

void PipeServer::Loop() {
  // A manual-reset event, signalled by the completion of ConnectNamedPipe or directly by Listen.
  connect_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ok_ = Listen();
  SetEvent(ready_);
  while (!stop_) {
    // The alertable wait is where command APCs and read/write completion routines run; after any
    // of them, the loop checks stop_ again.
    const DWORD result = WaitForSingleObjectEx(connect_.hEvent, INFINITE, TRUE);
    if (result == WAIT_IO_COMPLETION) continue;
    if (result != WAIT_OBJECT_0) break;
    ResetEvent(connect_.hEvent);
    // listening_ is null when Listen could not create an instance; CloseConnection retries it
    // later.
    if (listening_ != nullptr) Accept();
  }
  // Close everything, then let the completions of what was in flight run before the memory
  // they write into goes.
  if (listening_ != nullptr) CloseHandle(listening_);
  listening_ = nullptr;
  for (auto& c : connections_) {
    if (c->pipe != nullptr) CloseHandle(c->pipe);
    c->pipe = nullptr;
  }
  // Closing the handles makes the reads and writes in flight complete with errors, but their
  // routines run only during an alertable wait, so the loop sleeps alertably, for at most kDrainMs
  // in all, before the Connections are freed.
  const DWORD start = GetTickCount();
  for (;;) {
    int pending = 0;
    for (auto& c : connections_) pending += c->pending;
    const DWORD spent = GetTickCount() - start;
    if (pending == 0 || spent >= kDrainMs) break;
    SleepEx(kDrainMs - spent, TRUE);
  }
  connections_.clear();
  CloseHandle(connect_.hEvent);
}

bool PipeServer::Listen() {
  // An instance already waiting for a client is kept, so repeated calls do not pile up instances.
  if (listening_ != nullptr) return true;
  HANDLE pipe = CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, max_instances_, 0, 0, 5000,
                                 nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;  // every instance taken: again once one closes
  listening_ = pipe;
  if (!ConnectNamedPipe(pipe, &connect_)) {
    const DWORD error = GetLastError();
    // The client connected between creation and connect; the event is set by hand so Loop still
    // accepts it.
    if (error == ERROR_PIPE_CONNECTED) {
      SetEvent(connect_.hEvent);
    } else if (error != ERROR_IO_PENDING) {
      CloseHandle(pipe);
      listening_ = nullptr;
      return false;
    }
  } else {
    SetEvent(connect_.hEvent);
  }
  return true;
}

void PipeServer::Accept() {
  auto c = std::make_unique<Connection>();
  c->owner = this;
  c->pipe = listening_;
  // The index is the connection's position in connections_, and gone_ gains one entry per accept,
  // so both stay indexed alike.
  c->index = connections_.size();
  listening_ = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++accepted_;
    gone_.push_back(false);
  }
  changed_.notify_all();
  Connection& added = *c;
  connections_.push_back(std::move(c));
  StartRead(added);
  Listen();
}

bool PipeServer::StartRead(Connection& c) {
  c.read_ov = OVERLAPPED{};
  c.read_ov.hEvent = &c;
  ++c.pending;
  // A closed pipe makes this fail, and the connection is then marked gone; that is how a
  // connection closed by the server ends its read chain.
  if (c.pipe != nullptr && ReadFileEx(c.pipe, c.buffer, kChunk, &c.read_ov, &PipeServer::ReadDone)) return true;
  --c.pending;
  {
    std::lock_guard<std::mutex> guard(lock_);
    gone_[c.index] = true;
  }
  changed_.notify_all();
  return false;
}

void WINAPI PipeServer::ReadDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* c = static_cast<Connection*>(overlapped->hEvent);
  PipeServer* self = c->owner;
  --c->pending;
  // An error or a zero-byte read means the client side is gone; no new read is issued, so pending
  // can reach zero.
  if (error != ERROR_SUCCESS || bytes == 0) {
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->gone_[c->index] = true;
    }
    self->changed_.notify_all();
    return;
  }
  c->inbound.append(c->buffer, bytes);
  self->Parse(*c);
  self->StartRead(*c);
}

void PipeServer::Parse(Connection& c) {
  while (c.inbound.size() >= kHeaderSize) {
    const uint32_t length = Get32(c.inbound, 44);
    // The subtraction cannot wrap because the loop condition already ensures 48 header bytes. With
    // 60 bytes buffered and a length of 20, 68 are needed, so Parse waits for the next read.
    if (c.inbound.size() - kHeaderSize < length) return;
    ReceivedRequest r;
    r.connection = c.index;
    r.oneWay = static_cast<uint8_t>(c.inbound[2]);
    const std::string name_field = c.inbound.substr(16, 24);
    // With no 0 in the field, find gives npos and all 24 bytes are kept.
    r.name = name_field.substr(0, name_field.find('\0'));
    r.id = static_cast<int32_t>(Get32(c.inbound, 40));
    r.body = c.inbound.substr(kHeaderSize, length);
    c.inbound.erase(0, kHeaderSize + length);
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(std::move(r));
    }
    changed_.notify_all();
  }
}

void PipeServer::CloseConnection(Connection& c, bool disconnect) {
  // An already closed connection is left alone, so a second Close or Disconnect does nothing.
  if (c.pipe == nullptr) return;
  if (disconnect) DisconnectNamedPipe(c.pipe);
  CloseHandle(c.pipe);
  c.pipe = nullptr;
  Listen();  // an instance may have become free
}

// ---- commands ----------------------------------------------------------------------------

void CALLBACK PipeServer::RunCommand(ULONG_PTR parameter) {
  auto* command = reinterpret_cast<Command*>(parameter);
  // A body that returns false leaves done unset; WriteDone sets it through Finish.
  if (command->body(command)) SetEvent(command->done);
}

void PipeServer::Finish(Command* command, bool ok) {
  command->ok = ok;
  SetEvent(command->done);
}

bool PipeServer::Execute(const std::function<bool(Command*)>& body) {
  // On the heap: a command that never finishes (the test fails then) must not point into a
  // stack frame that is gone.
  auto* command = new Command;
  command->body = body;
  command->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!QueueUserAPC(&PipeServer::RunCommand, thread_, reinterpret_cast<ULONG_PTR>(command))) return false;
  // On a failed queue or a time-out the command is not freed, since the server thread may still
  // run it later.
  if (WaitForSingleObject(command->done, kWaitMs) != WAIT_OBJECT_0) return false;
  const bool ok = command->ok;
  CloseHandle(command->done);
  delete command;
  return ok;
}

bool PipeServer::Write(size_t connection, const std::string& bytes) {
  return Execute([this, connection, bytes](Command* command) {
    if (connection >= connections_.size() || connections_[connection]->pipe == nullptr) {
      command->ok = false;
      return true;
    }
    Connection& c = *connections_[connection];
    // Copied into the connection because the buffer must stay valid until WriteDone runs.
    c.outbound = bytes;
    c.writer = command;
    c.write_ov = OVERLAPPED{};
    c.write_ov.hEvent = &c;
    ++c.pending;
    if (!WriteFileEx(c.pipe, c.outbound.data(), static_cast<DWORD>(c.outbound.size()), &c.write_ov,
                     &PipeServer::WriteDone)) {
      --c.pending;
      c.writer = nullptr;
      command->ok = false;
      return true;
    }
    return false;  // WriteDone finishes it
  });
}

void WINAPI PipeServer::WriteDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* c = static_cast<Connection*>(overlapped->hEvent);
  --c->pending;
  Command* command = c->writer;
  c->writer = nullptr;
  // Succeeds only when the whole buffer was written without error.
  if (command != nullptr) Finish(command, error == ERROR_SUCCESS && bytes == c->outbound.size());
}

void PipeServer::Close(size_t connection) {
  Execute([this, connection](Command*) {
    if (connection < connections_.size()) CloseConnection(*connections_[connection], false);
    return true;
  });
}

void PipeServer::Disconnect(size_t connection) {
  Execute([this, connection](Command*) {
    if (connection < connections_.size()) CloseConnection(*connections_[connection], true);
    return true;
  });
}

// ---- what the test sees ------------------------------------------------------------------

template <class Predicate>
bool PipeServer::WaitUntil(Predicate done, DWORD ms) {
  std::unique_lock<std::mutex> guard(lock_);
  // wait_for with a predicate returns the predicate's last value, so a time-out gives false; lock_
  // is held whenever the predicate runs.
  return changed_.wait_for(guard, std::chrono::milliseconds(ms), done);
}

bool PipeServer::WaitForConnections(size_t count, DWORD ms) {
  return WaitUntil([&] { return accepted_ >= count; }, ms);
}

bool PipeServer::WaitForRequests(size_t count, DWORD ms) {
  return WaitUntil([&] { return requests_.size() >= count; }, ms);
}

bool PipeServer::WaitForClientGone(size_t connection) {
  // The bounds check covers a connection that has not been accepted yet.
  return WaitUntil([&] { return connection < gone_.size() && gone_[connection]; });
}

size_t PipeServer::Connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return accepted_;
}

std::vector<ReceivedRequest> PipeServer::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

ReceivedRequest PipeServer::Request(size_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  // An index out of range gives a value-initialized record: empty strings and zero numbers.
  return index < requests_.size() ? requests_[index] : ReceivedRequest{};
}

}  // namespace ipc_client_test
