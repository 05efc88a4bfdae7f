// The frame header and the framing shared by both pipe ends.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "ipc/frame.h"
#include "tests/ipc/bytes.h"

using ipc::FrameReassembler;
using ipc::FrameWriter;
using ipc::IPCMessageHeader;
using ipc_test::Hex;
using ipc_test::ToHex;

namespace {

// One dispatched frame: the decoded header and the body moved out of the reassembler.
struct Frame {
  IPCMessageHeader header;
  std::string body;
};

// Turns a header into its IPCMessageHeader::kSize wire bytes as a string, for byte comparisons.
std::string Encoded(const IPCMessageHeader& header) {
  unsigned char bytes[IPCMessageHeader::kSize];
  header.Encode(bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A request frame as a client writes it.
std::string RequestFrame(int32_t id, const std::string& body) {
  // Sets only the name, the id and the body length; the rest keeps its defaults. The frame is the
  // 48 header bytes followed by the body.
  IPCMessageHeader h;
  h.SetName("KrnMsg");
  h.nRequestId = id;
  h.dwBodyLength = static_cast<uint32_t>(body.size());
  return Encoded(h) + body;
}

// Deterministic body bytes, byte i = (31·i + 7·seed) mod 256, so a byte that lands at the wrong
// offset or in the wrong frame is caught. With seed 1, byte 2 is 62 + 7 = 69 (0x45).
std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xFF);
  return s;
}

// Fixes the 48-byte layout. Offsets 0 to 3 hold the four flag bytes, 4 to 7 nResponseCount, 8 to
// 15 byReserved2, 16 to 39 the zero-padded 24-byte name, 40 to 43 nRequestId and 44 to 47
// dwBodyLength, all little-endian. Flag values 2 and 3 are written as given. Decoding and encoding
// again must give the same bytes.
TEST(FrameHeader, EncodesEveryFieldAtItsOffset) {
  IPCMessageHeader h;
  h.byResponse = 1;
  h.byDataFrame = 0;
  h.byOneWay = 2;
  h.byReserved = 3;
  h.nResponseCount = 3;
  for (int i = 0; i < 8; ++i) h.byReserved2[i] = static_cast<uint8_t>(0xB0 + i);
  ASSERT_TRUE(h.SetName("InitTask"));
  h.nRequestId = -2;
  h.dwBodyLength = 0x01020304;
  const std::string bytes = Encoded(h);
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(ToHex(bytes),
            ToHex(Hex("01 00 02 03  03 00 00 00  b0 b1 b2 b3 b4 b5 b6 b7"
                      "49 6e 69 74 54 61 73 6b 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                      "fe ff ff ff  04 03 02 01")));

  const IPCMessageHeader back = IPCMessageHeader::Decode(reinterpret_cast<const unsigned char*>(bytes.data()));
  EXPECT_EQ(Encoded(back), bytes);
  EXPECT_EQ(back.GetName(), "InitTask");
  EXPECT_EQ(back.nRequestId, -2);
  EXPECT_EQ(back.dwBodyLength, 0x01020304u);
  EXPECT_EQ(back.nResponseCount, 3);
}

// SetName accepts up to 23 characters, so byte 23 of the field stays zero. A 24-character name is
// refused and the previous name is kept.
TEST(FrameHeader, NamesUpTo23CharactersFitAndLongerOnesAreRefused) {
  IPCMessageHeader h;
  const std::string fits(23, 'n');
  ASSERT_TRUE(h.SetName(fits));
  EXPECT_EQ(h.GetName(), fits);
  EXPECT_EQ(h.szName[23], 0);
  EXPECT_FALSE(h.SetName(std::string(24, 'x')));
  EXPECT_EQ(h.GetName(), fits);

  // A name field without a 0 byte from the wire is read no further than the field.
  std::string bytes(48, '\0');
  // All 24 name bytes, offsets 16 to 39, are non-zero. GetName must stop at the end of the field
  // and not take the 'X' at offset 40, the first byte of nRequestId.
  for (int i = 16; i < 40; ++i) bytes[i] = 'z';
  bytes[40] = 'X';
  const IPCMessageHeader wire = IPCMessageHeader::Decode(reinterpret_cast<const unsigned char*>(bytes.data()));
  EXPECT_EQ(wire.GetName(), std::string(24, 'z'));
}

// ---- reassembly --------------------------------------------------------------------------

TEST(FrameReassembler, DispatchesEachFrameOnceWhenItsLastByteArrivesInOrder) {
  // Bodies of 0 and 1 bytes give frames shorter than a read. 47 and 48 put frame ends around the
  // header size. 4048 makes a frame of exactly 4096 bytes, and 4000 and 9000 span several reads.
  const size_t bodies[] = {0, 1, 4000, 9000, 47, 48, 4048, 0};
  std::string stream;
  std::vector<size_t> ends;  // stream offset just past each frame
  for (size_t i = 0; i < sizeof bodies / sizeof bodies[0]; ++i) {
    stream += RequestFrame(static_cast<int32_t>(i + 1), Pattern(bodies[i], static_cast<int>(i)));
    ends.push_back(stream.size());
  }
  // Read sizes cover the whole stream at once, one byte at a time, and sizes just around 48 and
  // 4096.
  const size_t reads[] = {stream.size(), 4096, 1, 47, 48, 49, 4095, 4097};
  for (size_t read : reads) {
    FrameReassembler r;
    std::vector<Frame> got;
    size_t fed = 0;
    while (fed < stream.size()) {
      const size_t n = std::min(read, stream.size() - fed);
      ASSERT_TRUE(r.Feed(stream.data() + fed, n, [&](const IPCMessageHeader& h, std::string&& body) {
        got.push_back(Frame{h, std::move(body)});
      }));
      fed += n;
      // Counts the frames whose last byte has been fed. Exactly those must have been dispatched,
      // and Buffered must equal the bytes fed since the end of the last complete frame. For
      // example, with 1-byte reads, the first frame (48 bytes, empty body) is out after byte 48
      // and Buffered is then 0.
      size_t complete = 0;
      while (complete < ends.size() && ends[complete] <= fed) ++complete;
      ASSERT_EQ(got.size(), complete) << "read size " << read << " after " << fed;
      EXPECT_EQ(r.Buffered(), fed - (complete ? ends[complete - 1] : 0));
    }
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].header.nRequestId, static_cast<int32_t>(i + 1));
      EXPECT_EQ(got[i].header.GetName(), "KrnMsg");
      EXPECT_EQ(got[i].body, Pattern(bodies[i], static_cast<int>(i))) << "read size " << read;
    }
  }
}

// Each read is kPipeChunkSize bytes. Afterwards nothing may stay buffered, and a fresh frame must
// still be parsed, so the reassembler stays usable after handing over a large body.
TEST(FrameReassembler, LargeFramesArriveWholeWhetherOrNotTheyEndWithARead) {
  // 200,048 bytes end inside a read when another frame follows, and with the last read
  // otherwise (the buffer then becomes the body).
  for (const bool followed : {false, true}) {
    const std::string big = Pattern(200000, 5);
    const std::string stream = RequestFrame(1, big) + (followed ? RequestFrame(2, "tail") : std::string());
    FrameReassembler r;
    std::vector<Frame> got;
    for (size_t at = 0; at < stream.size(); at += ipc::kPipeChunkSize) {
      const size_t n = std::min<size_t>(ipc::kPipeChunkSize, stream.size() - at);
      ASSERT_TRUE(r.Feed(stream.data() + at, n, [&](const IPCMessageHeader& h, std::string&& body) {
        got.push_back(Frame{h, std::move(body)});
      }));
    }
    ASSERT_EQ(got.size(), followed ? 2u : 1u);
    EXPECT_EQ(got[0].body, big);
    if (followed) {
      EXPECT_EQ(got[1].body, "tail");
    }
    EXPECT_EQ(r.Buffered(), 0u);

    // The reassembler goes on as before afterwards.
    const std::string next = RequestFrame(3, "next");
    ASSERT_TRUE(r.Feed(next.data(), next.size(), [&](const IPCMessageHeader& h, std::string&& body) {
      got.push_back(Frame{h, std::move(body)});
    }));
    EXPECT_EQ(got.back().header.nRequestId, 3);
    EXPECT_EQ(got.back().body, "next");
  }
}

// A header that announces more body than arrives must dispatch nothing and keep every byte, even
// when the arrived body bytes look like whole frames. 0xFFFFFFD0 plus the 48 header bytes is
// exactly 2^32, and 0xFFFFFFFF plus 48 exceeds it, so the frame length must not be computed in 32
// bits.
TEST(FrameReassembler, AnnouncedLengthsWaitForTheirBytes) {
  struct Case {
    uint32_t announced;
    size_t sent;  // body bytes that arrive
  };
  const Case cases[] = {{0xFFFFFFFFu, 10000}, {0xFFFFFFD0u, 0}, {0x80000000u, 4096}, {5000, 4999}};
  for (const Case& c : cases) {
    IPCMessageHeader h;
    h.dwBodyLength = c.announced;
    // The bytes that follow look like complete frames, but they are body bytes.
    std::string stream = Encoded(h);
    while (stream.size() < 48 + c.sent) stream += RequestFrame(9, "abc");
    // Cuts the run of complete frames to exactly `sent` body bytes after the header.
    stream.resize(48 + c.sent);
    FrameReassembler r;
    int dispatched = 0;
    for (size_t at = 0; at < stream.size(); at += ipc::kPipeChunkSize) {
      const size_t n = std::min<size_t>(ipc::kPipeChunkSize, stream.size() - at);
      ASSERT_TRUE(r.Feed(stream.data() + at, n, [&](const IPCMessageHeader&, std::string&&) { ++dispatched; }));
    }
    EXPECT_EQ(dispatched, 0) << c.announced;
    EXPECT_EQ(r.Buffered(), stream.size()) << c.announced;
  }
}

// Frame 1's dispatcher throws, and Feed passes the exception on. Buffered equals stream.size() -
// 51, which shows frame 1 (48 + 3 bytes) was removed before its dispatch. A later Feed of zero
// bytes then dispatches frames 2 and 3, and the ids 1, 2, 3 show frame 1 is not dispatched twice.
TEST(FrameReassembler, AThrowingDispatcherLosesNoLaterFrame) {
  const std::string stream = RequestFrame(1, "one") + RequestFrame(2, "two") + RequestFrame(3, "");
  FrameReassembler r;
  std::vector<int32_t> ids;
  auto dispatch = [&](const IPCMessageHeader& h, std::string&&) {
    ids.push_back(h.nRequestId);
    if (h.nRequestId == 1) throw std::runtime_error("receiver failed");
  };
  EXPECT_THROW(r.Feed(stream.data(), stream.size(), dispatch), std::runtime_error);
  EXPECT_EQ(r.Buffered(), stream.size() - 51);
  ASSERT_TRUE(r.Feed(nullptr, 0, dispatch));
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(r.Buffered(), 0u);
}

// ---- writing -----------------------------------------------------------------------------

// Drives the writer as a pipe end does, completing every write at once; returns the chunks.
std::vector<std::string> DrainChunks(FrameWriter& w) {
  // StartChunk returns the size of the first chunk, or 0 when there is nothing to send. Each
  // CompleteChunk marks the previous chunk written and returns the next chunk's size, or 0 when
  // all is sent. ChunkData is read in between.
  std::vector<std::string> chunks;
  for (win32::DWORD n = w.StartChunk(); n != 0; n = w.CompleteChunk()) {
    chunks.emplace_back(reinterpret_cast<const char*>(w.ChunkData()), n);
  }
  return chunks;
}

// The three frames take 5048 + 48 + 4048 = 9144 bytes and go out as 4096, 4096 and 952, whatever
// the frame boundaries. A frame with an empty body is just its header. Joined, the chunks are the
// encoded frames in order.
TEST(FrameWriter, CutsPendingOutputInto4096ByteChunksAcrossFrameLimits) {
  FrameWriter w;
  IPCMessageHeader h;
  h.nRequestId = 7;
  const std::string a = Pattern(5000, 1), b = Pattern(4000, 2);
  ASSERT_TRUE(w.Append(h, a));
  ASSERT_TRUE(w.Append(h, std::string()));
  ASSERT_TRUE(w.Append(h, b));
  EXPECT_EQ(w.Pending(), 48u + 5000 + 48 + 48 + 4000);  // 9144

  const std::vector<std::string> chunks = DrainChunks(w);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 4096u);
  EXPECT_EQ(chunks[1].size(), 4096u);
  EXPECT_EQ(chunks[2].size(), 9144u - 2 * 4096u);  // the remainder
  std::string expected;
  for (const std::string* body : {&a, static_cast<const std::string*>(nullptr), &b}) {
    IPCMessageHeader f = h;
    // The test's header leaves dwBodyLength at its default, so the expected length is set here
    // from each body's size.
    f.dwBodyLength = body ? static_cast<uint32_t>(body->size()) : 0;
    expected += Encoded(f) + (body ? *body : std::string());
  }
  EXPECT_EQ(chunks[0] + chunks[1] + chunks[2], expected);
  EXPECT_FALSE(w.Writing());
  EXPECT_EQ(w.Pending(), 0u);
}

