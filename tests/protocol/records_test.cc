// The native request records: their bytes, the way back, and what bad input does.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "protocol/leak_repair_records.h"
#include "tests/support/log_capture.h"

using namespace win32;
using testing_support::LogCapture;

namespace {

// Kind picks one of the three record classes; kKinds lets each test run over all of them.
enum class Kind { kHeader, kWindowsUpdate, kPreDownload };
const Kind kKinds[] = {Kind::kHeader, Kind::kWindowsUpdate, Kind::kPreDownload};

// Gives the class name, which is used both in traces and to build the function name and text
// expected in log lines, such as "INDATA_HEADER::Load".
const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kHeader: return "INDATA_HEADER";
    case Kind::kWindowsUpdate: return "INDATA_SETWINDOWSUPDATESTATE";
    case Kind::kPreDownload: return "INDATA_SETPREDOWNLOAD";
  }
  return "?";
}

// The fields of any of the three records; `first` and `second` are bStart, or bPreDownload and
// dwPreDownloadNumber, and stay 0 where the record has no such field.
struct Fields {
  LeakRepair::LEAKREPAIRTYPE eType;
  DWORD first;
  DWORD second;
  // Compares all three fields, so that EXPECT_EQ on two Fields checks the whole record.
  bool operator==(const Fields& o) const { return eType == o.eType && first == o.first && second == o.second; }
};

// Lets the test framework print a Fields value when an expectation fails.
std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << "{eType " << f.eType << ", " << f.first << ", " << f.second << "}";
}

// Returns the derived record through a base pointer; Make and Read find its real type again with
// dynamic_cast.
std::unique_ptr<INDATA_HEADER> Construct(Kind kind) {
  switch (kind) {
    case Kind::kHeader: return std::make_unique<INDATA_HEADER>();
    case Kind::kWindowsUpdate: return std::make_unique<INDATA_SETWINDOWSUPDATESTATE>();
    case Kind::kPreDownload: return std::make_unique<INDATA_SETPREDOWNLOAD>();
  }
  return nullptr;
}

// Sets only the fields that the dynamic type has: a plain header takes eType and ignores first and
// second.
std::unique_ptr<INDATA_HEADER> Make(Kind kind, const Fields& f) {
  std::unique_ptr<INDATA_HEADER> record = Construct(kind);
  record->eType = f.eType;
  if (auto* w = dynamic_cast<INDATA_SETWINDOWSUPDATESTATE*>(record.get())) w->bStart = f.first;
  if (auto* p = dynamic_cast<INDATA_SETPREDOWNLOAD*>(record.get())) {
    p->bPreDownload = f.first;
    p->dwPreDownloadNumber = f.second;
  }
  return record;
}

// Does the opposite of Make: fields the record lacks stay 0, so records of any kind can be
// compared as Fields.
Fields Read(const INDATA_HEADER& record) {
  Fields f{record.eType, 0, 0};
  if (auto* w = dynamic_cast<const INDATA_SETWINDOWSUPDATESTATE*>(&record)) f.first = w->bStart;
  if (auto* p = dynamic_cast<const INDATA_SETPREDOWNLOAD*>(&record)) {
    f.first = p->bPreDownload;
    f.second = p->dwPreDownloadNumber;
  }
  return f;
}

// Returns the bytes that Save writes and frees its array with delete[]. If data comes back null,
// the vector is empty and the EXPECT above reports it.
std::vector<BYTE> Saved(INDATA_HEADER& record) {
  BYTE* data = nullptr;
  DWORD size = 0xDEADu;
  record.Save(&data, &size);
  EXPECT_NE(data, nullptr);
  std::vector<BYTE> bytes(data, data + (data != nullptr ? size : 0));
  delete[] data;
  return bytes;
}

// Builds the expected failure text. The pointer is cut to 32 bits and printed as 8 hex digits, and
// the size is printed as a signed int, so a size of 0x80000000 prints as -2147483648.
std::string LoadFailureLine(Kind kind, const BYTE* data, DWORD size) {
  char text[128];
  std::snprintf(text, sizeof text, "%s::Load, pb.ParseFromArray(0x%08x, %d)", Name(kind),
                static_cast<unsigned>(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(data))),
                static_cast<int>(size));
  return text;
}

// A freshly made record of every kind reads as {UNKNOWN, 0, 0}.
TEST(LeakRepairRecords, ConstructedRecordsAreZero) {
  for (Kind kind : kKinds) {
    EXPECT_EQ(Read(*Construct(kind)), (Fields{LeakRepair::LEAKREPAIRTYPE_UNKNOWN, 0, 0})) << Name(kind);
  }
}

