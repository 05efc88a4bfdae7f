// Framing on the pipe, shared by both pipe ends: a frame is a 48-byte IPCMessageHeader followed
// by exactly as many body bytes as the header announces.
//
// Both objects here do no I/O. The pipe end owns the pipe and the overlapped operations; it
// feeds each completed read to a FrameReassembler and takes chunks to write from a FrameWriter.
// Like the rest of a pipe end's state, each object belongs to the one thread that owns the pipe
// end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ipc/ipc_message.h"
#include "platform/win32.h"

namespace ipc {

// Pipe reads and writes move at most this many bytes per operation.
constexpr win32::DWORD kPipeChunkSize = 4096;

// Turns the byte stream of completed reads back into frames.
//
// Bytes are buffered as they arrive; a body is allocated, at its exact length, only once the
// whole frame is buffered, so an announced length costs nothing until its bytes are there. The
// buffer never holds more than one partial frame plus the last read.
class FrameReassembler {
 public:
  // Appends the bytes of one completed read and hands every frame that is now complete, in
  // order, to dispatch(const IPCMessageHeader&, std::string&& body). Returns false, after a log
  // line, when memory for the buffer or a body cannot be had: the stream is then out of step,
  // everything buffered is dropped and the connection must be closed.
  //
  // The dispatcher may throw; the frame it was given counts as consumed and the frames after it
  // stay buffered for the next call.
  template <class Dispatch>
  bool Feed(const void* data, size_t size, Dispatch&& dispatch) {
    if (!Append(data, size)) return false;
    IPCMessageHeader header;
    std::string body;
    for (;;) {
      switch (Next(header, body)) {
        case Status::kNeedMore:
          return true;
        case Status::kNoMemory:
        case Status::kTooLong:
          return false;
        case Status::kFrame:
          dispatch(static_cast<const IPCMessageHeader&>(header), std::move(body));
          break;
      }
    }
  }

  // Bytes received and not yet handed on.
  size_t Buffered() const { return m_stream.size() - m_nReadPos; }
  // Frames announcing a longer body are refused as soon as their header is in: Feed returns
  // false (after a log line), as for memory, and the connection must be closed. Without it a
  // peer could make this end buffer up to 4 GiB for one frame. No limit until set.
  void SetMaxBody(uint32_t bytes) { m_nMaxBody = bytes; }
  // Drops everything buffered.
  void Reset();

 private:
  enum class Status { kFrame, kNeedMore, kNoMemory, kTooLong };
  bool Append(const void* data, size_t size);
  Status Next(IPCMessageHeader& header, std::string& body);

  std::string m_stream;   // buffered bytes; those before m_nReadPos are consumed
  size_t m_nReadPos = 0;
  uint32_t m_nMaxBody = 0xFFFFFFFFu;
};

// Queues frames for writing and cuts the queued bytes into chunks of at most 4,096 bytes, with
// one write in flight at a time. Chunk limits do not follow frame limits.
//
// The pipe end's cycle: Append a frame; if StartChunk returns n > 0, write ChunkData()[0, n).
// When that write completes, CompleteChunk returns the size of the next chunk to write (already
// in ChunkData()), or 0 when everything is written. The chunk buffer is not touched while a
// write is in flight, whatever is appended meanwhile.
class FrameWriter {
 public:
  // Queues the header (its body length set to `size`) and the body. Returns false, after a log
  // line, when the body does not fit the 32-bit length field or memory cannot be had; nothing
  // is queued then.
  bool Append(IPCMessageHeader header, const void* body, size_t size);
  bool Append(const IPCMessageHeader& header, const std::string& body) {
    return Append(header, body.data(), body.size());
  }

  // With no write in flight and bytes pending: moves the next chunk into the chunk buffer,
  // marks a write in flight and returns the chunk's size. Otherwise 0.
  win32::DWORD StartChunk();
  // The write in flight has completed; it counts as having written its whole chunk. Returns
  // the size of the next chunk, now in the chunk buffer with the write still marked in flight,
  // or 0 with the write no longer in flight when nothing is pending.
  win32::DWORD CompleteChunk();

  const unsigned char* ChunkData() const { return m_chunk; }
  bool Writing() const { return m_bWriting; }
  // Bytes queued and not yet moved into the chunk buffer.
  size_t Pending() const { return m_stream.size() - m_nWritePos; }
  // Drops everything queued and clears the in-flight mark (the connection is gone).
  void Reset();

 private:
  win32::DWORD FillChunk();

  std::string m_stream;  // queued bytes; those before m_nWritePos have been moved out
  size_t m_nWritePos = 0;
  bool m_bWriting = false;
  unsigned char m_chunk[kPipeChunkSize];
};

}  // namespace ipc