// The first frame goes out as one 148-byte chunk (48 + 100). While that write is in flight,
// StartChunk returns 0 and leaves ChunkData as it was. The queued 5048-byte frame then follows
// through CompleteChunk as 4096 and 952 bytes, and a final 0 ends the write. Reset drops both
// pending and in-flight state.
TEST(FrameWriter, KeepsOneWriteInFlightAndItsChunkUntouched) {
  FrameWriter w;
  IPCMessageHeader h;
  ASSERT_TRUE(w.Append(h, Pattern(100, 3)));
  const win32::DWORD first = w.StartChunk();
  ASSERT_EQ(first, 148u);
  EXPECT_TRUE(w.Writing());
  const std::string inFlight(reinterpret_cast<const char*>(w.ChunkData()), first);

  // More output while the write is in flight: queued behind it, the chunk left alone.
  ASSERT_TRUE(w.Append(h, Pattern(5000, 4)));
  EXPECT_EQ(w.StartChunk(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.ChunkData()), first), inFlight);

  EXPECT_EQ(w.CompleteChunk(), 4096u);
  EXPECT_TRUE(w.Writing());
  EXPECT_EQ(w.CompleteChunk(), 5048u - 4096u);
  EXPECT_EQ(w.CompleteChunk(), 0u);
  EXPECT_FALSE(w.Writing());

  // Idle again: the next frame starts a new write at once.
  ASSERT_TRUE(w.Append(h, std::string()));
  EXPECT_EQ(w.StartChunk(), 48u);
  w.Reset();
  EXPECT_FALSE(w.Writing());
  EXPECT_EQ(w.Pending(), 0u);
}

