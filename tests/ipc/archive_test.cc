// The archives: byte-exact encodings, reads that run out of bytes, the CMsg block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ipc/archive.h"
#include "ipc/cmsg.h"
#include "tests/ipc/bytes.h"

using ipc::Block16;
using ipc::IArchiveImpl2;
using ipc::OArchiveImpl2;
using ipc_test::Hex;
using ipc_test::ToHex;

namespace {

// Runs one write callback against a fresh OArchiveImpl2 and returns whatever GetData then holds,
// so each case's bytes are checked on their own, with nothing from another write before them.
std::string Written(const std::function<void(ipc::oarchive&)>& write) {
  OArchiveImpl2 out;
  write(out);
  return out.GetData();
}

// Each case writes one value into its own archive and compares hex text rather than raw strings,
// so a failure prints readable bytes. Every multi-byte value comes out low byte first: -2 as int32
// is two's complement fe ff ff ff, and 1.5f is 0x3fc00000, giving 00 00 c0 3f. true is written as
// ff, not 01. A narrow string ends with one zero byte and a wide string with one zero 16-bit unit,
// so an empty wide string is exactly 00 00.
TEST(Archive, EveryWriterSlotEncodesLittleEndianWithFixedWidths) {
  struct Case {
    const char* what;
    std::function<void(ipc::oarchive&)> write;
    const char* bytes;
  };
  Block16 block;
  // Bytes 0 to 15 in order make any reordering or byte swap inside the 16-byte block show up in
  // the expected hex.
  for (int i = 0; i < 16; ++i) block.bytes[i] = static_cast<uint8_t>(i);
  const Case cases[] = {
      {"block16", [&](ipc::oarchive& a) { a.WriteBlock16(block); },
       "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
      {"float", [](ipc::oarchive& a) { a.WriteFloat(1.5f); }, "00 00 c0 3f"},
      {"int32", [](ipc::oarchive& a) { a.WriteInt32(-2); }, "fe ff ff ff"},
      {"char", [](ipc::oarchive& a) { a.WriteChar('A'); }, "41"},
      {"bool true", [](ipc::oarchive& a) { a.WriteBool(true); }, "ff"},
      {"bool false", [](ipc::oarchive& a) { a.WriteBool(false); }, "00"},
      {"int64", [](ipc::oarchive& a) { a.WriteInt64(-0x0102030405060708LL); },
       "f8 f8 f9 fa fb fc fd fe"},
      {"uint64", [](ipc::oarchive& a) { a.WriteUInt64(0x1122334455667788ULL); },
       "88 77 66 55 44 33 22 11"},
      {"uint32", [](ipc::oarchive& a) { a.WriteUInt32(0xA1B2C3D4u); }, "d4 c3 b2 a1"},
      {"long", [](ipc::oarchive& a) { a.WriteLong(4312); }, "d8 10 00 00"},
      {"string", [](ipc::oarchive& a) { a.WriteString("Krn"); }, "4b 72 6e 00"},
      {"empty string", [](ipc::oarchive& a) { a.WriteString(""); }, "00"},
      {"wstring", [](ipc::oarchive& a) { a.WriteWString(TEXT("A\u00e9\u4e2d")); },
       "41 00 e9 00 2d 4e 00 00"},
      {"empty wstring", [](ipc::oarchive& a) { a.WriteWString(vt::WString()); }, "00 00"},
  };
  // Streaming c.what names the failing case, since all cases share one EXPECT line.
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(Written(c.write)), ToHex(Hex(c.bytes))) << c.what;
  }
}

// GetData must not drain the archive: after "a" has been returned, the next write appends to it
// and the whole "ab" comes back.
TEST(Archive, GetDataReturnsEverythingSoFarAndKeepsIt) {
  OArchiveImpl2 out;
  out.WriteChar('a');
  EXPECT_EQ(out.GetData(), "a");
  out.WriteChar('b');
  EXPECT_EQ(out.GetData(), "ab");
}

