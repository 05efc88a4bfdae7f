// Google Benchmark front end (posix). Each figure is one benchmark run once, with the
// measured quantities as counters.
#include <benchmark/benchmark.h>

#include "bench/platform/platform_measures.h"

namespace {

// Idle window for the two CPU measures, and the throughput run's volume: 256 MiB.
constexpr double kIdleSeconds = 3.0;
constexpr uint64_t kBytes = 256ull * 1024 * 1024;

// Each benchmark runs its measure once (Iterations(1)) and, under UseManualTime, reports the time
// passed to SetIterationTime rather than the loop's own timing; the figures are in the counters.
void BM_IdleMessageLoopCpu(benchmark::State& state) {
  for (auto _ : state) {
    const bench::IdleCost c = bench::IdleMessageLoop(kIdleSeconds);
    state.SetIterationTime(c.seconds);
    state.counters["idle_s"] = c.seconds;
    state.counters["cpu_ms"] = c.cpu_ms;
  }
}
BENCHMARK(BM_IdleMessageLoopCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdlePipeWaitCpu(benchmark::State& state) {
  for (auto _ : state) {
    const bench::IdleCost c = bench::IdlePipeWait(kIdleSeconds);
    state.SetIterationTime(c.seconds);
    state.counters["idle_s"] = c.seconds;
    state.counters["cpu_ms"] = c.cpu_ms;
  }
}
BENCHMARK(BM_IdlePipeWaitCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PostToWakeLatency(benchmark::State& state) {
  for (auto _ : state) {
    // 2,000 post-to-wake samples; the reported iteration time is their median, not their total.
    const bench::Latency l = bench::PostToWake(2000);
    state.SetIterationTime(l.median_us / 1e6);
    state.counters["samples"] = l.samples;
    state.counters["median_us"] = l.median_us;
    state.counters["p99_us"] = l.p99_us;
    state.counters["max_us"] = l.max_us;
  }
}
BENCHMARK(BM_PostToWakeLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Both pipes in one run, so that the ratio compares like with like.
void BM_PipeThroughput4K(benchmark::State& state) {
  for (auto _ : state) {
    const bench::Throughput overlapped = bench::OverlappedPipe(kBytes);
    const bench::Throughput plain = bench::Baseline(kBytes);
    // The reported time is the overlapped run's; a ratio above 1 means the overlapped pipe was
    // faster, and it is 0 when the baseline moved nothing.
    state.SetIterationTime(overlapped.seconds);
    state.counters["MB"] = overlapped.megabytes;
    state.counters["overlapped_MBps"] = overlapped.MegabytesPerSecond();
    state.counters["plain_socket_MBps"] = plain.MegabytesPerSecond();
    state.counters["ratio"] =
        plain.MegabytesPerSecond() > 0 ? overlapped.MegabytesPerSecond() / plain.MegabytesPerSecond() : 0;
  }
}
BENCHMARK(BM_PipeThroughput4K)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A copy started by StartSelf carries --velto-role and runs that role instead of the benchmarks;
  // -1 means this is the parent.
  const int child = bench::RunChildRole(argc, argv);
  if (child >= 0) return child;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
