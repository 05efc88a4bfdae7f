// The payloads of VTKERNEL's commands. Bytes from any local process, so every field is checked
// before use.
//
//   auto-run, restart, exit   two little-endian 32-bit words: 8 bytes
//   shell execution           the words 1 and 1, the program in 260 UTF-16 units, its
//                             parameters in 1024, each terminated within its field: 2576 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"

namespace kernel {
namespace formats {

constexpr size_t kShellFileUnits = 260;
constexpr size_t kShellParameterUnits = 1024;
constexpr size_t kShellPayloadBytes = 8 + 2 * (kShellFileUnits + kShellParameterUnits);

// The two words of an 8-byte payload; false, with the reason, for any other size.
bool DecodeWords(const std::string& payload, uint32_t* first, uint32_t* second, std::string* reason);

struct ShellRequest {
  vt::WString file;
  vt::WString parameters;
};

// False, with the reason, when the payload is not such a request or names no program.
bool DecodeShellRequest(const std::string& payload, ShellRequest* request, std::string* reason);

}  // namespace formats
}  // namespace kernel
