// A small, lenient markup reader for the suite's own XML files (the plugin layout file).
//
// The whole document is kept as UTF-16 text; one pass over it builds a table of element
// records. Malformed input never stops the parse: it is repaired (end tags that close skipped
// elements, stray end tags, elements never ended) and the first problem is noted in the
// result text. Navigation is by a cursor (parent, current element) that moves forward among
// siblings and down into children; attributes are read from the start tag on demand.
//
// Not thread-safe: one reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/text.h"

class MarkupReader {
 public:
  // One element of the document. Offsets and lengths are in UTF-16 units; indices address
  // the element table (0 = none, or the document itself where a parent is meant).
  struct ElementRecord {
    enum : uint32_t {
      kFirstChild = 0x1,  // first child of its parent
      kNotEnded = 0x2,    // never ended: cut to its start tag, its children moved up
      kIllFormed = 0x4,   // something below this element was repaired
    };
    uint32_t nStart = 0;        // offset of the start tag's "<"
    uint32_t nLength = 0;       // start tag through end tag
    uint32_t nStartTagLen = 0;
    uint32_t nEndTagLen = 0;
    uint32_t iParent = 0;
    uint32_t iFirstChild = 0;
    uint32_t iNext = 0;  // next sibling
    uint32_t iPrev = 0;  // previous sibling; the first child's names the last child
    uint32_t nFlags = 0;
  };

  // A new reader holds the empty document.
  MarkupReader();
  ~MarkupReader();
  MarkupReader(const MarkupReader&) = delete;
  MarkupReader& operator=(const MarkupReader&) = delete;

  // Reads the file whole, decodes it as UTF-8 and parses it. When the file cannot be read,
  // the result text is the C runtime's message for the error, the document stays as it was
  // and false is returned. Otherwise returns what ParseDocument returns.
  bool LoadFile(const vt::WString& path);
  // The same from bytes already in memory (the load report counts them as a file's bytes).
  bool LoadBytes(const char* bytes, size_t size);
  // Takes `text` as the document and parses it.
  bool SetDoc(const vt::WString& text);

  // Parses the current text afresh and moves the cursor to the top. True when the document
  // is well formed: one root element and nothing repaired.
  bool ParseDocument();

  // Moves to the next sibling element whose tag name is `name` (the next element of any name
  // when `name` is empty). Searches after the current element, or from the parent's first
  // child when there is none. Without a match the cursor stays and false is returned.
  bool FindElement(const vt::WString& name = vt::WString());
  // Makes the current element the parent; the next search starts at its first child.
  bool EnterElement();
  // Moves up: the parent becomes the current element again. False at the top level.
  bool OutOfElement();
  // Moves the cursor back to the document's top level.
  void ResetPos();
  // Value of the named attribute of the current element, with entity and character
  // references decoded; empty when there is no current element or no such attribute.
  vt::WString GetAttribute(const vt::WString& name) const;
  // Tag name of the current element; empty when there is none.
  vt::WString GetTagName() const;
  // Source text of the current element, start tag through end tag.
  vt::WString GetElementText() const;

  // Names are compared exactly unless this is set (ASCII letters then match in any case).
  void SetIgnoreCase(bool ignore_case) { m_bIgnoreCase = ignore_case; }

  // The load report and the first parse problem, or empty.
  const vt::WString& GetResult() const { return m_strResult; }
  const vt::WString& GetDoc() const { return m_strDoc; }

  // The element table, for inspection: record 0 is the document itself.
  uint32_t RecordCount() const { return m_nRecords; }
  const ElementRecord& Record(uint32_t index) const;
  uint32_t CurrentIndex() const { return m_iCurrent; }
  uint32_t ParentIndex() const { return m_iParent; }

 private:
  class Parser;

  // Blocks of kBlockSize records; the first grows in place until it is a whole block.
  static constexpr uint32_t kBlockBits = 16;
  static constexpr uint32_t kBlockSize = 1u << kBlockBits;
  ElementRecord& At(uint32_t index) {
    return m_blocks[index >> kBlockBits][index & (kBlockSize - 1)];
  }
  const ElementRecord& At(uint32_t index) const {
    return m_blocks[index >> kBlockBits][index & (kBlockSize - 1)];
  }
  void ResetTable(uint32_t initial_capacity);
  uint32_t AppendRecord();  // throws std::bad_alloc when memory runs out
  void Grow(uint32_t needed);

  // Length of the element name starting at `at` (stops at a character that ends names).
  size_t NameLength(size_t at) const;
  // Whether the name at `at` (of `length` units) is `name`, or its start up to a blank,
  // "=", "/", "[" or "]".
  bool NameMatches(size_t at, size_t length, const vt::WChar* name, size_t name_length) const;
  bool ElementMatches(uint32_t index, const vt::WChar* name, size_t name_length) const;
  // Notes `problem` when no problem has been noted yet.
  void NoteProblem(const vt::WString& problem);

  vt::WString m_strDoc;
  vt::WString m_strResult;
  vt::WString m_strLoadReport;  // kept ahead of the parse problems
  std::vector<std::unique_ptr<ElementRecord[]>> m_blocks;
  uint32_t m_nCapacity = 0;
  uint32_t m_nRecords = 0;
  uint32_t m_iParent = 0;
  uint32_t m_iCurrent = 0;
  bool m_bIgnoreCase = false;
};
