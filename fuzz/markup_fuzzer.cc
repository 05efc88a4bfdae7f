// Any byte sequence as a markup file: the reader must end with a consistent element table and
// a result text, and navigation over the table must stay inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "store/markup_reader.h"

namespace {

using Record = MarkupReader::ElementRecord;

[[noreturn]] void Fail(const char* what, uint32_t index) {
  std::fprintf(stderr, "markup_fuzzer: %s (element %u)\n", what, index);
  std::abort();
}

#define CHECK(condition, index) \
  do {                          \
    if (!(condition)) Fail(#condition, index); \
  } while (0)

// Links, flags and ranges of every record; each element is reachable exactly once.
void CheckTable(const MarkupReader& reader) {
  const vt::WString& text = reader.GetDoc();
  const uint32_t count = reader.RecordCount();
  CHECK(count >= 1, 0u);
  CHECK(reader.Record(0).nStart == 0 && reader.Record(0).nLength == text.size(), 0u);
  std::vector<uint8_t> seen(count, 0);
  std::vector<uint32_t> pending{0};
  while (!pending.empty()) {
    const uint32_t parent = pending.back();
    pending.pop_back();
    const Record& holder = reader.Record(parent);
    uint32_t previous = 0;
    for (uint32_t i = holder.iFirstChild; i != 0; i = reader.Record(i).iNext) {
      CHECK(i < count, i);
      CHECK(seen[i] == 0, i);
      seen[i] = 1;
      const Record& r = reader.Record(i);
      CHECK(r.iParent == parent, i);
      CHECK(((r.nFlags & Record::kFirstChild) != 0) == (previous == 0), i);
      CHECK(previous == 0 || r.iPrev == previous, i);
      CHECK(r.nStart >= holder.nStart, i);
      CHECK(uint64_t(r.nStart) + r.nLength <= uint64_t(holder.nStart) + holder.nLength, i);
      CHECK(r.nStartTagLen >= 3 && uint64_t(r.nStartTagLen) + r.nEndTagLen <= r.nLength, i);
      CHECK(text[r.nStart] == '<' && text[r.nStart + r.nStartTagLen - 1] == '>', i);
      if (r.nEndTagLen != 0) {
        const size_t end_tag = r.nStart + r.nLength - r.nEndTagLen;
        CHECK(text[end_tag] == '<' && text[end_tag + 1] == '/', i);
        CHECK(text[r.nStart + r.nLength - 1] == '>', i);
      }
      CHECK((r.nFlags & Record::kNotEnded) == 0 || (r.nLength == r.nStartTagLen && r.iFirstChild == 0), i);
      previous = i;
      pending.push_back(i);
    }
    CHECK(holder.iFirstChild == 0 || reader.Record(holder.iFirstChild).iPrev == previous, parent);
  }
  for (uint32_t i = 1; i < count; ++i) CHECK(seen[i] == 1, i);
}

// Visits every element through the cursor and reads a few attributes of each.
uint32_t Walk(MarkupReader& reader) {
  static const vt::WString kNames[] = {vt::WString(), vt::Utf8ToUtf16("id"), vt::Utf8ToUtf16("a"),
                                       vt::Utf8ToUtf16("status")};
  uint32_t visited = 0;
  reader.ResetPos();
  for (;;) {
    if (reader.FindElement()) {
      ++visited;
      const vt::WString name = reader.GetTagName();
      CHECK(!name.empty(), reader.CurrentIndex());
      CHECK(reader.GetElementText().size() == reader.Record(reader.CurrentIndex()).nLength,
            reader.CurrentIndex());
      for (const vt::WString& attribute : kNames) reader.GetAttribute(attribute);
      reader.GetAttribute(name);
      CHECK(reader.EnterElement(), reader.CurrentIndex());
      continue;
    }
    if (!reader.OutOfElement()) break;
  }
  return visited;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MarkupReader reader;
  const bool well_formed = reader.LoadBytes(reinterpret_cast<const char*>(data), size);
  CHECK(!reader.GetResult().empty(), 0u);
  CheckTable(reader);
  const uint32_t records = reader.RecordCount();
  CHECK(Walk(reader) == records - 1, 0u);

  // Parsing again gives the same table and the same result.
  const vt::WString result = reader.GetResult();
  CHECK(reader.ParseDocument() == well_formed, 0u);
  CHECK(reader.GetResult() == result, 0u);
  CHECK(reader.RecordCount() == records, 0u);

  // Name matching decides only how end tags pair up, never how many elements there are.
  reader.SetIgnoreCase(true);
  reader.ParseDocument();
  CheckTable(reader);
  CHECK(reader.RecordCount() == records, 0u);
  CHECK(Walk(reader) == records - 1, 0u);
  return 0;
}