// Goes through the factory functions and the base interfaces. It uses edge values where a wrong
// signed or unsigned width would show: INT64_MIN, UINT64_MAX, 0x80000000, char 0x80 and long -1.
// Then it reads every slot back in exactly the order it was written, because the archive stores no
// type tags, only the bytes.
TEST(Archive, ReadsBackEverySlotInOrder) {
  Block16 block;
  // Setting the top bit of every byte (0xF0 | i) makes this block differ from the 0..15 block
  // above.
  for (int i = 0; i < 16; ++i) block.bytes[i] = static_cast<uint8_t>(0xF0 | i);
  CMsg msg;
  msg.SetCommand(TEXT("Exam_Clean_Scan"));
  msg.SetPayload("xyz", 3);

  std::unique_ptr<ipc::oarchive> out(ipc::CreateOArchive());
  out->WriteBlock16(block);
  out->WriteFloat(-0.25f);
  out->WriteInt32(-123456);
  out->WriteChar('\x80');
  out->WriteBool(true);
  out->WriteInt64(INT64_MIN);
  out->WriteUInt64(UINT64_MAX);
  out->WriteUInt32(0x80000000u);
  out->WriteLong(-1);
  out->WriteString("name");
  out->WriteWString(TEXT("\u540d\u5b57"));
  out->WriteMsg(msg);

  std::string bytes = out->GetData();
  std::unique_ptr<ipc::iarchive> in(ipc::CreateIArchive(bytes));
  // If the reader only pointed into the caller's string, every read below would see these zeros
  // and fail.
  bytes.assign(bytes.size(), '\0');  // the archive holds its own copy
  Block16 b2{};
  float f = 0;
  int32_t i32 = 0, l = 0;
  char c = 0;
  bool flag = false;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  std::string s;
  vt::WString w;
  CMsg m2;
  in->ReadBlock16(b2);
  in->ReadFloat(f);
  in->ReadInt32(i32);
  in->ReadChar(c);
  in->ReadBool(flag);
  in->ReadInt64(i64);
  in->ReadUInt64(u64);
  in->ReadUInt32(u32);
  in->ReadLong(l);
  in->ReadString(s);
  in->ReadWString(w);
  in->ReadMsg(m2);
  EXPECT_EQ(std::memcmp(b2.bytes, block.bytes, 16), 0);
  EXPECT_EQ(f, -0.25f);
  EXPECT_EQ(i32, -123456);
  EXPECT_EQ(c, '\x80');
  EXPECT_TRUE(flag);
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(u32, 0x80000000u);
  EXPECT_EQ(l, -1);
  EXPECT_EQ(s, "name");
  EXPECT_EQ(w, vt::WString(TEXT("\u540d\u5b57")));
  EXPECT_EQ(vt::WString(m2.GetCommand()), vt::WString(TEXT("Exam_Clean_Scan")));
  ASSERT_EQ(m2.GetPayloadSize(), 3u);
  // Comparing 4 bytes includes the zero byte that the payload copy keeps after its 3 bytes.
  EXPECT_EQ(std::memcmp(m2.GetPayload(), "xyz", 4), 0);
  // Remaining exists only on IArchiveImpl2, hence the cast. Zero shows the reads consumed exactly
  // the bytes that the writes produced.
  EXPECT_EQ(static_cast<IArchiveImpl2*>(in.get())->Remaining(), 0u);
}

// A bool reads as false only for a zero byte; 01, 80 and ff all read as true.
TEST(Archive, AnyNonZeroByteReadsAsTrue) {
  const std::pair<const char*, bool> cases[] = {{"00", false}, {"01", true}, {"ff", true}, {"80", true}};
  for (const auto& c : cases) {
    IArchiveImpl2 in(Hex(c.first));
    // The target starts as the opposite of the expected value, so a read that leaves it untouched
    // fails the check.
    bool value = !c.second;
    in.ReadBool(value);
    EXPECT_EQ(value, c.second) << c.first;
  }
}

