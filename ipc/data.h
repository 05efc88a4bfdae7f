// Records that cross an IPC channel, and the two archive interfaces that turn them into bytes.
//
// A record writes its fields into an output archive in a fixed order and reads them back from
// an input archive in the same order. Archives carry no tags: both ends must read exactly the
// sequence of primitives that was written. The virtual slot order of both interfaces is part
// of the library's binary contract (the destructor is the first slot of oarchive and the last
// of iarchive), so new operations never go in between.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "common/text.h"

class CMsg;

namespace ipc {

class oarchive;
class iarchive;

// Base of every record that crosses a channel; it has no fields of its own. A record that
// holds a CMsg writes it last: nothing is read after a CMsg.
class Data {
 public:
  virtual void Save(oarchive* archive) = 0;
  virtual void Load(iarchive* archive) = 0;
  virtual ~Data() = default;
};

// Sixteen bytes carried as they are (a GUID in its memory form, for instance).
struct Block16 {
  uint8_t bytes[16];
};

// Thrown by an input archive when fewer bytes remain than a read needs. The read position is
// left where it was.
class archive_underflow : public std::exception {
 public:
  const char* what() const noexcept override { return "ipc archive: not enough bytes left"; }
};

class oarchive {
 public:
  virtual ~oarchive() = default;
  // A CMsg block of 248 bytes, then the payload bytes.
  virtual void WriteMsg(const CMsg& msg) = 0;
  virtual void WriteBlock16(const Block16& block) = 0;
  virtual void WriteFloat(const float& value) = 0;
  virtual void WriteInt32(int32_t value) = 0;
  virtual void WriteChar(char value) = 0;
  // 0xFF for true, 0x00 for false.
  virtual void WriteBool(bool value) = 0;
  virtual void WriteInt64(int64_t value) = 0;
  virtual void WriteUInt64(uint64_t value) = 0;
  virtual void WriteUInt32(uint32_t value) = 0;
  // A "long": 32 bits on the wire whatever the width of long on the host.
  virtual void WriteLong(int32_t value) = 0;
  // The characters, then one 0 byte.
  virtual void WriteString(const std::string& value) = 0;
  // The UTF-16 code units, then one 0 unit.
  virtual void WriteWString(const vt::WString& value) = 0;
  // Everything written so far (the stream is not emptied).
  virtual std::string GetData() = 0;
};

// Every read copies into its argument only when it succeeds; fixed-width reads and the wide
// string read throw archive_underflow when the bytes run out.
class iarchive {
 public:
  // Fewer than 248 bytes left: the record is left as it is, without error.
  virtual void ReadMsg(CMsg& msg) = 0;
  virtual void ReadBlock16(Block16& block) = 0;
  virtual void ReadFloat(float& value) = 0;
  virtual void ReadInt32(int32_t& value) = 0;
  virtual void ReadChar(char& value) = 0;
  // Any non-zero byte is true.
  virtual void ReadBool(bool& value) = 0;
  virtual void ReadInt64(int64_t& value) = 0;
  virtual void ReadUInt64(uint64_t& value) = 0;
  virtual void ReadUInt32(uint32_t& value) = 0;
  virtual void ReadLong(int32_t& value) = 0;
  // Up to and including the next 0 byte; without one, everything that is left.
  virtual void ReadString(std::string& value) = 0;
  // Up to and including the next 0 unit; without one, every whole unit that is left. An odd
  // byte left over before any 0 unit throws.
  virtual void ReadWString(vt::WString& value) = 0;
  virtual ~iarchive() = default;
};

}  // namespace ipc
