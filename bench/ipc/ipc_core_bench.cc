// Saving and loading a CMsg, and reassembling a stream of frames, each next to a memcpy of the
// same bytes, so that the cost of the encoding reads as a ratio.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc/archive.h"
#include "ipc/cmsg.h"
#include "ipc/frame.h"

namespace {

// Builds a message with a fixed command, source and target and a payload of `payload` bytes of
// 'p'; a size of 0 gives an empty payload.
CMsg MakeMsg(size_t payload) {
  CMsg msg;
  msg.SetCommand(TEXT("Exam_Clean_Scan"));
  msg.SetSource(TEXT("DOZAZOZU4312"));
  msg.SetTarget(TEXT("CleanerEngine"));
  std::string bytes(payload, 'p');
  msg.SetPayload(bytes.data(), static_cast<win32::DWORD>(payload));
  return msg;
}

// Serializes once, outside any timing; the load and memcpy benchmarks use these bytes as their
// input.
std::string Saved(const CMsg& msg) {
  ipc::OArchiveImpl2 out;
  out.WriteMsg(msg);
  return out.GetData();
}

void BM_SaveMsg(benchmark::State& state) {
  const CMsg msg = MakeMsg(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh archive on each iteration, so setting up the archive and producing the string are
    // part of the cost.
    ipc::OArchiveImpl2 out;
    out.WriteMsg(msg);
    std::string body = out.GetData();
    benchmark::DoNotOptimize(body.data());
  }
  // The byte count is kMsgBlockSize plus the payload, not the size of the saved body, so it can
  // differ from the LoadMsg figure.
  state.SetBytesProcessed(state.iterations() * (ipc::kMsgBlockSize + state.range(0)));
}

void BM_LoadMsg(benchmark::State& state) {
  const std::string body = Saved(MakeMsg(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    // The archive is built over the same saved body on each pass; only the parsing into a new CMsg
    // varies.
    ipc::IArchiveImpl2 in(body);
    CMsg msg;
    in.ReadMsg(msg);
    benchmark::DoNotOptimize(msg.GetPayload());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

// The same bytes copied once into a buffer that already exists.
void BM_MemcpyMsg(benchmark::State& state) {
  const std::string body = Saved(MakeMsg(static_cast<size_t>(state.range(0))));
  // The destination is allocated before the loop, so only the copy is timed.
  std::vector<char> to(body.size());
  for (auto _ : state) {
    std::memcpy(to.data(), body.data(), body.size());
    benchmark::DoNotOptimize(to.data());
    // ClobberMemory keeps the compiler from dropping the copy as a dead store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

// About 1 MiB of KrnMsg-sized response frames whose bodies carry `payload` bytes.
std::string FrameStream(size_t payload) {
  // Each frame body is four 0x01 bytes followed by the saved message.
  const std::string body = std::string(4, '\x01') + Saved(MakeMsg(payload));
  ipc::FrameWriter writer;
  ipc::IPCMessageHeader h;
  h.byResponse = 1;
  h.byDataFrame = 1;
  std::string stream;
  // Frames are appended until the stream reaches 1 << 20 = 1,048,576 bytes, so it can go past that
  // by up to one frame.
  while (stream.size() < (1u << 20)) {
    writer.Append(h, body);
    // Every chunk the writer hands out is drained until CompleteChunk returns 0.
    for (win32::DWORD n = writer.StartChunk(); n != 0; n = writer.CompleteChunk()) {
      stream.append(reinterpret_cast<const char*>(writer.ChunkData()), n);
    }
  }
  return stream;
}

void BM_Reassemble(benchmark::State& state) {
  const std::string stream = FrameStream(static_cast<size_t>(state.range(0)));
  // One reassembler serves all iterations, and frames counts across all of them, which the rate
  // counter then divides by time.
  ipc::FrameReassembler r;
  size_t frames = 0;
  for (auto _ : state) {
    // The stream is fed in kPipeChunkSize slices with a shorter last one; at 4,096, a 10,000-byte
    // stream goes in as 4,096, 4,096 and 1,808.
    for (size_t at = 0; at < stream.size(); at += ipc::kPipeChunkSize) {
      const size_t n = std::min<size_t>(ipc::kPipeChunkSize, stream.size() - at);
      r.Feed(stream.data() + at, n, [&](const ipc::IPCMessageHeader&, std::string&& body) {
        benchmark::DoNotOptimize(body.data());
        ++frames;
      });
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// The same stream copied read by read into one 4096-byte buffer.
void BM_MemcpyStream(benchmark::State& state) {
  const std::string stream = FrameStream(static_cast<size_t>(state.range(0)));
  // One buffer of a single chunk, reused for every slice, matching the slices the reassembler
  // gets.
  char buffer[ipc::kPipeChunkSize];
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += ipc::kPipeChunkSize) {
      const size_t n = std::min<size_t>(ipc::kPipeChunkSize, stream.size() - at);
      std::memcpy(buffer, stream.data() + at, n);
      benchmark::DoNotOptimize(buffer);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

}  // namespace

// Each benchmark runs with payloads of 0, 256 and 65,536 bytes.
BENCHMARK(BM_SaveMsg)->Arg(0)->Arg(256)->Arg(65536);
BENCHMARK(BM_LoadMsg)->Arg(0)->Arg(256)->Arg(65536);
BENCHMARK(BM_MemcpyMsg)->Arg(0)->Arg(256)->Arg(65536);
BENCHMARK(BM_Reassemble)->Arg(0)->Arg(256)->Arg(65536);
BENCHMARK(BM_MemcpyStream)->Arg(0)->Arg(256)->Arg(65536);