// Every fixed-width read is given one byte fewer than it needs. It must throw without moving the
// position or changing the target. For int64 (width 8), the stream is 2 + 7 = 9 bytes; after the
// two skipped chars 7 remain, the 8-byte read throws, Remaining is still 7, and the next char read
// still returns the first filler byte 0xA0.
TEST(Archive, ShortFixedWidthReadThrowsAndLeavesPositionAndTargetAlone) {
  struct Case {
    const char* what;
    size_t width;
    std::function<void(ipc::iarchive&)> read;
  };
  const Case cases[] = {
      {"block16", 16, [](ipc::iarchive& a) { Block16 b{}; a.ReadBlock16(b); EXPECT_EQ(b.bytes[0], 0); }},
      {"float", 4, [](ipc::iarchive& a) { float f = 9; a.ReadFloat(f); EXPECT_EQ(f, 9); }},
      {"int32", 4, [](ipc::iarchive& a) { int32_t v = 9; a.ReadInt32(v); EXPECT_EQ(v, 9); }},
      {"char", 1, [](ipc::iarchive& a) { char v = 9; a.ReadChar(v); EXPECT_EQ(v, 9); }},
      {"bool", 1, [](ipc::iarchive& a) { bool v = false; a.ReadBool(v); EXPECT_FALSE(v); }},
      {"int64", 8, [](ipc::iarchive& a) { int64_t v = 9; a.ReadInt64(v); EXPECT_EQ(v, 9); }},
      {"uint64", 8, [](ipc::iarchive& a) { uint64_t v = 9; a.ReadUInt64(v); EXPECT_EQ(v, 9u); }},
      {"uint32", 4, [](ipc::iarchive& a) { uint32_t v = 9; a.ReadUInt32(v); EXPECT_EQ(v, 9u); }},
      {"long", 4, [](ipc::iarchive& a) { int32_t v = 9; a.ReadLong(v); EXPECT_EQ(v, 9); }},
  };
  for (const Case& c : cases) {
    // Two bytes consumed first, then width - 1 bytes left.
    std::string bytes = "\x01\x02";
    // Filler bytes 0xA0, 0xA1, … make the first unread byte recognisable after the failed read.
    for (size_t i = 0; i < c.width - 1; ++i) bytes.push_back(static_cast<char>(0xA0 + i));
    IArchiveImpl2 in(bytes);
    // Two chars are consumed first, so the position is not at the start; a failed read that reset
    // to offset 0 would report width + 1 remaining.
    char skip;
    in.ReadChar(skip);
    in.ReadChar(skip);
    EXPECT_THROW(c.read(in), std::exception) << c.what;
    EXPECT_EQ(in.Remaining(), c.width - 1) << c.what;
    // char and bool have width 1, so nothing is left to read after them.
    if (c.width > 1) {
      char next = 0;
      in.ReadChar(next);
      EXPECT_EQ(static_cast<unsigned char>(next), 0xA0u) << c.what;
    }
  }
}

// A narrow string read stops at the first zero byte and consumes it. With no zero byte it takes
// everything left; at the end of input it yields an empty string and does not throw. For "61 62 00
// 63" the value is "ab" and only 63 remains. The target starts as "old", so each case also shows
// it is replaced, even by an empty string.
TEST(Archive, NarrowStringStopsAtTheZeroOrTakesWhatIsLeft) {
  struct Case {
    const char* bytes;
    const char* expected;
    size_t left;
  };
  const Case cases[] = {
      {"61 62 00 63", "ab", 1},
      {"00", "", 0},
      {"61 62", "ab", 0},  // no 0 byte: everything left
      {"", "", 0},         // at the end: an empty string, not an error
  };
  for (const Case& c : cases) {
    IArchiveImpl2 in(Hex(c.bytes));
    std::string value = "old";
    in.ReadString(value);
    EXPECT_EQ(value, c.expected) << c.bytes;
    EXPECT_EQ(in.Remaining(), c.left) << c.bytes;
  }
}

// A wide string is read in 16-bit little-endian units up to a zero unit. Whole units before a zero
// unit are enough even when a lone byte follows. It throws only when the input ends with a single
// byte before any zero unit, and then both the target ("old") and Remaining are unchanged: "41 00
// 42" throws with 3 bytes still there. "00 00 41 00" gives an empty string and leaves 2 bytes.
TEST(Archive, WideStringOddRemainderThrowsOnlyWhenNoZeroUnitComesFirst) {
  struct Case {
    const char* bytes;
    bool throws;
    const char16_t* expected;
    size_t left;
  };
  const Case cases[] = {
      {"41 00 00 00 42", false, u"A", 1},  // the 0 unit comes before the odd byte
      {"41 00 42 00", false, u"AB", 0},   // no 0 unit: every whole unit
      {"00 00 41 00", false, u"", 2},
      {"", false, u"", 0},
      {"41 00 42", true, nullptr, 3},     // odd remainder before any 0 unit
      {"41", true, nullptr, 1},
  };
  for (const Case& c : cases) {
    IArchiveImpl2 in(Hex(c.bytes));
    vt::WString value = TEXT("old");
    if (c.throws) {
      EXPECT_THROW(in.ReadWString(value), std::exception) << c.bytes;
      EXPECT_EQ(value, vt::WString(TEXT("old"))) << c.bytes;
    } else {
      in.ReadWString(value);
      // Copies the units into a u16string so they can be compared one by one with a char16_t
      // literal.
      std::u16string got(value.begin(), value.end());
      EXPECT_EQ(got, std::u16string(c.expected)) << c.bytes;
    }
    EXPECT_EQ(in.Remaining(), c.left) << c.bytes;
  }
}

