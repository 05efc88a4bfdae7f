// A scripted pipe server for the client tests. It speaks the frames itself (it does not use the
// library's framing code): it accepts clients on \\.\pipe\<channel>, records every request frame
// they write, and writes whatever a test tells it to (data and end frames, garbage, half frames),
// closing a client's pipe when told.
//
// All pipe work runs on the server's own thread, in overlapped I/O with completion routines;
// the test's commands reach that thread as APCs and return once they have been carried out.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/win32.h"

namespace ipc_client_test {

// How long a test waits for something that is bound to happen before it gives up.
constexpr win32::DWORD kWaitMs = 10000;

// A channel name unique to this process and `stem` (pipe and window names are machine-wide
// under Wine).
vt::WString UniqueChannel(const char* stem);

// A frame as the server writes it: a response data frame, an end frame announcing `count` data
// frames, or any header at all.
std::string DataFrame(int32_t id, const std::string& body);
std::string EndFrame(int32_t id, int32_t count, const std::string& body = std::string());
std::string RawFrame(uint8_t byte0, uint8_t byte1, int32_t count, int32_t id, uint32_t announced,
                     const std::string& body);

struct ReceivedRequest {
  size_t connection;  // index in accept order
  uint8_t oneWay;     // header byte 2
  std::string name;   // the header's name field up to its 0
  int32_t id;
  std::string body;
};

class PipeServer {
 public:
  // Serves the pipe with at most `maxInstances` instances (each connected client holds one).
  explicit PipeServer(const vt::WString& channel,
                      win32::DWORD maxInstances = 255 /* PIPE_UNLIMITED_INSTANCES */);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // The pipe path, "\\.\pipe\<channel>".
  const vt::WString& Path() const { return path_; }
  // Whether the first instance could be created.
  bool Ok() const { return ok_; }

  // Wait (up to kWaitMs) until so many clients have connected / requests have arrived in all,
  // or the client of `connection` has closed its end.
  bool WaitForConnections(size_t count, win32::DWORD ms = kWaitMs);
  bool WaitForRequests(size_t count, win32::DWORD ms = kWaitMs);
  bool WaitForClientGone(size_t connection);
  size_t Connections() const;
  std::vector<ReceivedRequest> Requests() const;
  ReceivedRequest Request(size_t index) const;

  // Writes the bytes to a client; returns once they are written (false if the write failed).
  bool Write(size_t connection, const std::string& bytes);
  bool SendData(size_t connection, int32_t id, const std::string& body) {
    return Write(connection, DataFrame(id, body));
  }
  bool SendEnd(size_t connection, int32_t id, int32_t count) { return Write(connection, EndFrame(id, count)); }
  // Closes the server end of a client's pipe (the client's read fails: a broken pipe).
  void Close(size_t connection);
  // Disconnects a client with DisconnectNamedPipe, then closes the instance.
  void Disconnect(size_t connection);

 private:
  struct Connection;
  struct Command;
  static win32::DWORD WINAPI ThreadMain(win32::LPVOID self);
  static void CALLBACK RunCommand(win32::ULONG_PTR command);
  static void WINAPI ReadDone(win32::DWORD error, win32::DWORD bytes, win32::LPOVERLAPPED overlapped);
  static void WINAPI WriteDone(win32::DWORD error, win32::DWORD bytes, win32::LPOVERLAPPED overlapped);
  void Loop();
  bool Listen();
  void Accept();
  bool StartRead(Connection& c);
  void Parse(Connection& c);
  void CloseConnection(Connection& c, bool disconnect);
  // Runs `body` on the server thread; it returns true when done, or false when an I/O
  // completion will finish the command (through Finish).
  bool Execute(const std::function<bool(Command*)>& body);
  static void Finish(Command* command, bool ok);
  template <class Predicate>
  bool WaitUntil(Predicate done, win32::DWORD ms = kWaitMs);

  vt::WString path_;
  win32::DWORD max_instances_;
  bool ok_ = false;
  win32::HANDLE thread_ = nullptr;
  win32::HANDLE ready_ = nullptr;
  // Server thread only.
  win32::HANDLE listening_ = nullptr;  // INVALID_HANDLE_VALUE-free: null when none
  win32::OVERLAPPED connect_{};
  bool want_listen_ = true;
  bool stop_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  // Shared with the test thread.
  mutable std::mutex lock_;
  std::condition_variable changed_;
  size_t accepted_ = 0;
  std::vector<ReceivedRequest> requests_;
  std::vector<bool> gone_;
};

}  // namespace ipc_client_test
