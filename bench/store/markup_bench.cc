// Parsing a generated 10 MB plugin-style document with the markup reader and, on the same
// bytes, with TinyXML. Throughput is in bytes of the document per second.
#include <benchmark/benchmark.h>

#include <string>

#include <tinyxml.h>

#include "store/markup_reader.h"

namespace {

// 10 MiB, that is 10 × 1,048,576 = 10,485,760 bytes. Both generators check the size before
// appending the next piece, so their documents end slightly larger.
constexpr size_t kDocumentBytes = 10u << 20;

// A plugin file grown to 10 MB: items with attributes, nested text, entity references,
// comments and some non-ASCII text.
const std::string& Document() {
  // Built once, on the first call, and then shared by every benchmark and iteration. That call
  // comes before each timed loop, so generation is never timed.
  static const std::string doc = [] {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<plugin>\n <uimode>\n";
    for (int i = 0; out.size() < kDocumentBytes; ++i) {
      const std::string n = std::to_string(i);
      // status is "false" when i is a multiple of 3 (items 0, 3, 6, …) and "true" otherwise. The
      // title adds a single-quoted attribute and an entity reference, so both parsers must handle
      // them.
      out += "  <item id=\"" + n + "\" uiModePath=\"Plugins\\Mod" + n +
             "\\mod.dll\" tabButtonId=\"tab" + n + "\" status=\"" + (i % 3 ? "true" : "false") +
             "\">\n    <title lang='zh'>\xE6\x8F\x92\xE4\xBB\xB6 " + n +
             " &amp; more</title>\n    <!-- entry " + n + " -->\n    <icon path=\"res/" + n +
             ".png\"/>\n  </item>\n";
    }
    out += " </uimode>\n</plugin>\n";
    return out;
  }();
  return doc;
}

// Documents that need repairs all the way: elements never ended, at depth.
const std::string& RepairDocument() {
  // Each 13-byte repetition opens an <a> that is never closed, so nesting deepens on every pass.
  // That comes to about 806,597 unclosed elements to repair.
  static const std::string doc = [] {
    std::string out;
    while (out.size() < kDocumentBytes) out += "<a><c x='1'/>";
    return out;
  }();
  return doc;
}

// Times only LoadBytes and RecordCount. A fresh reader for each iteration keeps one pass's state
// out of the next.
void BM_MarkupReaderParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    MarkupReader reader;
    benchmark::DoNotOptimize(reader.LoadBytes(doc.data(), doc.size()));
    benchmark::DoNotOptimize(reader.RecordCount());
  }
  // Throughput is iterations × document size. For example, 5 iterations of the document of at
  // least 10,485,760 bytes count as at least 52,428,800 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MarkupReaderParse)->Unit(benchmark::kMillisecond);

void BM_MarkupReaderParseAndReadItems(benchmark::State& state) {
  const std::string& doc = Document();
  // The names are converted to UTF-16 once, outside the loop, so the conversion is not timed.
  const vt::WString plugin = vt::Utf8ToUtf16("plugin"), uimode = vt::Utf8ToUtf16("uimode"),
                    item = vt::Utf8ToUtf16("item"), id = vt::Utf8ToUtf16("id"),
                    path = vt::Utf8ToUtf16("uiModePath"), status = vt::Utf8ToUtf16("status");
  size_t items = 0;
  for (auto _ : state) {
    MarkupReader reader;
    reader.LoadBytes(doc.data(), doc.size());
    reader.FindElement(plugin);
    reader.EnterElement();
    reader.FindElement(uimode);
    reader.EnterElement();
    // Reset on each iteration so that the counter holds one parse's items, not a running total.
    items = 0;
    while (reader.FindElement(item)) {
      benchmark::DoNotOptimize(reader.GetAttribute(id));
      benchmark::DoNotOptimize(reader.GetAttribute(path));
      benchmark::DoNotOptimize(reader.GetAttribute(status));
      ++items;
    }
  }
  // Taken from the last iteration. Comparing it with the TinyXML counter shows whether both
  // parsers found the same number of items.
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MarkupReaderParseAndReadItems)->Unit(benchmark::kMillisecond);

void BM_MarkupReaderRepairs(benchmark::State& state) {
  const std::string& doc = RepairDocument();
  for (auto _ : state) {
    MarkupReader reader;
    benchmark::DoNotOptimize(reader.LoadBytes(doc.data(), doc.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MarkupReaderRepairs)->Unit(benchmark::kMillisecond);

// Parses the same bytes as BM_MarkupReaderParse, so the two throughputs compare directly.
void BM_TinyXmlParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    TiXmlDocument xml;
    xml.Parse(doc.c_str(), nullptr, TIXML_ENCODING_UTF8);
    // A parse error stops the benchmark with TinyXML's message instead of reporting the speed of a
    // failed parse.
    if (xml.Error()) state.SkipWithError(xml.ErrorDesc());
    benchmark::DoNotOptimize(xml.RootElement());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TinyXmlParse)->Unit(benchmark::kMillisecond);

void BM_TinyXmlParseAndReadItems(benchmark::State& state) {
  const std::string& doc = Document();
  size_t items = 0;
  for (auto _ : state) {
    TiXmlDocument xml;
    xml.Parse(doc.c_str(), nullptr, TIXML_ENCODING_UTF8);
    // A missing root or uimode yields null and a count of 0 rather than a crash.
    TiXmlElement* mode = xml.RootElement() ? xml.RootElement()->FirstChildElement("uimode") : nullptr;
    items = 0;
    for (TiXmlElement* e = mode ? mode->FirstChildElement("item") : nullptr; e != nullptr;
         e = e->NextSiblingElement("item")) {
      benchmark::DoNotOptimize(e->Attribute("id"));
      benchmark::DoNotOptimize(e->Attribute("uiModePath"));
      benchmark::DoNotOptimize(e->Attribute("status"));
      ++items;
    }
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TinyXmlParseAndReadItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
