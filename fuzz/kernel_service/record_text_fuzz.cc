// Any bytes as a record text file (the startup backup's records, which people may mend by hand).
//
// Checks: no crash; a text that reads gives a record that is written and read back unchanged,
// and a text that does not read names the line; any record (keys and values made from the
// input) survives a write and a read, whatever bytes its values hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "suite/kernel_service/formats/record_text.h"

using kernel::formats::ReadRecordText;
using kernel::formats::Record;
using kernel::formats::WriteRecordText;

namespace {

void CheckRoundTrip(const Record& record) {
  Record back;
  std::string problem;
  fuzz::Check(ReadRecordText(WriteRecordText(record, "a heading"), &back, &problem));
  fuzz::Check(back == record);
}

// A key the writer's callers would use: no '=', no line break, not empty, not a comment.
bool UsableKey(const std::string& key) {
  return !key.empty() && key[0] != '#' && key.find_first_of("=\n\r") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Bytes(data, size);
  Record record;
  std::string problem;
  if (ReadRecordText(text, &record, &problem)) {
    CheckRoundTrip(record);
  } else {
    fuzz::Check(problem.compare(0, 5, "line ") == 0);
  }

  // The input cut at its 0x01 bytes into key, value, key, value...: values of any bytes.
  Record made;
  size_t at = 0;
  std::string key;
  bool want_key = true;
  while (at <= text.size()) {
    size_t end = text.find('\x01', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    if (want_key) {
      key = part;
    } else if (UsableKey(key)) {
      made[key] = part;
    }
    want_key = !want_key;
    at = end + 1;
  }
  CheckRoundTrip(made);
  return 0;
}
