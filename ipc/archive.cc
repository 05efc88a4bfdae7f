/*
 * Implements the in-memory archives: OArchiveImpl2 appends each value, lowest byte first, to
 * m_stream, and IArchiveImpl2 reads the same layout back through Take, which consumes bytes from
 * the front of its own copy of the input. A CMsg goes as a 248-byte block (three 80-byte text
 * fields, a 4-byte payload length, 4 zero bytes) followed by the payload. Narrow strings end with
 * a zero byte and wide strings with a zero unit. Reads that find too few bytes throw
 * archive_underflow, except ReadMsg and the string readers, which take what is there.
 */
#include "ipc/archive.h"

#include <cstring>

#include "ipc/cmsg.h"

namespace ipc {
namespace {

// Each text field holds kTextUnits UTF-16 units of two bytes each; the offset of 240 below means
// 80 bytes per field.
constexpr size_t kTextBytes = CMsg::kTextUnits * 2;
constexpr size_t kPayloadSizeOffset = 3 * kTextBytes;  // 240

// Keeps the low `width` bytes (at most 8), lowest first: 0x01020304 with width 4 appends 04 03 02
// 01.
template <class T>
void PutLittleEndian(std::string& out, T value, size_t width) {
  char bytes[8];
  const uint64_t v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(bytes, width);
}

uint64_t GetLittleEndian(const unsigned char* in, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

// A text field as it goes on the wire: up to 39 units before the first 0, then zeros.
void PutTextField(unsigned char* out, const vt::WChar* field) {
  // Stops one unit short of the field, so at least one zero unit always follows: "ab" gives 61 00
  // 62 00 and then 76 zero bytes.
  size_t n = 0;
  while (n + 1 < CMsg::kTextUnits && field[n] != 0) {
    out[2 * n] = static_cast<unsigned char>(field[n] & 0xFF);
    out[2 * n + 1] = static_cast<unsigned char>((field[n] >> 8) & 0xFF);
    ++n;
  }
  std::memset(out + 2 * n, 0, kTextBytes - 2 * n);
}

// A text field from the wire, kept to the record's form whatever the sender put there.
void GetTextField(const unsigned char* in, vt::WChar* field) {
  // The extra unit gives the copy an end even when the sender filled all the units with non-zero
  // values.
  vt::WChar units[CMsg::kTextUnits + 1];
  for (size_t i = 0; i < CMsg::kTextUnits; ++i) {
    units[i] = static_cast<vt::WChar>(in[2 * i] | (in[2 * i + 1] << 8));
  }
  units[CMsg::kTextUnits] = 0;
  vt::CopyTruncated(field, CMsg::kTextUnits, units);
}

}  // namespace

// ---- output ------------------------------------------------------------------------------

void OArchiveImpl2::WriteMsg(const CMsg& msg) {
  unsigned char block[kMsgBlockSize];
  PutTextField(block, msg.szCommand);
  PutTextField(block + kTextBytes, msg.szSource);
  PutTextField(block + 2 * kTextBytes, msg.szTarget);
  // A length without a buffer would announce bytes that never follow.
  const uint32_t length = msg.pPayload != nullptr ? msg.dwPayloadSize : 0;
  // The payload length sits at offset 240, lowest byte first.
  for (size_t i = 0; i < 4; ++i) {
    block[kPayloadSizeOffset + i] = static_cast<unsigned char>((length >> (8 * i)) & 0xFF);
  }
  // The in-memory buffer reference has no meaning in another process; it is sent as zero.
  std::memset(block + kPayloadSizeOffset + 4, 0, 4);
  m_stream.append(reinterpret_cast<const char*>(block), sizeof block);
  // The payload follows the block only when the length is non-zero, so a record takes 248 + length
  // bytes.
  if (length != 0) m_stream.append(reinterpret_cast<const char*>(msg.pPayload), length);
}

void OArchiveImpl2::WriteBlock16(const Block16& block) {
  m_stream.append(reinterpret_cast<const char*>(block.bytes), sizeof block.bytes);
}

void OArchiveImpl2::WriteFloat(const float& value) {
  // The bits are copied out rather than cast, then written as a little-endian 32-bit word.
  static_assert(sizeof(float) == 4, "IEEE-754 single precision expected");
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PutLittleEndian(m_stream, bits, 4);
}

void OArchiveImpl2::WriteInt32(int32_t value) { PutLittleEndian(m_stream, static_cast<uint32_t>(value), 4); }
void OArchiveImpl2::WriteChar(char value) { m_stream.push_back(value); }
// True goes as 0xFF; ReadBool takes any non-zero byte as true.
void OArchiveImpl2::WriteBool(bool value) { m_stream.push_back(value ? '\xFF' : '\0'); }
void OArchiveImpl2::WriteInt64(int64_t value) { PutLittleEndian(m_stream, static_cast<uint64_t>(value), 8); }
void OArchiveImpl2::WriteUInt64(uint64_t value) { PutLittleEndian(m_stream, value, 8); }
void OArchiveImpl2::WriteUInt32(uint32_t value) { PutLittleEndian(m_stream, value, 4); }
void OArchiveImpl2::WriteLong(int32_t value) { PutLittleEndian(m_stream, static_cast<uint32_t>(value), 4); }

void OArchiveImpl2::WriteString(const std::string& value) {
  // ReadString stops at the first zero byte, so a value holding one reads back cut there.
  m_stream.append(value);
  m_stream.push_back('\0');
}

void OArchiveImpl2::WriteWString(const vt::WString& value) {
  m_stream.reserve(m_stream.size() + 2 * value.size() + 2);
  for (vt::WChar unit : value) PutLittleEndian(m_stream, static_cast<uint16_t>(unit), 2);
  PutLittleEndian(m_stream, uint16_t{0}, 2);
}

// Returns a copy; the stream keeps its bytes and later writes append to them.
std::string OArchiveImpl2::GetData() { return m_stream; }

// ---- input -------------------------------------------------------------------------------

IArchiveImpl2::IArchiveImpl2(const std::string& bytes)
    : m_bytes(bytes), m_nPosition(0), m_nRemaining(bytes.size()) {}

const unsigned char* IArchiveImpl2::Take(size_t width) {
  // The check comes before the position moves, so a throw consumes nothing.
  if (m_nRemaining < width) throw archive_underflow();
  const auto* at = reinterpret_cast<const unsigned char*>(m_bytes.data()) + m_nPosition;
  m_nPosition += width;
  m_nRemaining -= width;
  return at;
}

void IArchiveImpl2::ReadMsg(CMsg& msg) {
  // With fewer than 248 bytes left, msg is left as it was and nothing is consumed or thrown.
  if (m_nRemaining < kMsgBlockSize) return;
  const unsigned char* block = Take(kMsgBlockSize);
  GetTextField(block, msg.szCommand);
  GetTextField(block + kTextBytes, msg.szSource);
  GetTextField(block + 2 * kTextBytes, msg.szTarget);
  const auto length = static_cast<uint32_t>(GetLittleEndian(block + kPayloadSizeOffset, 4));
  // The payload is copied only when all of it is present; otherwise msg gets none.
  if (length != 0 && m_nRemaining >= length) {
    msg.CopyPayload(Take(length), length);
  } else {
    msg.CopyPayload(nullptr, 0);
    // A payload cut short belongs to this record all the same; nothing follows a CMsg.
    if (length != 0) Take(m_nRemaining);
  }
}

// Take throws before the copy, so a short input leaves the block unchanged.
void IArchiveImpl2::ReadBlock16(Block16& block) { std::memcpy(block.bytes, Take(16), 16); }

void IArchiveImpl2::ReadFloat(float& value) {
  const auto bits = static_cast<uint32_t>(GetLittleEndian(Take(4), 4));
  std::memcpy(&value, &bits, 4);
}

void IArchiveImpl2::ReadInt32(int32_t& value) { value = static_cast<int32_t>(GetLittleEndian(Take(4), 4)); }
void IArchiveImpl2::ReadChar(char& value) { value = static_cast<char>(*Take(1)); }
void IArchiveImpl2::ReadBool(bool& value) { value = *Take(1) != 0; }
void IArchiveImpl2::ReadInt64(int64_t& value) { value = static_cast<int64_t>(GetLittleEndian(Take(8), 8)); }
void IArchiveImpl2::ReadUInt64(uint64_t& value) { value = GetLittleEndian(Take(8), 8); }
void IArchiveImpl2::ReadUInt32(uint32_t& value) { value = static_cast<uint32_t>(GetLittleEndian(Take(4), 4)); }
void IArchiveImpl2::ReadLong(int32_t& value) { value = static_cast<int32_t>(GetLittleEndian(Take(4), 4)); }

void IArchiveImpl2::ReadString(std::string& value) {
  // Empty input gives an empty value without throwing; with no zero byte, the rest of the input
  // becomes the value.
  const char* at = m_bytes.data() + m_nPosition;
  const void* zero = std::memchr(at, 0, m_nRemaining);
  if (zero == nullptr) {
    value.assign(at, m_nRemaining);
    Take(m_nRemaining);
    return;
  }
  const size_t length = static_cast<size_t>(static_cast<const char*>(zero) - at);
  value.assign(at, length);
  // The terminator is consumed along with the text.
  Take(length + 1);
}

void IArchiveImpl2::ReadWString(vt::WString& value) {
  const auto* at = reinterpret_cast<const unsigned char*>(m_bytes.data()) + m_nPosition;
  size_t scanned = 0;
  // Scans whole units for a zero unit; a single trailing byte throws before value changes.
  while (scanned < m_nRemaining) {
    if (m_nRemaining - scanned < 2) throw archive_underflow();  // an odd byte, no 0 unit
    if (at[scanned] == 0 && at[scanned + 1] == 0) break;
    scanned += 2;
  }
  // Bytes 41 00 00 00 give "A", and four bytes are consumed.
  vt::WString text(scanned / 2, vt::WChar(0));
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<vt::WChar>(at[2 * i] | (at[2 * i + 1] << 8));
  }
  value.swap(text);
  // Without a zero unit every remaining byte is consumed and no terminator is taken.
  Take(scanned < m_nRemaining ? scanned + 2 : scanned);
}

// ---- factories ---------------------------------------------------------------------------

oarchive* CreateOArchive() { return new OArchiveImpl2; }

// The archive keeps its own copy of bytes, so the caller's string may go away after this call.
iarchive* CreateIArchive(const std::string& bytes) { return new IArchiveImpl2(bytes); }

}  // namespace ipc