TEST(FrameWriter, RefusesABodyBeyondTheLengthField) {
  // On a 32-bit host a size_t cannot hold 2^32, so the case cannot be built there.
  if (sizeof(size_t) <= 4) GTEST_SKIP() << "no such size on a 32-bit host";
  FrameWriter w;
  IPCMessageHeader h;
  const char byte = 0;
  // 2^32 bytes do not fit the 32-bit dwBodyLength, so Append refuses and queues nothing.
  EXPECT_FALSE(w.Append(h, &byte, static_cast<size_t>(0xFFFFFFFFu) + 1));
  EXPECT_EQ(w.Pending(), 0u);
}

TEST(Framing, WriterChunksReassembleIntoTheSameFrames) {
  // Pseudo-random frame sizes, so chunks end at every kind of place inside frames.
  uint32_t seed = 12345;
  // Linear congruential generator mod 2^32 with a fixed seed, so every run uses the same frame
  // sizes and break points.
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  FrameWriter w;
  FrameReassembler r;
  std::vector<Frame> sent, got;
  for (int round = 0; round < 20; ++round) {
    const int frames = static_cast<int>(next() % 5);
    for (int i = 0; i < frames; ++i) {
      IPCMessageHeader h;
      h.byResponse = 1;
      h.byDataFrame = static_cast<uint8_t>(next() & 1);
      h.nRequestId = static_cast<int32_t>(next());
      const size_t size = (next() >> 8) % 9000;
      std::string body = Pattern(size, static_cast<int>(next() & 0xFF));
      ASSERT_TRUE(w.Append(h, body));
      // The stored copy gets the length that Append writes into the frame, so the encoded headers
      // compare equal.
      h.dwBodyLength = static_cast<uint32_t>(size);
      sent.push_back(Frame{h, std::move(body)});
    }
    // Some rounds complete every write; others leave one in flight while frames queue up.
    for (win32::DWORD n = w.Writing() ? w.CompleteChunk() : w.StartChunk(); n != 0;) {
      ASSERT_TRUE(r.Feed(w.ChunkData(), n, [&](const IPCMessageHeader& h, std::string&& body) {
        got.push_back(Frame{h, std::move(body)});
      }));
      if (next() % 4 == 0) break;
      n = w.CompleteChunk();
    }
  }
  // Drains everything still pending so that all sent frames reach the reassembler.
  for (win32::DWORD n = w.Writing() ? w.CompleteChunk() : w.StartChunk(); n != 0; n = w.CompleteChunk()) {
    ASSERT_TRUE(r.Feed(w.ChunkData(), n, [&](const IPCMessageHeader& h, std::string&& body) {
      got.push_back(Frame{h, std::move(body)});
    }));
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(Encoded(got[i].header), Encoded(sent[i].header)) << i;
    EXPECT_EQ(got[i].body, sent[i].body) << i;
  }
  EXPECT_EQ(r.Buffered(), 0u);
}

}  // namespace
