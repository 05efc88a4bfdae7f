/*
 * Decodes the fixed-size command payloads into two words or into a shell request. Each decoder
 * checks the exact size before reading any byte, and that check is what keeps the helpers, which
 * read without bounds checks, inside the payload.
 */
#include "suite/kernel_service/formats/vtkernel_payloads.h"

namespace kernel {
namespace formats {
namespace {

// Little-endian: the bytes 01 00 00 00 give 1. The caller must ensure that offset + 4 bytes exist.
uint32_t WordAt(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return value;
}

// The terminated text of a field; false when the field holds no terminator.
bool FieldText(const std::string& bytes, size_t offset, size_t units, vt::WString* text) {
  // text keeps the units before the first NUL, and anything after it in the field is ignored. The
  // caller must ensure that 2 * units bytes exist from offset.
  text->clear();
  for (size_t i = 0; i < units; ++i) {
    const auto unit = static_cast<vt::WChar>(static_cast<unsigned char>(bytes[offset + 2 * i]) |
                                             (static_cast<unsigned char>(bytes[offset + 2 * i + 1]) << 8));
    if (unit == 0) return true;
    text->push_back(unit);
  }
  return false;
}

}  // namespace

bool DecodeWords(const std::string& payload, uint32_t* first, uint32_t* second, std::string* reason) {
  if (payload.size() != 8) {
    *reason = "the payload is " + std::to_string(payload.size()) + " bytes, not 8";
    return false;
  }
  *first = WordAt(payload, 0);
  *second = WordAt(payload, 4);
  return true;
}

bool DecodeShellRequest(const std::string& payload, ShellRequest* request, std::string* reason) {
  if (payload.size() != kShellPayloadBytes) {
    *reason = "the payload is " + std::to_string(payload.size()) + " bytes, not " + std::to_string(kShellPayloadBytes);
    return false;
  }
  // Both leading words must be exactly 1; any other value is refused.
  if (WordAt(payload, 0) != 1 || WordAt(payload, 4) != 1) {
    *reason = "the payload does not begin with the words 1, 1";
    return false;
  }
  if (!FieldText(payload, 8, kShellFileUnits, &request->file)) {
    *reason = "the program field has no terminator";
    return false;
  }
  // The parameters field begins right after the 260-unit program field, at byte 8 + 520 = 528.
  if (!FieldText(payload, 8 + 2 * kShellFileUnits, kShellParameterUnits, &request->parameters)) {
    *reason = "the parameters field has no terminator";
    return false;
  }
  // A program field whose first unit is NUL still fails here; empty parameters are accepted.
  if (request->file.empty()) {
    *reason = "no program is named";
    return false;
  }
  return true;
}

}  // namespace formats
}  // namespace kernel
