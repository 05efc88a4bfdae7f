// Arbitrary bytes read through every input archive slot, and as a CMsg.
//
// Checks: no crash or out-of-bounds access; a read that throws consumes nothing; a read that
// succeeds consumes what its encoding says; a CMsg read from anything keeps the record's form
// and survives a write/read round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "ipc/archive.h"
#include "ipc/cmsg.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckForm(const CMsg& msg) {
  for (const vt::WChar* field : {msg.szCommand, msg.szSource, msg.szTarget}) {
    size_t n = 0;
    while (n < CMsg::kTextUnits && field[n] != 0) ++n;
    Check(n <= CMsg::kTextUnits - 1);
    for (size_t i = n; i < CMsg::kTextUnits; ++i) Check(field[i] == 0);
  }
  Check((msg.GetPayload() == nullptr) == (msg.GetPayloadSize() == 0));
  if (msg.GetPayload() != nullptr) Check(msg.GetPayload()[msg.GetPayloadSize()] == 0);
}

bool SameMsg(const CMsg& a, const CMsg& b) {
  return std::memcmp(a.szCommand, b.szCommand, sizeof a.szCommand) == 0 &&
         std::memcmp(a.szSource, b.szSource, sizeof a.szSource) == 0 &&
         std::memcmp(a.szTarget, b.szTarget, sizeof a.szTarget) == 0 &&
         a.GetPayloadSize() == b.GetPayloadSize() &&
         (a.GetPayloadSize() == 0 || std::memcmp(a.GetPayload(), b.GetPayload(), a.GetPayloadSize()) == 0);
}

void ReadMsgAndRoundTrip(ipc::IArchiveImpl2& in) {
  CMsg msg;
  msg.SetCommand(TEXT("before"));
  const size_t before = in.Remaining();
  in.ReadMsg(msg);
  CheckForm(msg);
  if (before < ipc::kMsgBlockSize) {
    Check(in.Remaining() == before);
    Check(vt::WString(msg.GetCommand()) == vt::WString(TEXT("before")));
    return;
  }
  ipc::OArchiveImpl2 out;
  out.WriteMsg(msg);
  const std::string bytes = out.GetData();
  Check(bytes.size() == ipc::kMsgBlockSize + msg.GetPayloadSize());
  ipc::IArchiveImpl2 again(bytes);
  CMsg copy;
  again.ReadMsg(copy);
  Check(again.Remaining() == 0);
  Check(SameMsg(msg, copy));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte says how many of the following bytes are the script of slots to read.
  const size_t script = data[0] % 32 < size - 1 ? data[0] % 32 : size - 1;
  const uint8_t* ops = data + 1;
  const std::string bytes(reinterpret_cast<const char*>(data + 1 + script), size - 1 - script);

  ipc::IArchiveImpl2 in(bytes);
  for (size_t i = 0; i < script; ++i) {
    const size_t before = in.Remaining();
    size_t expected = 0;  // bytes a successful fixed-width read consumes
    try {
      switch (ops[i] % 13) {
        case 0: { ReadMsgAndRoundTrip(in); continue; }
        case 1: { ipc::Block16 v; in.ReadBlock16(v); expected = 16; break; }
        case 2: { float v; in.ReadFloat(v); expected = 4; break; }
        case 3: { int32_t v; in.ReadInt32(v); expected = 4; break; }
        case 4: { char v; in.ReadChar(v); expected = 1; break; }
        case 5: { bool v; in.ReadBool(v); expected = 1; break; }
        case 6: { int64_t v; in.ReadInt64(v); expected = 8; break; }
        case 7: { uint64_t v; in.ReadUInt64(v); expected = 8; break; }
        case 8: { uint32_t v; in.ReadUInt32(v); expected = 4; break; }
        case 9: { int32_t v; in.ReadLong(v); expected = 4; break; }
        case 10: {
          std::string v;
          in.ReadString(v);
          Check(v.find('\0') == std::string::npos);
          // the characters, plus the 0 byte unless the bytes ran out
          Check(before - in.Remaining() == v.size() + (in.Remaining() == 0 && before == v.size() ? 0 : 1));
          ipc::OArchiveImpl2 out;
          out.WriteString(v);
          ipc::IArchiveImpl2 again(out.GetData());
          std::string back;
          again.ReadString(back);
          Check(back == v && again.Remaining() == 0);
          continue;
        }
        case 11: {
          vt::WString v;
          in.ReadWString(v);
          Check(v.find(vt::WChar(0)) == vt::WString::npos);
          const size_t used = before - in.Remaining();
          Check(used == 2 * v.size() || used == 2 * v.size() + 2);
          ipc::OArchiveImpl2 out;
          out.WriteWString(v);
          ipc::IArchiveImpl2 again(out.GetData());
          vt::WString back;
          again.ReadWString(back);
          Check(back == v && again.Remaining() == 0);
          continue;
        }
        default: {
          // Another archive's copy of what is left, read as a record would be read.
          ipc::IArchiveImpl2 rest(bytes.substr(bytes.size() - in.Remaining()));
          ReadMsgAndRoundTrip(rest);
          continue;
        }
      }
      Check(before - in.Remaining() == expected);
    } catch (const std::exception&) {
      Check(in.Remaining() == before);
    }
  }
  return 0;
}
