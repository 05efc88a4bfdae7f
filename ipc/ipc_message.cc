/*
 * Turns a header into its 48 wire bytes and back, field by field at fixed offsets, with four-byte
 * values least significant byte first. Encode and Decode use the same offsets, so a decoded header
 * matches the encoded one field for field.
 */
#include "ipc/ipc_message.h"

#include <cstring>

namespace ipc {
namespace {

// 0x12345678 is written as 78 56 34 12.
void Put32(unsigned char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

uint32_t Get32(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace

bool IPCMessageHeader::SetName(const std::string& name) {
  if (name.size() > kMaxNameLength) return false;
  // Zeroing first keeps a 0 byte after any name of at most 23 characters.
  std::memset(szName, 0, sizeof szName);
  std::memcpy(szName, name.data(), name.size());
  return true;
}

std::string IPCMessageHeader::GetName() const {
  size_t n = 0;
  while (n < kNameBytes && szName[n] != 0) ++n;
  return std::string(szName, n);
}

void IPCMessageHeader::Encode(unsigned char out[kSize]) const {
  out[0] = byResponse;
  out[1] = byDataFrame;
  out[2] = byOneWay;
  out[3] = byReserved;
  // Signed fields go out as their bits; Decode casts them back.
  Put32(out + 4, static_cast<uint32_t>(nResponseCount));
  std::memcpy(out + 8, byReserved2, 8);
  std::memcpy(out + 16, szName, kNameBytes);
  Put32(out + 40, static_cast<uint32_t>(nRequestId));
  Put32(out + 44, dwBodyLength);
}

IPCMessageHeader IPCMessageHeader::Decode(const unsigned char in[kSize]) {
  IPCMessageHeader h;
  h.byResponse = in[0];
  h.byDataFrame = in[1];
  h.byOneWay = in[2];
  h.byReserved = in[3];
  h.nResponseCount = static_cast<int32_t>(Get32(in + 4));
  std::memcpy(h.byReserved2, in + 8, 8);
  std::memcpy(h.szName, in + 16, kNameBytes);
  h.nRequestId = static_cast<int32_t>(Get32(in + 40));
  h.dwBodyLength = Get32(in + 44);
  return h;
}

}  // namespace ipc
