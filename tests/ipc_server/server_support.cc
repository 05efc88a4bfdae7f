/*
 * Supports the server tests: it makes channel names unique per process and per call, encodes and
 * decodes TextRecord through the library archives, and drives a named pipe by hand through
 * RawClient. RawClient uses overlapped I/O with completion routines, so ReadDone and WriteDone run
 * only while this thread waits alertably in SleepEx. WriteRaw, Pump, ReadFrame, WaitClosed and
 * Close loop on that wait until an operation's pending flag clears or their time runs out.
 * Received bytes pass through the reassembler, which queues whole frames for ReadFrame.
 */
#include "tests/ipc_server/server_support.h"

#include <memory>

#include "ipc/archive.h"
#include "suite/log/log.h"

using namespace win32;

namespace server_test {

vt::WString UniqueChannel(const char* stem) {
  // The counter is shared by every call in the process, and InterlockedIncrement keeps two threads
  // from getting the same number; the process id keeps names apart across test processes. For
  // example, stem "A" in process 40 gives "A_40_1", then "A_40_2".
  static volatile LONG counter = 0;
  const std::string name = std::string(stem) + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                           std::to_string(InterlockedIncrement(&counter));
  return vt::Utf8ToUtf16(name);
}

vt::WString PipePathOf(const vt::WString& channel) { return TEXT("\\\\.\\Pipe\\") + channel; }

std::string Utf8(const vt::WString& text) { return vt::Utf16ToUtf8(text); }

void TextRecord::Save(ipc::oarchive* archive) {
  archive->WriteInt32(number);
  archive->WriteString(text);
}

void TextRecord::Load(ipc::iarchive* archive) {
  archive->ReadInt32(number);
  archive->ReadString(text);
}

std::string Encode(ipc::Data& record) {
  std::unique_ptr<ipc::oarchive> archive(ipc::CreateOArchive());
  record.Save(archive.get());
  return archive->GetData();
}

TextRecord DecodeText(const std::string& body) {
  TextRecord record;
  std::unique_ptr<ipc::iarchive> archive(ipc::CreateIArchive(body));
  // A body the archive cannot read yields number -1 instead of an exception, so a test can check
  // it as a value.
  try {
    record.Load(archive.get());
  } catch (const std::exception&) {
    record.number = -1;
  }
  return record;
}

// ---- RawClient --------------------------------------------------------------------------------

RawClient::RawClient(const vt::WString& channel, DWORD limitMs) {
  read_.owner = this;
  write_.owner = this;
  const vt::WString path = PipePathOf(channel);
  const DWORD start = GetTickCount();
  for (;;) {
    pipe_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe_ != INVALID_HANDLE_VALUE) break;
    open_error_ = GetLastError();
    const DWORD spent = GetTickCount() - start;
    // Only a busy pipe is retried; any other error leaves pipe_ invalid with open_error_ kept. The
    // unsigned tick difference stays correct across a tick-count wraparound.
    if (open_error_ != ERROR_PIPE_BUSY || spent >= limitMs) return;
    WaitNamedPipeW(path.c_str(), limitMs - spent);  // wakes as soon as an instance listens
  }
  DWORD mode = PIPE_READMODE_BYTE;
  SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
  // The operations in flight end now; their buffers are ours until their routines have run.
  for (int i = 0; i < 100 && (read_.pending || write_.pending); ++i) SleepEx(100, TRUE);
  closed_ = true;
}

void CALLBACK RawClient::ReadDone(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
  Op* op = reinterpret_cast<Op*>(ov);
  // Clearing pending is what the waiting loops poll for.
  op->pending = false;
  op->error = error;
  op->bytes = bytes;
}

void CALLBACK RawClient::WriteDone(DWORD error, DWORD bytes, LPOVERLAPPED ov) { ReadDone(error, bytes, ov); }

bool RawClient::WriteRaw(const std::string& bytes) {
  if (pipe_ == INVALID_HANDLE_VALUE) return false;
  // out_ holds the bytes because the write completes after WriteFileEx returns, so a temporary
  // would be gone too soon.
  out_ = bytes;
  write_.pending = true;
  if (!WriteFileEx(pipe_, out_.data(), static_cast<DWORD>(out_.size()), &write_.ov, WriteDone)) {
    write_.pending = false;
    return false;
  }
  const DWORD start = GetTickCount();
  while (write_.pending) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= 10000) return false;
    // The alertable SleepEx returns early once a completion routine has run, so the loop rechecks
    // pending.
    SleepEx(10000 - spent, TRUE);
  }
  return write_.error == ERROR_SUCCESS;
}

bool RawClient::SendRequest(const std::string& name, int32_t id, const std::string& body, uint8_t oneWay) {
  ipc::IPCMessageHeader header;
  header.byOneWay = oneWay;
  header.nRequestId = id;
  header.dwBodyLength = static_cast<uint32_t>(body.size());
  if (!header.SetName(name)) return false;
  unsigned char encoded[ipc::IPCMessageHeader::kSize];
  header.Encode(encoded);
  // The encoded header and the body go out as one write, the body directly after the header's
  // kSize bytes.
  return WriteRaw(std::string(reinterpret_cast<char*>(encoded), sizeof encoded) + body);
}

bool RawClient::Pump(DWORD limitMs) {
  if (closed_ || pipe_ == INVALID_HANDLE_VALUE) return false;
  if (!read_.pending) {
    read_.pending = true;
    if (!ReadFileEx(pipe_, buffer_, sizeof buffer_, &read_.ov, ReadDone)) {
      read_.pending = false;
      closed_ = true;
      return false;
    }
  }
  const DWORD start = GetTickCount();
  while (read_.pending) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= limitMs) return false;
    SleepEx(limitMs - spent, TRUE);
  }
  // An error or a zero-byte read means the server end is gone; closed_ then makes every later Pump
  // return false at once.
  if (read_.error != ERROR_SUCCESS || read_.bytes == 0) {
    closed_ = true;
    return false;
  }
  // One read may hold part of a frame or several frames; the reassembler keeps partial bytes and
  // calls back once per complete frame.
  reassembler_.Feed(buffer_, read_.bytes, [&](const ipc::IPCMessageHeader& header, std::string&& body) {
    frames_.push_back(Frame{header, std::move(body)});
  });
  return true;
}

bool RawClient::ReadFrame(Frame* frame, DWORD limitMs) {
  const DWORD start = GetTickCount();
  while (frames_.empty()) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= limitMs || !Pump(limitMs - spent)) return false;
  }
  *frame = std::move(frames_.front());
  frames_.pop_front();
  return true;
}

bool RawClient::WaitClosed(DWORD limitMs) {
  const DWORD start = GetTickCount();
  while (!closed_) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= limitMs) return false;
    // A failed Pump sets closed_, which ends the loop; a timed-out one is caught by the check
    // above.
    Pump(limitMs - spent);
  }
  return true;
}

// ---- Event ---------------------------------------------------------------------------

Event::Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
Event::~Event() { CloseHandle(handle_); }
void Event::Set() { SetEvent(handle_); }
// The event is manual-reset and never reset here, so after one Set every Wait returns true at
// once; Wait returns false on timeout.
bool Event::Wait(DWORD limitMs) const { return WaitForSingleObject(handle_, limitMs) == WAIT_OBJECT_0; }

}  // namespace server_test
