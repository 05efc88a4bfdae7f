// Arbitrary bytes from a pipe, read in arbitrary pieces.
//
// Checks: no crash or out-of-bounds access; the frames do not depend on how the stream was cut
// into reads; every byte is either in a dispatched frame or still buffered; and writing the
// dispatched frames again through the writer reproduces exactly the bytes they came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/frame.h"

namespace {

struct Frame {
  ipc::IPCMessageHeader header;
  std::string body;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Encoded(const ipc::IPCMessageHeader& h) {
  unsigned char bytes[ipc::IPCMessageHeader::kSize];
  h.Encode(bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the read sizes; the rest is the stream.
  uint32_t seed = data[0] * 2654435761u + 1;
  const auto* stream = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  std::vector<Frame> whole, pieces;
  ipc::FrameReassembler a, b;
  Check(a.Feed(stream, length, [&](const ipc::IPCMessageHeader& h, std::string&& body) {
    Check(body.size() == h.dwBodyLength);
    whole.push_back(Frame{h, std::move(body)});
  }));

  size_t fed = 0;
  while (fed < length) {
    seed = seed * 1103515245u + 12345u;
    // Mostly small reads, so that headers and bodies split everywhere; now and then a full one.
    size_t n = (seed >> 16) % 8 == 0 ? ipc::kPipeChunkSize : 1 + (seed >> 16) % 97;
    if (n > length - fed) n = length - fed;
    Check(b.Feed(stream + fed, n, [&](const ipc::IPCMessageHeader& h, std::string&& body) {
      pieces.push_back(Frame{h, std::move(body)});
    }));
    fed += n;
  }

  Check(whole.size() == pieces.size());
  Check(a.Buffered() == b.Buffered());
  std::string consumed;
  ipc::FrameWriter writer;
  for (size_t i = 0; i < whole.size(); ++i) {
    Check(Encoded(whole[i].header) == Encoded(pieces[i].header));
    Check(whole[i].body == pieces[i].body);
    Check(writer.Append(whole[i].header, whole[i].body));
  }
  for (win32::DWORD n = writer.StartChunk(); n != 0; n = writer.CompleteChunk()) {
    Check(n <= ipc::kPipeChunkSize);
    consumed.append(reinterpret_cast<const char*>(writer.ChunkData()), n);
  }
  Check(consumed.size() + a.Buffered() == length);
  Check(consumed == std::string(stream, consumed.size()));
  return 0;
}