TEST(LeakRepairRecords, SaveWritesEveryFieldIntoAnExactlySizedArray) {
  const LeakRepair::LEAKREPAIRTYPE kUnknown = LeakRepair::LEAKREPAIRTYPE_UNKNOWN;
  struct Case {
    Kind kind;
    Fields fields;
    std::vector<BYTE> bytes;
  };
  const Case cases[] = {
      {Kind::kHeader, {LeakRepair::LEAKREPAIRTYPE_EXAM, 0, 0}, {0x08, 0x02}},
      {Kind::kHeader, {kUnknown, 0, 0}, {0x08, 0x00}},
      {Kind::kWindowsUpdate, {kUnknown, 1, 0}, {0x0A, 0x02, 0x08, 0x00, 0x10, 0x01}},
      {Kind::kWindowsUpdate, {kUnknown, 0, 0}, {0x0A, 0x02, 0x08, 0x00, 0x10, 0x00}},
      {Kind::kWindowsUpdate,
       {LeakRepair::LEAKREPAIRTYPE_START, 0xFFFFFFFFu, 0},
       {0x0A, 0x02, 0x08, 0x03, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {Kind::kPreDownload, {kUnknown, 0, 0}, {0x0A, 0x02, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00}},
      {Kind::kPreDownload,
       {LeakRepair::LEAKREPAIRTYPE_EXAM, 1, 300},
       {0x0A, 0x02, 0x08, 0x02, 0x10, 0x01, 0x18, 0xAC, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Name(c.kind) << " " << c.fields);
    std::unique_ptr<INDATA_HEADER> record = Make(c.kind, c.fields);
    BYTE* data = nullptr;
    DWORD size = 0;
    record->Save(&data, &size);
    ASSERT_NE(data, nullptr);
    // The array must equal the bytes exactly, with nothing before and nothing after, so size has
    // to be the exact length.
    EXPECT_EQ(std::vector<BYTE>(data, data + size), c.bytes);
    delete[] data;
  }
  // A constructed record saves as one with every field set to 0.
  for (Kind kind : kKinds) {
    // Comparing saved bytes shows that a constructed record has nothing that Read cannot see.
    std::unique_ptr<INDATA_HEADER> constructed = Construct(kind);
    std::unique_ptr<INDATA_HEADER> zero = Make(kind, {kUnknown, 0, 0});
    EXPECT_EQ(Saved(*constructed), Saved(*zero)) << Name(kind);
  }
}

TEST(LeakRepairRecords, LoadOfSavedBytesRestoresEveryField) {
  // The values take in 127 and the extremes 0xFFFFFFFF and 0x80000000, besides all zero.
  const Fields values[] = {
      {LeakRepair::LEAKREPAIRTYPE_UNKNOWN, 0, 0},
      {LeakRepair::LEAKREPAIRTYPE_MAIN, 1, 1},
      {LeakRepair::LEAKREPAIRTYPE_EXAM, 0, 127},
      {LeakRepair::LEAKREPAIRTYPE_START, 0xFFFFFFFFu, 0x80000000u},
  };
  for (Kind kind : kKinds) {
    for (const Fields& v : values) {
      SCOPED_TRACE(testing::Message() << Name(kind) << " " << v);
      std::unique_ptr<INDATA_HEADER> source = Make(kind, v);
      const std::vector<BYTE> bytes = Saved(*source);
      // Into a record that holds other values, so that every field has to be written.
      std::unique_ptr<INDATA_HEADER> target = Make(kind, {LeakRepair::LEAKREPAIRTYPE_MAIN, 5, 6});
      // LogCapture collects the lines logged while it lives; a successful Load must log none.
      LogCapture capture;
      // Load returns 1 on success and 0 on failure.
      ASSERT_EQ(target->Load(bytes.data(), static_cast<DWORD>(bytes.size())), 1);
      EXPECT_EQ(Read(*target), Read(*source));
      EXPECT_EQ(capture.Size(), 0u);
    }
  }
}

// Every failure: return 0, the record untouched, one level-8 line naming pointer and size.
TEST(LeakRepairRecords, LoadFailureLogsOnceAndLeavesTheRecordAsItWas) {
  // Readable bytes, used as a real pointer for the cases with size 0 and for the case whose size
  // is too large.
  const std::vector<BYTE> buffer = {0x0A, 0x02, 0x08, 0x02, 0x10, 0x01};
  struct Input {
    const char* what;
    std::vector<BYTE> bytes;
    bool null_data = false;
    DWORD size_override = 0;  // when non-zero, the size passed instead of bytes.size()
  };
  const Input inputs[] = {
      {"empty buffer", {}},
      {"null and empty", {}, true},
      {"no header, only field 2", {0x10, 0x01}},
      {"header without eType", {0x0A, 0x00, 0x10, 0x01}},
      {"eType outside LEAKREPAIRTYPE", {0x08, 0x07}},
      {"header eType outside LEAKREPAIRTYPE", {0x0A, 0x02, 0x08, 0x07}},
      {"length past the end", {0x0A, 0x05, 0x08, 0x02}},
      {"unfinished varint", {0x08, 0x80}},
      {"invalid tag", {0xFF}},
      {"null with a size", {}, true, 4},
      {"size beyond the runtime's range", buffer, false, 0x80000000u},
  };
  // Fields that are not zero, so that a Load which wrote anything would be seen.
  const Fields before{LeakRepair::LEAKREPAIRTYPE_MAIN, 7, 9};
  for (Kind kind : kKinds) {
    for (const Input& in : inputs) {
      SCOPED_TRACE(testing::Message() << Name(kind) << ": " << in.what);
      std::unique_ptr<INDATA_HEADER> record = Make(kind, before);
      // Expected comes from Read, not from before, because a header keeps only eType: Read of a
      // header made from before gives {MAIN, 0, 0}.
      const Fields expected = Read(*record);
      const BYTE* data = in.null_data ? nullptr : in.bytes.data();
      // An empty input that is not marked null passes a real pointer with size 0, which keeps it
      // apart from "null and empty".
      if (!in.null_data && in.bytes.empty()) data = buffer.data();  // a real pointer, size 0
      // A size_override of 0 means "use the length"; "null with a size" passes nullptr with 4.
      const DWORD size = in.size_override != 0 ? in.size_override : static_cast<DWORD>(in.bytes.size());
      LogCapture capture;
      EXPECT_EQ(record->Load(data, size), 0);
      EXPECT_EQ(Read(*record), expected);
      const auto lines = capture.Lines();
      // Exactly one line per failure, whichever check failed first.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, 8);
      EXPECT_EQ(lines[0].function, std::string(Name(kind)) + "::Load");
      EXPECT_EQ(lines[0].text, LoadFailureLine(kind, data, size));
    }
  }
}

TEST(LeakRepairRecords, SaveWithoutItsOutPointersLogsAndWritesNothing) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    std::unique_ptr<INDATA_HEADER> record = Make(kind, {LeakRepair::LEAKREPAIRTYPE_EXAM, 1, 2});
    // data starts out non-null, at the address of the record pointer, so the test can see Save
    // clear it.
    BYTE* data = reinterpret_cast<BYTE*>(&record);  // must be cleared
    DWORD size = 77;
    LogCapture capture;
    // Each call with one null pointer still clears the other one; the three calls give three log
    // lines.
    record->Save(nullptr, &size);
    EXPECT_EQ(size, 0u);
    record->Save(&data, nullptr);
    EXPECT_EQ(data, nullptr);
    record->Save(nullptr, nullptr);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, 8);
      // rfind from position 0 checks only that the text starts with this prefix; whatever follows
      // is not fixed.
      EXPECT_EQ(line.text.rfind(std::string(Name(kind)) + "::Save, null output pointer", 0), 0u) << line.text;
    }
  }
}

