// Any bytes as the payload of a VTKERNEL command: the two words of auto-run, restart and exit,
// and the program a UI asks the service to start ("com_ui_shellexecute").
//
// Checks: no crash or out-of-bounds read; words decode from 8 bytes only, and as written; a
// shell payload that decodes names a program and both texts stop before their fields' ends; a
// request built from the decoded texts decodes to the same texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "suite/kernel_service/formats/vtkernel_payloads.h"

namespace {

using kernel::formats::DecodeShellRequest;
using kernel::formats::DecodeWords;
using kernel::formats::ShellRequest;
using kernel::formats::kShellFileUnits;
using kernel::formats::kShellParameterUnits;
using kernel::formats::kShellPayloadBytes;

void PutUnits(std::string* payload, size_t offset, const vt::WString& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    (*payload)[offset + 2 * i] = static_cast<char>(text[i] & 0xFF);
    (*payload)[offset + 2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
}

std::string Encode(const ShellRequest& request) {
  std::string payload(kShellPayloadBytes, '\0');
  payload[0] = payload[4] = 1;
  PutUnits(&payload, 8, request.file);
  PutUnits(&payload, 8 + 2 * kShellFileUnits, request.parameters);
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs shorter than a payload are padded with zeros half the time, so that the fuzzer
  // reaches the field checks without having to grow 2576 bytes.
  std::string payload = fuzz::Bytes(data, size);
  uint32_t first = 0, second = 0;
  std::string words_reason;
  if (DecodeWords(payload, &first, &second, &words_reason)) {
    fuzz::Check(size == 8 && first == (data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24) &&
                second == (data[4] | data[5] << 8 | data[6] << 16 | uint32_t{data[7]} << 24));
  } else {
    fuzz::Check(size != 8 && !words_reason.empty());
  }

  if (size > 0 && size < kShellPayloadBytes && data[0] % 2 == 0) payload.resize(kShellPayloadBytes, '\0');

  ShellRequest request;
  std::string reason;
  if (!DecodeShellRequest(payload, &request, &reason)) {
    fuzz::Check(!reason.empty());
    return 0;
  }
  fuzz::Check(payload.size() == kShellPayloadBytes);
  fuzz::Check(!request.file.empty() && request.file.size() < kShellFileUnits);
  fuzz::Check(request.parameters.size() < kShellParameterUnits);
  fuzz::Check(request.file.find(vt::WChar(0)) == vt::WString::npos);

  ShellRequest again;
  std::string again_reason;
  fuzz::Check(DecodeShellRequest(Encode(request), &again, &again_reason));
  fuzz::Check(again.file == request.file && again.parameters == request.parameters);
  return 0;
}
