// WriteLog for a level the settings leave out (it should cost next to nothing: no formatting,
// no clock, no file) and for one that is written to a file, which rotates at its cap.
#include <benchmark/benchmark.h>

#include "common/text.h"
#include "platform/win32.h"
#include "suite/log/log.h"

using namespace win32;

namespace {

// Levels 8 only, to a file in the temporary folder, for the life of a benchmark.
class OnlyLevelEight {
 public:
  OnlyLevelEight() {
    SetEnvironmentVariableW(TEXT("VELTO_LOG_LEVEL"), TEXT("8"));
    LogCheckSettings(1);
    WCHAR folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    path_ = vt::WString(folder) + TEXT("velto_log_bench.txt");
    LogSetFile(path_.c_str());
  }
  ~OnlyLevelEight() {
    LogSetFile(nullptr);
    DeleteFileW(path_.c_str());
    DeleteFileW((path_ + TEXT(".1")).c_str());
  }

 private:
  vt::WString path_;
};

void BM_WriteLogLevelNotWritten(benchmark::State& state) {
  OnlyLevelEight settings;
  for (auto _ : state) {
    WriteLog("Bench::NotWritten", 1, 1, TEXT("[ClientAgent2] create window %s, id %d"), TEXT("IPC_window"), 42);
  }
}
BENCHMARK(BM_WriteLogLevelNotWritten);

void BM_WriteLogLevelWritten(benchmark::State& state) {
  OnlyLevelEight settings;
  for (auto _ : state) {
    WriteLog("Bench::Written", 1, 8, TEXT("[ClientAgent2] create window %s, id %d"), TEXT("IPC_window"), 42);
  }
}
BENCHMARK(BM_WriteLogLevelWritten);

}  // namespace