// eType is typed, but a cast can put any number there; the message has no way to carry it.
TEST(LeakRepairRecords, SaveSendsAnEtypeOutsideTheEnumAsUnknownAndLogsIt) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    // A cast puts 7 into eType, which is not one of LEAKREPAIRTYPE's values.
    std::unique_ptr<INDATA_HEADER> record = Make(kind, {static_cast<LeakRepair::LEAKREPAIRTYPE>(7), 1, 2});
    std::unique_ptr<INDATA_HEADER> unknown = Make(kind, {LeakRepair::LEAKREPAIRTYPE_UNKNOWN, 1, 2});
    const std::vector<BYTE> expected = Saved(*unknown);
    LogCapture capture;
    const std::vector<BYTE> bytes = Saved(*record);
    EXPECT_EQ(bytes, expected);
    // Exactly one level-8 line with this text, and Size makes sure that nothing else was logged.
    EXPECT_EQ(capture.Count(8, std::string(Name(kind)) + "::Save, eType 7 is not a LEAKREPAIRTYPE, sent as 0"), 1u);
    EXPECT_EQ(capture.Size(), 1u);
    std::unique_ptr<INDATA_HEADER> back = Construct(kind);
    // Loading the bytes gives back UNKNOWN, not 7, since that is all the bytes hold.
    ASSERT_EQ(back->Load(bytes.data(), static_cast<DWORD>(bytes.size())), 1);
    EXPECT_EQ(Read(*back), Read(*unknown));
  }
}

}  // namespace
