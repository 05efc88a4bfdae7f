// Any bytes as the body of a LeakRepair request, read into each of the native records the
// engine decodes (INDATA_HEADER, INDATA_SETWINDOWSUPDATESTATE, INDATA_SETPREDOWNLOAD).
//
// Checks: no crash; a record that loads holds a type the schema knows, saves to bytes that
// load to the same record, and saves those again byte for byte; a record that does not load
// is left as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include <google/protobuf/stubs/logging.h>

#include "protocol/leak_repair_records.h"

namespace {

using win32::BYTE;
using win32::DWORD;

std::string Saved(INDATA_HEADER& record) {
  BYTE* data = nullptr;
  DWORD size = 0;
  record.Save(&data, &size);
  fuzz::Check(data != nullptr || size == 0);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  delete[] data;
  return bytes;
}

template <class Record, class Same>
void CheckRecord(const std::string& body, Same same) {
  Record record;
  record.eType = static_cast<LeakRepair::LEAKREPAIRTYPE>(7);
  const Record before = record;
  const auto* bytes = reinterpret_cast<const BYTE*>(body.data());
  if (!record.Load(bytes, static_cast<DWORD>(body.size()))) {
    fuzz::Check(same(record, before) && record.eType == before.eType);
    return;
  }
  fuzz::Check(LeakRepair::LEAKREPAIRTYPE_IsValid(record.eType));
  const std::string saved = Saved(record);
  Record again;
  fuzz::Check(again.Load(reinterpret_cast<const BYTE*>(saved.data()), static_cast<DWORD>(saved.size())));
  fuzz::Check(again.eType == record.eType && same(again, record));
  fuzz::Check(Saved(again) == saved);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // a body that does not parse is the common case
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = fuzz::Bytes(data, size);
  CheckRecord<INDATA_HEADER>(body, [](const INDATA_HEADER&, const INDATA_HEADER&) { return true; });
  CheckRecord<INDATA_SETWINDOWSUPDATESTATE>(
      body, [](const INDATA_SETWINDOWSUPDATESTATE& a, const INDATA_SETWINDOWSUPDATESTATE& b) { return a.bStart == b.bStart; });
  CheckRecord<INDATA_SETPREDOWNLOAD>(body, [](const INDATA_SETPREDOWNLOAD& a, const INDATA_SETPREDOWNLOAD& b) {
    return a.bPreDownload == b.bPreDownload && a.dwPreDownloadNumber == b.dwPreDownloadNumber;
  });
  return 0;
}
