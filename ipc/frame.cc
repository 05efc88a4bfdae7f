#include "ipc/frame.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "suite/log/log.h"

using namespace win32;

namespace ipc {
namespace {

// Buffers that grew past this for one large frame give their memory back once drained.
constexpr size_t kKeptCapacity = 64 * 1024;

void Drain(std::string& stream, size_t& position) {
  position = 0;
  if (stream.capacity() > kKeptCapacity) {
    std::string().swap(stream);
  } else {
    stream.clear();
  }
}

}  // namespace

// ---- reassembly --------------------------------------------------------------------------

void FrameReassembler::Reset() { Drain(m_stream, m_nReadPos); }

bool FrameReassembler::Append(const void* data, size_t size) {
  if (size == 0) return true;
  // What is left before appending is at most one partial frame, received in the last read.
  if (m_nReadPos != 0) {
    m_stream.erase(0, m_nReadPos);
    m_nReadPos = 0;
  }
  try {
    m_stream.append(static_cast<const char*>(data), size);
  } catch (const std::exception&) {
    WriteLog("FrameReassembler::Append", __LINE__, 8,
             TEXT("[IPC] 接收缓冲区内存不足(已缓冲:%u 新到:%u)，数据流已失步"),
             static_cast<unsigned>(m_stream.size()), static_cast<unsigned>(size));
    Reset();
    return false;
  }
  return true;
}

FrameReassembler::Status FrameReassembler::Next(IPCMessageHeader& header, std::string& body) {
  if (Buffered() < IPCMessageHeader::kSize) return Status::kNeedMore;
  const auto* at = reinterpret_cast<const unsigned char*>(m_stream.data()) + m_nReadPos;
  header = IPCMessageHeader::Decode(at);
  if (header.dwBodyLength > m_nMaxBody) {
    WriteLog("FrameReassembler::Next", __LINE__, 8, TEXT("[IPC] 消息体过长(id:%d 长度:%u 上限:%u)，连接将被关闭"),
             header.nRequestId, static_cast<unsigned>(header.dwBodyLength), static_cast<unsigned>(m_nMaxBody));
    Reset();
    return Status::kTooLong;
  }
  // In 64 bits: 48 + a length near 4 GiB must not wrap on a 32-bit host.
  const uint64_t frame = IPCMessageHeader::kSize + static_cast<uint64_t>(header.dwBodyLength);
  if (Buffered() < frame) return Status::kNeedMore;  // the header stays for the next read

  const size_t length = header.dwBodyLength;
  try {
    if (m_nReadPos == 0 && frame == m_stream.size() && length > kKeptCapacity) {
      // A large frame that fills the buffer exactly: the buffer becomes the body, so the
      // frame is not held twice.
      m_stream.erase(0, IPCMessageHeader::kSize);
      body.swap(m_stream);
      Drain(m_stream, m_nReadPos);
      return Status::kFrame;
    }
    body.assign(reinterpret_cast<const char*>(at) + IPCMessageHeader::kSize, length);
  } catch (const std::exception&) {
    WriteLog("FrameReassembler::Next", __LINE__, 8,
             TEXT("[IPC] 无法为消息体分配内存(id:%d 长度:%u)，数据流已失步"),
             header.nRequestId, static_cast<unsigned>(length));
    Reset();
    return Status::kNoMemory;
  }
  m_nReadPos += static_cast<size_t>(frame);
  if (m_nReadPos == m_stream.size()) Drain(m_stream, m_nReadPos);
  return Status::kFrame;
}

// ---- writing -----------------------------------------------------------------------------

bool FrameWriter::Append(IPCMessageHeader header, const void* body, size_t size) {
  if (size > 0xFFFFFFFFu) {
    WriteLog("FrameWriter::Append", __LINE__, 4,
             TEXT("[IPC] 消息体超过4GB，无法发送(id:%d name:%S)"), header.nRequestId,
             header.GetName().c_str());
    return false;
  }
  header.dwBodyLength = static_cast<uint32_t>(size);
  unsigned char encoded[IPCMessageHeader::kSize];
  header.Encode(encoded);
  const size_t before = m_stream.size();
  try {
    m_stream.reserve(before + sizeof encoded + size);
    m_stream.append(reinterpret_cast<const char*>(encoded), sizeof encoded);
    if (size != 0) m_stream.append(static_cast<const char*>(body), size);
  } catch (const std::exception&) {
    m_stream.resize(std::min(before, m_stream.size()));
    WriteLog("FrameWriter::Append", __LINE__, 8,
             TEXT("[IPC] 发送缓冲区内存不足，消息未发送(id:%d name:%S 长度:%u)"),
             header.nRequestId, header.GetName().c_str(), static_cast<unsigned>(size));
    return false;
  }
  return true;
}

DWORD FrameWriter::FillChunk() {
  const size_t n = std::min<size_t>(Pending(), kPipeChunkSize);
  std::memcpy(m_chunk, m_stream.data() + m_nWritePos, n);
  m_nWritePos += n;
  if (m_nWritePos == m_stream.size()) {
    Drain(m_stream, m_nWritePos);
  } else if (m_nWritePos >= kKeptCapacity && m_nWritePos * 2 >= m_stream.size()) {
    // Output keeps arriving while older output drains: drop the written part now and then,
    // so the stream holds only what is still to be written.
    m_stream.erase(0, m_nWritePos);
    m_nWritePos = 0;
  }
  return static_cast<DWORD>(n);
}

DWORD FrameWriter::StartChunk() {
  if (m_bWriting || Pending() == 0) return 0;
  m_bWriting = true;
  return FillChunk();
}

DWORD FrameWriter::CompleteChunk() {
  if (Pending() == 0) {
    m_bWriting = false;
    return 0;
  }
  m_bWriting = true;
  return FillChunk();
}

void FrameWriter::Reset() {
  Drain(m_stream, m_nWritePos);
  m_bWriting = false;
}

}  // namespace ipc
