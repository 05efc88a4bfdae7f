// The 48-byte header in front of every body on the pipe, in both directions.
//
//   offset size  request (client -> server)          response (server -> client)
//   0      1     -                                   1
//   1      1     -                                   1 = data frame, 0 = end frame
//   2      1     one-way flag (0: answer expected)   -
//   3      1     -                                   -
//   4      4     -                                   end frame: data frames sent; data: 0
//   8      8     -                                   -
//   16     24    request name, at most 23 chars, 0   -
//   40     4     request id                          id of the request answered
//   44     4     body length                         body length
//
// All values little-endian; the header is encoded field by field, never copied from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ipc {

struct IPCMessageHeader {
  static constexpr size_t kSize = 48;
  static constexpr size_t kNameBytes = 24;
  static constexpr size_t kMaxNameLength = kNameBytes - 1;

  uint8_t byResponse = 0;      // responses: 1
  uint8_t byDataFrame = 0;     // responses: 1 data frame, 0 end frame
  uint8_t byOneWay = 0;        // requests: non-zero when no answer is expected
  uint8_t byReserved = 0;
  int32_t nResponseCount = 0;  // end frames: number of data frames sent for the request
  uint8_t byReserved2[8] = {};
  char szName[kNameBytes] = {};  // requests: the request name
  int32_t nRequestId = 0;
  uint32_t dwBodyLength = 0;

  // Stores a name of at most 23 characters; a longer one is refused (false, unchanged), since
  // a cut name could reach a different listener.
  bool SetName(const std::string& name);
  // The name field up to its first 0 byte, and never past the field.
  std::string GetName() const;

  void Encode(unsigned char out[kSize]) const;
  static IPCMessageHeader Decode(const unsigned char in[kSize]);
};

}  // namespace ipc
