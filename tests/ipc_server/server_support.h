// Support for the serving end's tests: a client that speaks the pipe frames itself (the tests
// of the serving end do not depend on the client end), a log watcher that can wait for a line,
// and a small request/response record.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "ipc/data.h"
#include "ipc/frame.h"
#include "ipc/ipc_message.h"
#include "platform/win32.h"
#include "tests/support/log_capture.h"

namespace server_test {

// A channel name no other test (or test process) uses.
vt::WString UniqueChannel(const char* stem);
vt::WString PipePathOf(const vt::WString& channel);

// A record of a number and a text.
struct TextRecord : ipc::Data {
  TextRecord() = default;
  TextRecord(int32_t n, std::string t) : number(n), text(std::move(t)) {}
  void Save(ipc::oarchive* archive) override;
  void Load(ipc::iarchive* archive) override;
  int32_t number = 0;
  std::string text;
};
std::string Encode(ipc::Data& record);
TextRecord DecodeText(const std::string& body);

struct Frame {
  ipc::IPCMessageHeader header;
  std::string body;
};

// The client end of one pipe connection, driven from the thread that made it: overlapped
// I/O whose completion routines run in this object's own alertable waits.
class RawClient {
 public:
  // Opens the channel's pipe, waiting while every instance is busy. Check ok().
  explicit RawClient(const vt::WString& channel, win32::DWORD limitMs = 10000);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
  win32::DWORD open_error() const { return open_error_; }

  // Writes a request frame; true once the write has completed.
  bool SendRequest(const std::string& name, int32_t id, const std::string& body, uint8_t oneWay = 0);
  // Writes bytes as they are.
  bool WriteRaw(const std::string& bytes);
  // The next frame from the server; false when the pipe closed or the limit passed first.
  bool ReadFrame(Frame* frame, win32::DWORD limitMs = 10000);
  // Reads until the server closes the pipe; true if it did within the limit. Frames that
  // arrive meanwhile are kept for ReadFrame.
  bool WaitClosed(win32::DWORD limitMs = 10000);
  // Closes the pipe (the read in flight ends before this returns).
  void Close();

 private:
  static void CALLBACK ReadDone(win32::DWORD error, win32::DWORD bytes, win32::LPOVERLAPPED ov);
  static void CALLBACK WriteDone(win32::DWORD error, win32::DWORD bytes, win32::LPOVERLAPPED ov);
  // Waits alertably for the next read to complete. False on time-out.
  bool Pump(win32::DWORD limitMs);

  struct Op {
    win32::OVERLAPPED ov{};  // first: the routine finds the Op from it
    RawClient* owner = nullptr;
    bool pending = false;
    win32::DWORD error = 0;
    win32::DWORD bytes = 0;
  };
  win32::HANDLE pipe_ = INVALID_HANDLE_VALUE;
  win32::DWORD open_error_ = 0;
  Op read_;
  Op write_;
  unsigned char buffer_[ipc::kPipeChunkSize];
  std::string out_;
  ipc::FrameReassembler reassembler_;
  std::deque<Frame> frames_;
  bool closed_ = false;
};

// Collects every log line while it lives; a test can wait for a line to appear.
using LogWatch = testing_support::LogCapture;

// A manual-reset event that tests hand to listeners.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set();
  bool Wait(win32::DWORD limitMs = 10000) const;
  bool IsSet() const { return Wait(0); }

 private:
  win32::HANDLE handle_;
};

// Log texts, as UTF-8.
std::string Utf8(const vt::WString& text);

}  // namespace server_test
