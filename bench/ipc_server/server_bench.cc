// Google Benchmark front end (posix): the serving end's figures, each run once with its
// measured quantities as counters, beside the platform's plain overlapped pipe loop measured in
// the same run.
#include <benchmark/benchmark.h>

#include "bench/ipc_server/server_measures.h"
#include "bench/platform/platform_measures.h"

namespace {

// A stream of responses of state.range(0) bytes, measured by `measure`.
void RunStream(benchmark::State& state, bench_server::Figures (*measure)(size_t, int), const char* kind) {
  const size_t body = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    const bench_server::Figures f = measure(body, bench_server::StreamCountFor(body));
    bench_server::StreamFigures(kind, body, f);
    state.SetIterationTime(f.seconds);
    state.counters["messages"] = static_cast<double>(f.messages);
    state.counters["msg_per_s"] = f.MessagesPerSecond();
    state.counters["MBps"] = f.MegabytesPerSecond();
  }
}

void BM_StreamToOneClient(benchmark::State& state) { RunStream(state, &bench_server::StreamToRawClient, "raw"); }
BENCHMARK(BM_StreamToOneClient)->Arg(0)->Arg(256)->Arg(4096)->Arg(65536)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StreamToLibraryClient(benchmark::State& state) {
  RunStream(state, &bench_server::StreamToLibraryClient, "lib");
}
BENCHMARK(BM_StreamToLibraryClient)->Arg(0)->Arg(256)->Arg(4096)->Arg(65536)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The platform's overlapped pipe loop (4,096-byte ReadFileEx/WriteFileEx between two
// processes): what the pipe itself moves, for the ratio.
void BM_PlainOverlappedPipe(benchmark::State& state) {
  for (auto _ : state) {
    const bench::Throughput t = bench::OverlappedPipe(256ull * 1024 * 1024);
    state.SetIterationTime(t.seconds);
    state.counters["MBps"] = t.MegabytesPerSecond();
    bench::Figure("ipc.overlapped_pipe_MBps", t.MegabytesPerSecond(), "MB/s");
  }
}
BENCHMARK(BM_PlainOverlappedPipe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The target's plain way (a blocking socket), 4,096 bytes per operation: the yardstick of the
// streams.
void BM_PlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    const bench::Throughput t = bench::Baseline(1024ull * 1024 * 1024);
    state.SetIterationTime(t.seconds);
    state.counters["MBps"] = t.MegabytesPerSecond();
    bench::Figure("baseline.loop_4k_MBps", t.MegabytesPerSecond(), "MB/s");
  }
}
BENCHMARK(BM_PlainLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ManyClientsOneServerThread(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const bench_server::Figures f = bench_server::ManyRawClients(clients, 200);
    state.SetIterationTime(f.seconds);
    state.counters["messages"] = static_cast<double>(f.messages);
    state.counters["msg_per_s"] = f.MessagesPerSecond();
  }
}
BENCHMARK(BM_ManyClientsOneServerThread)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int child = bench::RunChildRole(argc, argv);
  if (child >= 0) return child;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
