// CMsg: fixed text fields, the owned payload and deep copies.
#include <gtest/gtest.h>

#include <cstring>

#include "ipc/cmsg.h"

using vt::WString;

namespace {

// True when every unit from `from` up to kTextUnits is zero. This checks that a setter clears
// leftover characters instead of only writing a terminator.
bool AllZeroFrom(const vt::WChar* field, size_t from) {
  for (size_t i = from; i < CMsg::kTextUnits; ++i) {
    if (field[i] != 0) return false;
  }
  return true;
}

TEST(CMsg, StartsZeroFilledWithoutPayload) {
  CMsg msg;
  EXPECT_TRUE(AllZeroFrom(msg.szCommand, 0));
  EXPECT_TRUE(AllZeroFrom(msg.szSource, 0));
  EXPECT_TRUE(AllZeroFrom(msg.szTarget, 0));
  EXPECT_EQ(msg.GetPayloadSize(), 0u);
  EXPECT_EQ(msg.GetPayload(), nullptr);
}

// Member pointers let one loop cover all three setters and their fields. A 45-unit text is cut to
// 39 units with unit 39 zero, so the 40-unit field always ends in a terminator. A shorter text
// then zeroes the rest of the field, and nullptr leaves the field as it was.
TEST(CMsg, TextSettersCutAfter39IgnoreNullAndZeroFillTheRest) {
  const WString fortyFive(45, vt::WChar('x'));
  struct Setter {
    void (CMsg::*set)(const vt::WChar*);
    vt::WChar (CMsg::*field)[CMsg::kTextUnits];
  };
  const Setter setters[] = {{&CMsg::SetCommand, &CMsg::szCommand},
                            {&CMsg::SetSource, &CMsg::szSource},
                            {&CMsg::SetTarget, &CMsg::szTarget}};
  for (const Setter& s : setters) {
    CMsg msg;
    // The pointer is taken once into msg's own array, so it sees every later set.
    const vt::WChar* field = msg.*s.field;
    (msg.*s.set)(fortyFive.c_str());
    EXPECT_EQ(WString(field), fortyFive.substr(0, 39));
    EXPECT_EQ(field[39], 0);

    (msg.*s.set)(TEXT("ab"));  // a shorter text leaves nothing of the longer one behind
    EXPECT_EQ(WString(field), WString(TEXT("ab")));
    EXPECT_TRUE(AllZeroFrom(field, 2));

    (msg.*s.set)(nullptr);
    EXPECT_EQ(WString(field), WString(TEXT("ab")));
  }
}

TEST(CMsg, GettersGiveTheFields) {
  CMsg msg;
  msg.SetCommand(TEXT("Exam_Clean_Scan"));
  msg.SetTarget(TEXT("CleanerEngine"));
  EXPECT_EQ(msg.GetCommand(), msg.szCommand);
  EXPECT_EQ(msg.GetTarget(), msg.szTarget);
  EXPECT_EQ(WString(msg.GetTarget()), WString(TEXT("CleanerEngine")));
}

// Every case first sets a 3-byte payload, so each result also shows what happens to an existing
// payload. Valid data is copied into a new buffer, at a different address, with one zero byte
// after it. A null pointer, a zero size, or an address that cannot be read all leave no payload:
// size 0 and a null pointer.
TEST(CMsg, PayloadIsACopyWithATrailingZeroOrNothing) {
  const char bytes[] = "\x10\x20\x30\x40\x50";
  const void* unreadable = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x10));
  struct Case {
    const char* what;
    const void* data;
    win32::DWORD size;
    win32::DWORD expected;
  };
  const Case cases[] = {
      {"copy", bytes, 5, 5},
      {"null pointer with a size", nullptr, 5, 0},
      {"valid pointer, size 0", bytes, 0, 0},
      {"unreadable range", unreadable, 8, 0},
  };
  for (const Case& c : cases) {
    CMsg msg;
    msg.SetPayload("old", 3);
    msg.SetPayload(c.data, c.size);
    EXPECT_EQ(msg.GetPayloadSize(), c.expected) << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(msg.GetPayload(), nullptr) << c.what;
    } else {
      ASSERT_NE(msg.GetPayload(), nullptr) << c.what;
      EXPECT_NE(static_cast<const void*>(msg.GetPayload()), c.data) << c.what;
      EXPECT_EQ(std::memcmp(msg.GetPayload(), c.data, c.size), 0) << c.what;
      EXPECT_EQ(msg.GetPayload()[c.size], 0) << c.what;
    }
  }
}

// The new source lies inside the current buffer; getting "cde" shows the bytes are copied before
// the old buffer is released.
TEST(CMsg, PayloadMayBeSetFromItsOwnBuffer) {
  CMsg msg;
  msg.SetPayload("abcdef", 6);
  msg.SetPayload(msg.GetPayload() + 2, 3);  // reads the old buffer while replacing it
  ASSERT_EQ(msg.GetPayloadSize(), 3u);
  EXPECT_EQ(std::memcmp(msg.GetPayload(), "cde", 4), 0);
}

// Assignment replaces all three text fields and zero-fills what remains of the longer old command.
// Copying and assigning each give the copy its own payload buffer with the same bytes.
// Self-assignment keeps the very same buffer pointer and size.
TEST(CMsg, AssignmentAndCopyAreDeep) {
  CMsg source;
  source.SetCommand(TEXT("cmd"));
  source.SetSource(TEXT("src"));
  source.SetTarget(TEXT("dst"));
  source.SetPayload("12345678", 8);

  CMsg target;
  target.SetCommand(TEXT("a much longer old command"));
  target.SetPayload("old payload", 11);
  target = source;
  EXPECT_EQ(WString(target.szCommand), WString(TEXT("cmd")));
  EXPECT_TRUE(AllZeroFrom(target.szCommand, 3));
  EXPECT_EQ(WString(target.szSource), WString(TEXT("src")));
  EXPECT_EQ(WString(target.szTarget), WString(TEXT("dst")));
  ASSERT_EQ(target.GetPayloadSize(), 8u);
  EXPECT_NE(target.GetPayload(), source.GetPayload());
  EXPECT_EQ(std::memcmp(target.GetPayload(), "12345678", 9), 0);

  CMsg copy(source);
  EXPECT_NE(copy.GetPayload(), source.GetPayload());
  EXPECT_EQ(std::memcmp(copy.GetPayload(), "12345678", 9), 0);

  win32::BYTE* before = source.GetPayload();
  CMsg& self = source;
  source = self;
  EXPECT_EQ(source.GetPayload(), before);
  EXPECT_EQ(source.GetPayloadSize(), 8u);

  target = CMsg();  // an empty record clears the payload
  EXPECT_EQ(target.GetPayloadSize(), 0u);
  EXPECT_EQ(target.GetPayload(), nullptr);
  EXPECT_TRUE(AllZeroFrom(target.szCommand, 0));
}

}  // namespace
