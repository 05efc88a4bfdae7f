// The in-memory archives: raw little-endian encoding with no tags, the same bytes on every
// target (fixed widths, fields written one by one, never a struct copied as it lies in memory).
#pragma once

#include <cstddef>
#include <string>

#include "ipc/data.h"

namespace ipc {

// Size of the fixed CMsg block that precedes its payload.
constexpr size_t kMsgBlockSize = 248;

class OArchiveImpl2 : public oarchive {
 public:
  void WriteMsg(const CMsg& msg) override;
  void WriteBlock16(const Block16& block) override;
  void WriteFloat(const float& value) override;
  void WriteInt32(int32_t value) override;
  void WriteChar(char value) override;
  void WriteBool(bool value) override;
  void WriteInt64(int64_t value) override;
  void WriteUInt64(uint64_t value) override;
  void WriteUInt32(uint32_t value) override;
  void WriteLong(int32_t value) override;
  void WriteString(const std::string& value) override;
  void WriteWString(const vt::WString& value) override;
  std::string GetData() override;

 private:
  std::string m_stream;
};

class IArchiveImpl2 : public iarchive {
 public:
  explicit IArchiveImpl2(const std::string& bytes);

  void ReadMsg(CMsg& msg) override;
  void ReadBlock16(Block16& block) override;
  void ReadFloat(float& value) override;
  void ReadInt32(int32_t& value) override;
  void ReadChar(char& value) override;
  void ReadBool(bool& value) override;
  void ReadInt64(int64_t& value) override;
  void ReadUInt64(uint64_t& value) override;
  void ReadUInt32(uint32_t& value) override;
  void ReadLong(int32_t& value) override;
  void ReadString(std::string& value) override;
  void ReadWString(vt::WString& value) override;

  // Bytes not yet read.
  size_t Remaining() const { return m_nRemaining; }

 private:
  // The next `width` bytes, consumed; throws archive_underflow (consuming nothing) when fewer
  // remain.
  const unsigned char* Take(size_t width);

  std::string m_bytes;
  size_t m_nPosition;
  size_t m_nRemaining;
};

// The archive factories handed to the client and server agents; the caller owns the result.
oarchive* CreateOArchive();
iarchive* CreateIArchive(const std::string& bytes);

}  // namespace ipc
