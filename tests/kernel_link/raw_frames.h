// The kernel link's bytes as a test builds them by hand, and a raw connection to the kernel
// channel that writes whatever it is given: for what no well-behaved client would send.
#pragma once

#include <cstdint>
#include <string>

#include "common/text.h"
#include "platform/win32.h"

namespace kernel_test {

std::string LittleEndian(uint32_t value);

// A KrnMsg body as the wire carries it: the type, the 248-byte block (three 40-unit texts, the
// payload length, 4 reserved bytes), the payload. `announced` is the length the block claims.
std::string KrnMsgBody(const vt::WString& command, const vt::WString& source, const vt::WString& target,
                       const std::string& payload, uint32_t announced, uint32_t type = 0x101);
// An InitTask body: 0 and the process id.
std::string InitTaskBody(uint32_t processId);
// One request frame: the 48-byte header (`announced` as its body length) and `body`.
std::string RequestFrame(const std::string& name, int32_t id, bool oneWay, const std::string& body,
                         uint32_t announced);
inline std::string RequestFrame(const std::string& name, int32_t id, bool oneWay, const std::string& body) {
  return RequestFrame(name, id, oneWay, body, static_cast<uint32_t>(body.size()));
}

// A client end of the kernel channel's pipe, opened through the platform as any program would
// (CreateFileW on the pipe's name), that reads nothing unless asked.
class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Waits (WaitNamedPipeW) while every instance is busy; false when it could not connect.
  bool Open();
  bool Write(const std::string& bytes);
  void Close();

 private:
  win32::HANDLE m_hPipe = nullptr;
};

}  // namespace kernel_test
