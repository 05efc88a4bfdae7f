// Plain front end (windows, where Google Benchmark is not built): the same figures as
// server_bench.cc, one line each.
#include <cstdio>

#include "bench/ipc_server/server_measures.h"
#include "bench/platform/platform_measures.h"

int main(int argc, char** argv) {
  // When this process was launched in a child role, RunChildRole returns that role's nonnegative
  // exit code; only a negative result goes on to measure.
  const int child = bench::RunChildRole(argc, argv);
  if (child >= 0) return child;
  // StreamCountFor picks the message count: 100,000 for 0 and 256-byte bodies, 50,000 for 4,096
  // and 5,000 for 65,536.
  for (size_t body : {size_t{0}, size_t{256}, size_t{4096}, size_t{65536}}) {
    const bench_server::Figures f = bench_server::StreamToRawClient(body, bench_server::StreamCountFor(body));
    // The body size is cast to unsigned to match %u, and the message count to long long to match
    // %lld.
    std::printf("stream to one client, %6u-byte bodies: %lld messages in %.3f s, %.0f msg/s, %.1f MB/s\n",
                static_cast<unsigned>(body), static_cast<long long>(f.messages), f.seconds, f.MessagesPerSecond(),
                f.MegabytesPerSecond());
    // Records figures under keys built from the kind and size, such as
    // ipc.stream_raw_256_msg_per_s.
    bench_server::StreamFigures("raw", body, f);
  }
  for (size_t body : {size_t{0}, size_t{256}, size_t{4096}, size_t{65536}}) {
    const bench_server::Figures f = bench_server::StreamToLibraryClient(body, bench_server::StreamCountFor(body));
    std::printf("stream to the library's client, %6u-byte bodies: %lld messages in %.3f s, %.0f msg/s, %.1f MB/s\n",
                static_cast<unsigned>(body), static_cast<long long>(f.messages), f.seconds, f.MessagesPerSecond(),
                f.MegabytesPerSecond());
    bench_server::StreamFigures("lib", body, f);
  }
  // This moves 64 MiB and the plain loop below 256 MiB, a quarter of what the Google Benchmark
  // front end moves for each.
  const bench::Throughput overlapped = bench::OverlappedPipe(64ull * 1024 * 1024);
  std::printf("plain overlapped pipe loop: %.1f MB/s\n", overlapped.MegabytesPerSecond());
  bench::Figure("ipc.overlapped_pipe_MBps", overlapped.MegabytesPerSecond(), "MB/s");
  const bench::Throughput plain = bench::Baseline(256ull * 1024 * 1024);
  std::printf("plain loop (%s, 4096-byte operations): %.1f MB/s\n", bench::BaselineName(), plain.MegabytesPerSecond());
  bench::Figure("baseline.loop_4k_MBps", plain.MegabytesPerSecond(), "MB/s");
  // Each of the 256 clients sends 200 one-response requests, and the count adds the requests to
  // the responses received.
  const bench_server::Figures many = bench_server::ManyRawClients(256, 200);
  std::printf("256 clients, one server thread: %lld messages in %.3f s, %.0f msg/s\n",
              static_cast<long long>(many.messages), many.seconds, many.MessagesPerSecond());
  return 0;
}