// ---- the CMsg block ----------------------------------------------------------------------

std::string UnitsLE(const char* ascii, size_t field_units) {
  // Widens ASCII text to little-endian 16-bit units by adding a zero high byte after each char,
  // then zero-pads it to field_units units. For example, ("ab", 40) gives 61 00 62 00 followed by
  // 76 zero bytes, 80 bytes in all.
  std::string out;
  for (const char* p = ascii; *p != 0; ++p) {
    out.push_back(*p);
    out.push_back('\0');
  }
  out.resize(field_units * 2, '\0');
  return out;
}

// The record block is three 40-unit text fields of 80 bytes each (240 bytes), then 8 bytes whose
// first 4 hold the payload size, little-endian: 248 bytes. Without a payload all 8 are zero. With
// a 5-byte payload, 05 00 00 00 appears at offset 240 and the payload bytes follow the block.
TEST(Archive, MsgBlockIs248BytesWrittenFieldByField) {
  CMsg msg;
  msg.SetCommand(TEXT("Exam_Clean_Scan"));
  msg.SetSource(TEXT("DOZAZOZU4312"));
  msg.SetTarget(TEXT("CleanerEngine"));
  const std::string bare = Written([&](ipc::oarchive& a) { a.WriteMsg(msg); });
  const std::string expected =
      UnitsLE("Exam_Clean_Scan", 40) + UnitsLE("DOZAZOZU4312", 40) + UnitsLE("CleanerEngine", 40) +
      Hex("00 00 00 00  00 00 00 00");
  EXPECT_EQ(ToHex(bare), ToHex(expected));

  msg.SetPayload("\x01\x02\x03\x04\x05", 5);
  const std::string with = Written([&](ipc::oarchive& a) { a.WriteMsg(msg); });
  // 248 + 5 = 253: the zero byte that the in-memory payload carries after its data is not written.
  ASSERT_EQ(with.size(), 253u);
  EXPECT_EQ(ToHex(with.substr(240)), ToHex(Hex("05 00 00 00  00 00 00 00  01 02 03 04 05")));
}

// Reads prefixes of a 254-byte encoding (248-byte block plus 6 payload bytes) into a record that
// already holds "old" and a 4-byte payload. Below 248 bytes the target is left entirely as it was.
// From 248 bytes on, the text fields are replaced. The payload is taken only when all 6 announced
// bytes are present; otherwise the target ends with no payload at all (size 0, null pointer).
TEST(Archive, MsgReadKeepsTheRecordWhenTheBlockIsShortAndDropsAShortPayload) {
  CMsg source;
  source.SetCommand(TEXT("cmd"));
  source.SetPayload("abcdef", 6);
  const std::string full = Written([&](ipc::oarchive& a) { a.WriteMsg(source); });

  struct Case {
    size_t length;           // bytes of `full` given to the reader
    bool command_replaced;   // the block was read
    win32::DWORD payload;    // payload size afterwards
  };
  const Case cases[] = {
      {247, false, 4},  // block cut short: record unchanged, its own payload kept
      {248, true, 0},   // payload missing: no payload, the old one released
      {253, true, 0},   // payload one byte short
      {254, true, 6},
  };
  for (const Case& c : cases) {
    CMsg target;
    target.SetCommand(TEXT("old"));
    target.SetPayload("wxyz", 4);
    IArchiveImpl2 in(full.substr(0, c.length));
    in.ReadMsg(target);
    EXPECT_EQ(vt::WString(target.GetCommand()), vt::WString(c.command_replaced ? TEXT("cmd") : TEXT("old")))
        << c.length;
    EXPECT_EQ(target.GetPayloadSize(), c.payload) << c.length;
    // The payload pointer must be null exactly when the size is zero.
    EXPECT_EQ(target.GetPayload() == nullptr, c.payload == 0) << c.length;
    if (c.payload == 6) {
      // 7 bytes: the six payload bytes plus the zero byte kept after them.
      EXPECT_EQ(std::memcmp(target.GetPayload(), "abcdef", 7), 0);
    }
  }
}

