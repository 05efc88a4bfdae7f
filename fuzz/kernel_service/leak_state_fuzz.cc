// Any bytes as the LeakRepair engine's state file (what its fix-up installed and the settings
// a UI gave), which the engine reads before every change.
//
// Checks: no crash; a file that reads as a state is written back and read again unchanged (a
// state the engine writes must always read back, or the next read sets it aside); one that does
// not says why and leaves the state empty.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "fuzz/fuzz_support.h"
#include "suite/kernel_service/leak_updates.h"

using kernel::leak::EngineState;
using kernel::leak::ReadState;
using kernel::leak::StateRead;
using kernel::leak::WriteState;

namespace {

bool Same(const EngineState& a, const EngineState& b) {
  return a.installed == b.installed && a.hasWindowsUpdate == b.hasWindowsUpdate &&
         a.windowsUpdateStart == b.windowsUpdateStart && a.hasPreDownload == b.hasPreDownload &&
         a.preDownload == b.preDownload && a.preDownloadNumber == b.preDownloadNumber;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = fuzz::ScratchFolder() + "/state.xml";
  const vt::WString path = vt::Utf8ToUtf16(file);
  fuzz::WriteFile(file, fuzz::Bytes(data, size));

  EngineState state;
  std::string reason;
  const StateRead read = ReadState(path, &state, &reason);
  fuzz::Check(read != StateRead::kMissing);
  if (read == StateRead::kCorrupt) {
    fuzz::Check(!reason.empty() && Same(state, EngineState()));
    return 0;
  }
  fuzz::Check(WriteState(path, state, &reason));
  EngineState again;
  fuzz::Check(ReadState(path, &again, &reason) == StateRead::kRead);
  fuzz::Check(Same(state, again));
  return 0;
}
