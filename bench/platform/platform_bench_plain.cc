// Plain front end (windows, where Google Benchmark is not built): the same measurements,
// printed as one line each.
#include <cstdio>
#include <cstdlib>

#include "bench/platform/platform_measures.h"

int main(int argc, char** argv) {
  // Copies started by the measures end here with their role's result; only the parent goes on.
  const int child = bench::RunChildRole(argc, argv);
  if (child >= 0) return child;
  const double idle_seconds = 3.0;
  // 64 MiB unless --megabytes=N is given, N read as a decimal count of MiB: 16 means 16,777,216
  // bytes, and text that is not a number gives 0.
  uint64_t bytes = 64ull * 1024 * 1024;
  const std::string mb = bench::ArgumentOf(argc, argv, "megabytes");
  if (!mb.empty()) bytes = std::strtoull(mb.c_str(), nullptr, 10) * 1024 * 1024;

  const bench::IdleCost loop = bench::IdleMessageLoop(idle_seconds);
  std::printf("idle message loop: %.2f ms CPU over %.2f s\n", loop.cpu_ms, loop.seconds);
  const bench::IdleCost pipe = bench::IdlePipeWait(idle_seconds);
  std::printf("idle pipe wait:    %.2f ms CPU over %.2f s\n", pipe.cpu_ms, pipe.seconds);
  // 1,000 samples here, against 2,000 in the Google Benchmark front end.
  const bench::Latency l = bench::PostToWake(1000);
  std::printf("post to wake:      median %.1f us, p99 %.1f us, max %.1f us (%d samples)\n", l.median_us,
              l.p99_us, l.max_us, l.samples);
  const bench::Throughput overlapped = bench::OverlappedPipe(bytes);
  const bench::Throughput plain = bench::Baseline(bytes);
  std::printf("pipe throughput, 4096-byte operations, %.0f MB:\n", overlapped.megabytes);
  std::printf("  ReadFileEx/WriteFileEx: %.1f MB/s\n", overlapped.MegabytesPerSecond());
  std::printf("  %s:   %.1f MB/s\n", bench::BaselineName(), plain.MegabytesPerSecond());
  // Overlapped over plain throughput, printed as 0.00 when the baseline moved nothing.
  std::printf("  ratio: %.2f\n",
              plain.MegabytesPerSecond() > 0 ? overlapped.MegabytesPerSecond() / plain.MegabytesPerSecond() : 0.0);
  return 0;
}