// The source field starts at byte 80, so the 'G' at byte 84 is its unit 2. The read must still
// leave that unit zero, which means everything after the terminator is zero-filled. The command
// gets unit 39 forced to zero, giving a length of 39 even though all 40 units arrived non-zero.
// Because bytes 240 to 243 (the size) are zero, no payload is read, and exactly the 248 block
// bytes are consumed.
TEST(Archive, MsgReadRestoresTheFieldFormFromAnyBlock) {
  // 40 non-zero units in the command, garbage after the terminator in the source, and a
  // reserved slot full of bits that must not matter.
  std::string block(248, '\0');
  // Sets the low byte of each of the command's 40 units; the high bytes stay zero.
  for (size_t i = 0; i < 40; ++i) block[2 * i] = 'C';
  block[80] = 'S';
  block[84] = 'G';  // after the 0 unit at 82
  // Only the last 4 of the 8 trailing bytes are filled; the size bytes before them stay zero.
  for (size_t i = 244; i < 248; ++i) block[i] = '\xFF';
  CMsg msg;
  IArchiveImpl2 in(block);
  in.ReadMsg(msg);
  EXPECT_EQ(vt::Length(msg.szCommand), 39u);
  EXPECT_EQ(msg.szCommand[39], 0);
  EXPECT_EQ(vt::WString(msg.szSource), vt::WString(TEXT("S")));
  EXPECT_EQ(msg.szSource[2], 0);
  EXPECT_EQ(msg.GetPayload(), nullptr);
  EXPECT_EQ(in.Remaining(), 0u);
}

// ---- slot order --------------------------------------------------------------------------

// Index of a virtual function in its class's table, read from the member pointer as both of
// our compilers represent it (1 + byte offset into the table).
template <class F>
size_t Slot(F f) {
  // Copies the member pointer into a pointer word and an adjustment word. For a virtual function,
  // the pointer word is taken as 1 plus the byte offset into the table, so on a 64-bit host a
  // value of 17 gives (17 - 1) / 8 = slot 2. The static_assert refuses to compile where member
  // pointers are not two words.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(F) == sizeof(rep), "two-word member pointers expected");
  std::memcpy(&rep, &f, sizeof rep);
  return (rep.ptr - 1) / sizeof(void*);
}

// The expected indices fix the declaration order of each interface's virtual functions. oarchive's
// 13 operations must sit in slots 2 to 14 in the listed order. iarchive's 12 must sit in slots 0
// to 11, which puts its destructor after them. Inserting, removing or reordering a virtual
// function in these headers fails this test.
TEST(Archive, VirtualSlotsKeepTheirOrderWithTheDestructorFirstAndLast) {
  using O = ipc::oarchive;
  using I = ipc::iarchive;
  // Both compilers give a virtual destructor two entries, ahead of oarchive's first operation.
  const size_t out[] = {Slot(&O::WriteMsg),    Slot(&O::WriteBlock16), Slot(&O::WriteFloat),
                        Slot(&O::WriteInt32),  Slot(&O::WriteChar),    Slot(&O::WriteBool),
                        Slot(&O::WriteInt64),  Slot(&O::WriteUInt64),  Slot(&O::WriteUInt32),
                        Slot(&O::WriteLong),   Slot(&O::WriteString),  Slot(&O::WriteWString),
                        Slot(&O::GetData)};
  // i + 2 because the destructor's two entries occupy slots 0 and 1.
  for (size_t i = 0; i < sizeof out / sizeof out[0]; ++i) EXPECT_EQ(out[i], i + 2) << i;
  const size_t in[] = {Slot(&I::ReadMsg),    Slot(&I::ReadBlock16), Slot(&I::ReadFloat),
                       Slot(&I::ReadInt32),  Slot(&I::ReadChar),    Slot(&I::ReadBool),
                       Slot(&I::ReadInt64),  Slot(&I::ReadUInt64),  Slot(&I::ReadUInt32),
                       Slot(&I::ReadLong),   Slot(&I::ReadString),  Slot(&I::ReadWString)};
  // iarchive's first operation is slot 0.
  for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i) EXPECT_EQ(in[i], i) << i;
  // ipc::Data: Save, Load, then the destructor.
  EXPECT_EQ(Slot(&ipc::Data::Save), 0u);
  EXPECT_EQ(Slot(&ipc::Data::Load), 1u);
}

}  // namespace
