// Any bytes as a desktop entry or a systemd unit (the startup entries the optimiser reads).
//
// Checks: no crash or hang; every pair read has a key, and its key and value carry no blanks at
// either end; Value, Has and Values agree (Value is the last of Values); joining continuation
// lines only ever adds to what a line holds, never a pair out of nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "suite/kernel_service/formats/key_file.h"

using kernel::formats::KeyFile;
using kernel::formats::KeyFileLine;
using kernel::formats::ParseKeyFile;

namespace {

bool Trimmed(const std::string& text) {
  const std::string blanks = " \t\r";
  return text.empty() || (blanks.find(text.front()) == std::string::npos && blanks.find(text.back()) == std::string::npos);
}

void CheckFile(const KeyFile& file) {
  fuzz::Check(file.skipped >= 0);
  for (const KeyFileLine& line : file.lines) {
    fuzz::Check(!line.key.empty() && Trimmed(line.key) && Trimmed(line.value));
    fuzz::Check(line.key.find('\n') == std::string::npos);
    fuzz::Check(file.Has(line.group, line.key));
    const auto values = file.Values(line.group, line.key);
    fuzz::Check(!values.empty() && values.back() == file.Value(line.group, line.key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Bytes(data, size);
  const KeyFile plain = ParseKeyFile(text, false);
  const KeyFile joined = ParseKeyFile(text, true);
  CheckFile(plain);
  CheckFile(joined);
  // Joining lines makes fewer, longer lines: never more pairs than the lines it joins.
  fuzz::Check(joined.lines.size() <= plain.lines.size() + static_cast<size_t>(plain.skipped));
  return 0;
}
