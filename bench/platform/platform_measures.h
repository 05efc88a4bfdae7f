// The platform layer's figures, measured the same way on both targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace bench {

// CPU time the whole process spent while one thread idled for `seconds` of wall time.
struct IdleCost {
  double seconds = 0;
  double cpu_ms = 0;
};
// A thread blocked in GetMessageW on a window that receives nothing.
IdleCost IdleMessageLoop(double seconds);
// A server thread in the alertable message wait of a pipe server (a connect pending) and a
// client thread in an alertable wait with a read pending: nothing is written.
IdleCost IdlePipeWait(double seconds);

// From PostMessageW on one thread to GetMessageW returning it on another, which was asleep.
struct Latency {
  int samples = 0;
  double median_us = 0;
  double p99_us = 0;
  double max_us = 0;
};
Latency PostToWake(int samples);

// `bytes` written by a child process in 4,096-byte writes, read by this one in 4,096-byte reads.
struct Throughput {
  double seconds = 0;
  double megabytes = 0;
  double MegabytesPerSecond() const { return seconds > 0 ? megabytes / seconds : 0; }
};
// ReadFileEx/WriteFileEx with completion routines, one operation in flight at each end.
Throughput OverlappedPipe(uint64_t bytes);
// The plain way of the target, in baseline_*.cc: a blocking socket (posix) or a blocking
// named pipe (windows).
Throughput Baseline(uint64_t bytes);
const char* BaselineName();
// The plain way's round trip: a child process echoes each 64-byte message back at once; the
// median time from the write until the echo has been read. The yardstick of a one-answer
// request.
Latency BaselinePingPong(int samples);

// The child side of the throughput runs: when this program was started as a child, does the
// child's part and returns its exit code; otherwise returns -1.
int RunChildRole(int argc, char** argv);

// --- shared helpers ---
// Starts this program again with `arguments` after its name.
bool StartSelf(const std::string& arguments, win32::HANDLE* process);
// The value of --name=value among the arguments, or "".
std::string ArgumentOf(int argc, char** argv, const char* name);
double NowSeconds();
void WriteChildBaseline(const std::string& endpoint, uint64_t bytes);
void EchoChildBaseline(const std::string& endpoint);
// Latency figures from samples in microseconds (sorted here).
Latency LatencyOf(std::vector<double> samples_us);

// One machine-readable figure on stdout, "figure <key> <value> <unit>": scripts/bench.sh
// gathers them from every benchmark into its table.
void Figure(const std::string& key, double value, const char* unit);

}  // namespace bench
