/*
 * Builds, byte by byte, the frames a client writes to the kernel pipe, and opens a bare pipe
 * connection to send them. A request frame is a 48-byte header followed by a body, such as a
 * kernel message or an init-task body. All numbers are little-endian.
 */
#include "tests/kernel_link/raw_frames.h"

#include "tests/kernel_link/service_process.h"

using namespace win32;

namespace kernel_test {

std::string LittleEndian(uint32_t value) {
  std::string bytes;
  // Lowest byte first: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

std::string KrnMsgBody(const vt::WString& command, const vt::WString& source, const vt::WString& target,
                       const std::string& payload, uint32_t announced, uint32_t type) {
  std::string body = LittleEndian(type);
  for (const vt::WString* text : {&command, &source, &target}) {
    // Each text is cut or zero-padded to 40 UTF-16 units (80 bytes), so "Stats" gives 5 units and
    // 35 zeros. With the type, announced and zero words, 252 bytes come before the payload.
    for (size_t i = 0; i < 40; ++i) {
      const auto unit = static_cast<uint16_t>(i < text->size() ? (*text)[i] : 0);
      body.push_back(static_cast<char>(unit & 0xFF));
      body.push_back(static_cast<char>(unit >> 8));
    }
  }
  // announced is written as given, not taken from payload.size().
  body += LittleEndian(announced) + LittleEndian(0) + payload;
  return body;
}

std::string InitTaskBody(uint32_t processId) { return LittleEndian(0) + LittleEndian(processId); }

std::string RequestFrame(const std::string& name, int32_t id, bool oneWay, const std::string& body,
                         uint32_t announced) {
  std::string frame(48, '\0');
  frame[2] = oneWay ? 1 : 0;
  // The name sits at offset 16, cut at 24 bytes; the id goes at 40, announced at 44, and the
  // one-way flag at byte 2.
  frame.replace(16, name.size() < 24 ? name.size() : 24, name.substr(0, 24));
  frame.replace(40, 4, LittleEndian(static_cast<uint32_t>(id)));
  frame.replace(44, 4, LittleEndian(announced));
  return frame + body;
}

bool RawConnection::Open() {
  Close();
  const vt::WString path = KernelPipePath();
  for (;;) {
    m_hPipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hPipe != INVALID_HANDLE_VALUE) return true;
    m_hPipe = nullptr;
    // A busy pipe is waited for up to kWaitMs and retried; any other error leaves m_hPipe null, so
    // Close stays correct.
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(path.c_str(), kWaitMs)) return false;
  }
}

bool RawConnection::Write(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(m_hPipe, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr)) return false;
    // WriteFile may write fewer bytes than asked; the loop resumes where it stopped.
    at += written;
  }
  return true;
}

void RawConnection::Close() {
  if (m_hPipe != nullptr) CloseHandle(m_hPipe);
  m_hPipe = nullptr;
}

}  // namespace kernel_test
