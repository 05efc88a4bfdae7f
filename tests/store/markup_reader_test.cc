/*
 * Tests for MarkupReader, which turns UTF-8 bytes or wide text into a document and parses it into
 * a flat table of element records. Record 0 holds the whole document, and the other records are
 * linked by parent, first-child, next and circular previous indices. The tests check how the
 * reader loads and decodes text, how it reports problems and repairs ill-formed markup, how its
 * cursor moves, and how it looks up attributes. The cursor follows a set order: FindElement picks
 * a sibling, EnterElement steps below it, and ResetPos returns to the top level. Each test builds
 * its own reader, so no cursor or document state carries over between cases.
 */
#include "store/markup_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

using testing_support::TempDir;
using Record = MarkupReader::ElementRecord;

namespace {

// The test literals are UTF-8, and these helpers convert them to and from the library's wide
// strings so expectations can be written as narrow strings.
vt::WString W(const std::string& utf8) { return vt::Utf8ToUtf16(utf8); }
std::string U8(const vt::WString& text) { return vt::Utf16ToUtf8(text); }

// Tag names of the elements under the cursor's parent, from its first child on.
std::vector<std::string> Siblings(MarkupReader& reader) {
  // Each nameless FindElement moves to the next sibling, and the loop stops when it fails. The
  // cursor is left on the last sibling, so callers use ResetPos before navigating from the top
  // again.
  std::vector<std::string> names;
  while (reader.FindElement()) names.push_back(U8(reader.GetTagName()));
  return names;
}

// Checks the links of the whole table: parents, circular previous links, first-child flags,
// and that every element lies inside its parent.
void ExpectConsistent(const MarkupReader& reader) {
  // Walks the tree depth first with an explicit stack instead of recursion, so documents nested
  // 100,000 levels deep can be checked without exhausting the call stack.
  const uint32_t count = reader.RecordCount();
  std::vector<int> seen(count, 0);
  // The walk starts at record 0, the document holder, which is never anyone's child.
  std::vector<uint32_t> pending{0};
  while (!pending.empty()) {
    const uint32_t parent = pending.back();
    pending.pop_back();
    const Record& holder = reader.Record(parent);
    uint32_t previous = 0;
    // A chain of next links ends at index 0; because 0 is the holder, it can never be a real
    // sibling.
    for (uint32_t i = holder.iFirstChild; i != 0; i = reader.Record(i).iNext) {
      ASSERT_LT(i, count);
      // The check runs before the increment, so a second visit fails at once. ASSERT also leaves
      // the function, which stops a cycle in the next links from looping forever.
      ASSERT_EQ(seen[i]++, 0) << "element " << i << " reached twice";
      const Record& r = reader.Record(i);
      EXPECT_EQ(r.iParent, parent) << "element " << i;
      // Exactly the first record in each chain carries kFirstChild, and that is the only case
      // where previous is still 0.
      EXPECT_EQ((r.nFlags & Record::kFirstChild) != 0, previous == 0) << "element " << i;
      if (previous != 0) {
        // For a first child the previous link is not the preceding sibling. It is checked after
        // the loop instead.
        EXPECT_EQ(r.iPrev, previous) << "element " << i;
      }
      // Each child's span, from nStart to nStart plus nLength, must lie inside its parent's span.
      EXPECT_GE(r.nStart, holder.nStart);
      EXPECT_LE(r.nStart + r.nLength, holder.nStart + holder.nLength);
      // The start and end tags must fit inside the element. For "<y>in</y>" this is 3 + 4 ≤ 9.
      EXPECT_LE(r.nStartTagLen + r.nEndTagLen, r.nLength);
      previous = i;
      pending.push_back(i);
    }
    if (holder.iFirstChild != 0) {
      // Previous links are circular: the first child's iPrev names the last child. In
      // "<r><x/><y/></r>", the iPrev of x is the index of y.
      EXPECT_EQ(reader.Record(holder.iFirstChild).iPrev, previous);
    }
  }
  // Every record but the holder must be reached exactly once, so repairs can leave no orphaned or
  // doubly linked record.
  for (uint32_t i = 1; i < count; ++i) EXPECT_EQ(seen[i], 1) << "element " << i << " unreachable";
}

// The result begins with the byte and wide-char counts from decoding. When the document is
// ill-formed, ", " and the problem text follow. In the fourth case there are 9 bytes, and the
// two-byte sequence becomes one wide char, giving 8.
TEST(MarkupReaderLoad, ReportsBytesAndWideCharsAheadOfTheFirstProblem) {
  TempDir dir;
  const vt::WString file = dir.File(TEXT("doc.xml"));
  struct Case {
    std::string bytes;
    bool well_formed;
    std::string result;
  } cases[] = {
      {"<a>xyz</a>", true, "10 bytes to 10 wide chars"},
      {"0123456789", false, "10 bytes to 10 wide chars, No root element"},
      {"", false, "0 bytes to 0 wide chars, Empty document"},
      {"<a>\xC3\xA9</a>", true, "9 bytes to 8 wide chars"},
      {"<a><b></a>", false,
       "10 bytes to 10 wide chars, End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
  };
  // Every case rewrites the same temporary file and reads it with a fresh reader.
  for (const Case& c : cases) {
    TempDir::WriteBytes(file, c.bytes);
    MarkupReader reader;
    EXPECT_EQ(reader.LoadFile(file), c.well_formed) << c.bytes;
    EXPECT_EQ(U8(reader.GetResult()), c.result) << c.bytes;
    // Parsing the same text again gives the same report, not the old problem twice.
    EXPECT_EQ(reader.ParseDocument(), c.well_formed);
    EXPECT_EQ(U8(reader.GetResult()), c.result) << c.bytes;
  }
}

// An invalid or cut-off sequence becomes one "?", and decoding resumes at the next byte that
// cannot continue it. A four-byte sequence becomes a surrogate pair of two wide chars. A zero
// byte, even when written as the two-byte "\xC0\x80", ends the text, and a sequence cut off at the
// end of input is dropped.
TEST(MarkupReaderLoad, DecodesUtf8WithQuestionMarksAndSurrogatePairs) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"ascii", "ab", u"ab"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"lead with all bits set", "a\xF8" "b", u"a?b"},
      {"continuation missing", "\xC3" "A", u"?A"},
      {"three-byte lead before ascii", "\xE2\x82" "A", u"?A"},
      {"stray continuation byte", "\x80" "A", u"?A"},
      {"beyond the last code point", "\xF7\xBF\xBF\xBF" "x", u"?x"},
      {"zero byte ends the text", std::string("ab\0cd", 5), u"ab"},
      {"overlong zero ends the text", "ab\xC0\x80" "cd", u"ab"},
      {"sequence running past the end", "ab\xE2\x82", u"ab"},
      {"lead byte at the very end", "ab\xF0", u"ab"},
  };
  for (const Case& c : cases) {
    MarkupReader reader;
    reader.LoadBytes(c.bytes.data(), c.bytes.size());
    // The wide chars are copied into a u16string so they can be compared with the u16string
    // literals.
    const std::u16string text(reader.GetDoc().begin(), reader.GetDoc().end());
    EXPECT_EQ(text, c.text) << c.name;
    // Only the counts prefix is compared, and substr drops any problem text after it. In the
    // zero-byte case the counts read "5 bytes to 2 wide chars", because decoding stops at the
    // zero.
    const std::string report = std::to_string(c.bytes.size()) + " bytes to " +
                               std::to_string(c.text.size()) + " wide chars";
    EXPECT_EQ(U8(reader.GetResult()).substr(0, report.size()), report) << c.name;
  }
}

// A failed load leaves the earlier document, its record table and the cursor untouched. The result
// then holds the runtime's error message for the failed open.
TEST(MarkupReaderLoad, UnreadableFileKeepsTheDocumentAndGivesTheRuntimeMessage) {
  TempDir dir;
  MarkupReader reader;
  ASSERT_TRUE(reader.SetDoc(TEXT("<a><b/></a>")));
  ASSERT_TRUE(reader.FindElement(TEXT("a")));

  EXPECT_FALSE(reader.LoadFile(dir.File(TEXT("missing.xml"))));
  EXPECT_EQ(U8(reader.GetResult()), "No such file or directory");
  EXPECT_EQ(U8(reader.GetDoc()), "<a><b/></a>");
  // The three records are the holder, a and b.
  EXPECT_EQ(reader.RecordCount(), 3u);
  EXPECT_EQ(U8(reader.GetTagName()), "a");  // the cursor too

  // Opening a folder as a file fails with a different error message than a missing file.
  EXPECT_FALSE(reader.LoadFile(dir.Path()));  // a folder
  EXPECT_EQ(U8(reader.GetResult()), "Permission denied");

  MarkupReader fresh;
  EXPECT_FALSE(fresh.LoadFile(dir.File(TEXT("no\\such\\folder\\x.xml"))));
  EXPECT_EQ(U8(fresh.GetResult()), "No such file or directory");
  EXPECT_TRUE(fresh.GetDoc().empty());
  // A reader that never loaded anything keeps only the holder record.
  EXPECT_EQ(fresh.RecordCount(), 1u);
  EXPECT_FALSE(fresh.FindElement());
}

// A new reader already holds the empty document. With no element under the cursor, navigation
// fails and attribute lookups return an empty string.
TEST(MarkupReaderParse, NewReaderHoldsTheEmptyDocument) {
  MarkupReader reader;
  EXPECT_EQ(U8(reader.GetResult()), "Empty document");
  EXPECT_EQ(reader.RecordCount(), 1u);
  EXPECT_FALSE(reader.FindElement());
  EXPECT_FALSE(reader.EnterElement());
  EXPECT_EQ(U8(reader.GetAttribute(TEXT("x"))), "");
}

// The declaration, the doctype with its internal subset, comments, CDATA and processing
// instructions make no records. A ">" inside quotes, in the subset or in an attribute, does not
// end the token. That leaves 5 records: the holder plus r, x, y and z.
TEST(MarkupReaderParse, WellFormedDocumentsSkipEverythingButElements) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE r [ <!ENTITY gt2 \">\"> <!-- > --> <!ELEMENT r ANY> ]>\n"
      "<!-- <fake/> -->\n"
      "<r a='1>2'>text<![CDATA[<fake/>]]><x/><?pi <fake/>?><y>in</y>\n"
      "  <z attr=\"a/\" /></r>\n";
  MarkupReader reader;
  EXPECT_TRUE(reader.SetDoc(W(doc))) << U8(reader.GetResult());
  // SetDoc on a well-formed document leaves the result empty, with no counts, because no bytes
  // were decoded.
  EXPECT_EQ(U8(reader.GetResult()), "");
  EXPECT_EQ(reader.RecordCount(), 5u);
  ASSERT_TRUE(reader.FindElement(TEXT("r")));
  EXPECT_EQ(U8(reader.GetAttribute(TEXT("a"))), "1>2");
  EXPECT_TRUE(reader.EnterElement());
  EXPECT_EQ(Siblings(reader), (std::vector<std::string>{"x", "y", "z"}));
  // Siblings used up r's children, so the cursor is reset to the top before searching again.
  reader.ResetPos();
  ASSERT_TRUE(reader.FindElement(TEXT("r")));
  reader.EnterElement();
  ASSERT_TRUE(reader.FindElement(TEXT("y")));
  // GetElementText returns the element's whole span, tags included.
  EXPECT_EQ(U8(reader.GetElementText()), "<y>in</y>");
  const Record& y = reader.Record(reader.CurrentIndex());
  EXPECT_EQ(y.nStartTagLen, 3u);
  EXPECT_EQ(y.nEndTagLen, 4u);
  ExpectConsistent(reader);
}

// "/>" closes an empty-element tag only when the character before the slash is part of the name, a
// blank or a closing quote. In "a=1/" the slash belongs to the unquoted value, so e stays open and
// is flagged kNotEnded. Either way there are three records, with e at index 2.
TEST(MarkupReaderParse, EmptyElementTagNeedsNameBlankOrQuoteBeforeTheSlash) {
  struct Case {
    const char* tag;
    bool empty;
  } cases[] = {
      {"<e/>", true},         {"<e />", true},       {"<e a=\"1\"/>", true},
      {"<e a='1'/>", true},   {"<e\t/>", true},      {"<e a=1/>", false},
      {"<e a/>", false},      {"<e\\/>", false},
  };
  for (const Case& c : cases) {
    MarkupReader reader;
    const bool well_formed = reader.SetDoc(W(std::string("<r>") + c.tag + "</r>"));
    EXPECT_EQ(well_formed, c.empty) << c.tag << ": " << U8(reader.GetResult());
    ASSERT_EQ(reader.RecordCount(), 3u) << c.tag;
    EXPECT_EQ((reader.Record(2).nFlags & Record::kNotEnded) != 0, !c.empty) << c.tag;
    ExpectConsistent(reader);
  }
}

// In "<a><b></a>", the end tag at offset 7 closes a. The skipped b, which started at offset 3, is
// cut back to its start tag and flagged kNotEnded, while both a and the holder are flagged
// kIllFormed.
TEST(MarkupReaderRepair, EndTagClosesSkippedElementAtItsStartTag) {
  MarkupReader reader;
  EXPECT_FALSE(reader.SetDoc(TEXT("<a><b></a>")));
  EXPECT_EQ(U8(reader.GetResult()),
            "End tag 'a' at offset 7 does not match start tag 'b' at offset 3");
  ASSERT_TRUE(reader.FindElement(TEXT("a")));
  EXPECT_EQ(U8(reader.GetElementText()), "<a><b></a>");
  const Record& a = reader.Record(reader.CurrentIndex());
  EXPECT_EQ(a.nEndTagLen, 4u);
  EXPECT_NE(a.nFlags & Record::kIllFormed, 0u);
  EXPECT_EQ(a.nFlags & Record::kNotEnded, 0u);
  reader.EnterElement();
  ASSERT_TRUE(reader.FindElement(TEXT("b")));
  EXPECT_EQ(U8(reader.GetElementText()), "<b>");
  EXPECT_NE(reader.Record(reader.CurrentIndex()).nFlags & Record::kNotEnded, 0u);
  EXPECT_NE(reader.Record(0).nFlags & Record::kIllFormed, 0u);
  ExpectConsistent(reader);
}

// An element that is never ended keeps only its start tag, and its children move up to follow it
// as siblings. So "<r><a><c/><d/></r>" gives r the children a, c and d, and r's length still
// covers the whole document.
TEST(MarkupReaderRepair, ChildrenOfUnendedElementsFollowThemInDocumentOrder) {
  struct Case {
    const char* doc;
    std::vector<std::string> under_r;  // children of r, in order
    std::string result;
  } cases[] = {
      {"<r><a><c/><d/></r>", {"a", "c", "d"},
       "End tag 'r' at offset 15 does not match start tag 'a' at offset 3"},
      {"<r><a><c/><b><d/><e/></r>", {"a", "c", "b", "d", "e"},
       "End tag 'r' at offset 22 does not match start tag 'b' at offset 10"},
      {"<r><a><b><c></c></r>", {"a", "b", "c"},
       "End tag 'r' at offset 17 does not match start tag 'b' at offset 6"},
      {"<r><x/><a><p><q/></p></r>", {"x", "a", "p"},
       "End tag 'r' at offset 22 does not match start tag 'a' at offset 7"},
  };
  for (const Case& c : cases) {
    MarkupReader reader;
    EXPECT_FALSE(reader.SetDoc(W(c.doc)));
    EXPECT_EQ(U8(reader.GetResult()), c.result) << c.doc;
    ASSERT_TRUE(reader.FindElement(TEXT("r"))) << c.doc;
    EXPECT_EQ(reader.Record(reader.CurrentIndex()).nLength, std::string(c.doc).size()) << c.doc;
    reader.EnterElement();
    EXPECT_EQ(Siblings(reader), c.under_r) << c.doc;
    ExpectConsistent(reader);
  }
  // Children of properly ended elements stay where they are.
  MarkupReader reader;
  // p was closed by its own end tag, so q stays below p even though p itself moved up out of a.
  reader.SetDoc(TEXT("<r><x/><a><p><q/></p></r>"));
  reader.FindElement(TEXT("r"));
  reader.EnterElement();
  ASSERT_TRUE(reader.FindElement(TEXT("p")));
  reader.EnterElement();
  EXPECT_EQ(Siblings(reader), std::vector<std::string>{"q"});
}

// Elements still open at the end are reported as not ended. End tags with no open element of their
// name are skipped, and a second top-level element is reported as a sibling of the root. Whatever
// is found is still listed at the top level.
TEST(MarkupReaderRepair, ElementsNeverEndedAndStrayEndTags) {
  struct Case {
    const char* doc;
    std::vector<std::string> top;
    std::string result;
  } cases[] = {
      {"<a>text", {"a"}, "Element 'a' at offset 0 not ended"},
      {"<a><b/>", {"a", "b"}, "Root element has sibling"},
      {"<a></x></a>", {"a"}, "No start tag for end tag 'x' at offset 3"},
      {"</x><a/>", {"a"}, "No start tag for end tag 'x' at offset 0"},
      {"<a></b c></a>", {"a"}, "No start tag for end tag 'b' at offset 3"},
      {"<a/><b/>", {"a", "b"}, "Root element has sibling"},
      {"just text", {}, "No root element"},
      {"<!-- only a comment -->", {}, "No root element"},
      {"", {}, "Empty document"},
  };
  for (const Case& c : cases) {
    MarkupReader reader;
    EXPECT_FALSE(reader.SetDoc(W(c.doc))) << c.doc;
    EXPECT_EQ(U8(reader.GetResult()), c.result) << c.doc;
    EXPECT_EQ(Siblings(reader), c.top) << c.doc;
    ExpectConsistent(reader);
  }
  MarkupReader reader;
  // A stray end tag inside a does not cut a short: a still ends at its own end tag but is flagged
  // kIllFormed.
  reader.SetDoc(TEXT("<a></x></a>"));
  ASSERT_TRUE(reader.FindElement(TEXT("a")));
  EXPECT_EQ(U8(reader.GetElementText()), "<a></x></a>");
  EXPECT_NE(reader.Record(reader.CurrentIndex()).nFlags & Record::kIllFormed, 0u);
}

// An end tag closes the innermost open element of its name, and a blank before ">" is allowed. The
// outer a spans all 22 chars, and the table holds 4 records.
TEST(MarkupReaderRepair, EndTagsMatchTheInnermostOpenElementOfTheirName) {
  MarkupReader reader;
  EXPECT_TRUE(reader.SetDoc(TEXT("<a><a><b></b></a ></a>")));
  EXPECT_EQ(reader.RecordCount(), 4u);
  ASSERT_TRUE(reader.FindElement(TEXT("a")));
  EXPECT_EQ(reader.Record(reader.CurrentIndex()).nLength, 22u);
  reader.EnterElement();
  ASSERT_TRUE(reader.FindElement(TEXT("a")));
  EXPECT_EQ(U8(reader.GetElementText()), "<a><b></b></a >");

  // An end tag with brackets or a blank after the name still finds its element, also below
  // other open elements.
  MarkupReader brackets;
  // The end tag "item[1]" still closes the open element item.
  EXPECT_TRUE(brackets.SetDoc(TEXT("<r><item><x/></item[1]></r>"))) << U8(brackets.GetResult());
  struct Case {
    const char* doc;
    std::string result;
  } cases[] = {
      {"<r><item><x></item[1]></r>",
       "End tag 'item[1]' at offset 13 does not match start tag 'x' at offset 9"},
      {"<r><x[1]><y></x[1]></r>",
       "End tag 'x[1]' at offset 13 does not match start tag 'y' at offset 9"},
      {"<r><item><x></item a='1'></r>",
       "End tag 'item' at offset 13 does not match start tag 'x' at offset 9"},
  };
  // In each case the middle element is closed by its end tag, so it is not flagged kNotEnded, and
  // no sibling follows it. Its unended child stays inside it, cut to its start tag, instead of
  // moving up.
  for (const Case& c : cases) {
    MarkupReader reader;
    EXPECT_FALSE(reader.SetDoc(W(c.doc)));
    EXPECT_EQ(U8(reader.GetResult()), c.result) << c.doc;
    ASSERT_TRUE(reader.FindElement(TEXT("r")));
    reader.EnterElement();
    ASSERT_TRUE(reader.FindElement());
    EXPECT_EQ(reader.Record(reader.CurrentIndex()).nFlags & Record::kNotEnded, 0u) << c.doc;
    EXPECT_TRUE(Siblings(reader).empty()) << c.doc;
    reader.ResetPos();
    reader.FindElement(TEXT("r"));
    reader.EnterElement();
    reader.FindElement();
    reader.EnterElement();
    EXPECT_EQ(Siblings(reader).size(), 1u) << c.doc;  // x or y, cut to its start tag
    ExpectConsistent(reader);
  }
}

// Each malformed token is reported with its offset and flags the holder kIllFormed, but a is still
// found as the only top-level element.
TEST(MarkupReaderTokens, MalformedTokensAreNotedAndSkipped) {
  struct Case {
    const char* doc;
    std::string result;
  } cases[] = {
      {"<a><!-- x", "Comment at offset 3 unterminated"},
      {"<a><?pi x", "Processing instruction at offset 3 unterminated"},
      {"<a><![CDATA[x]>", "CDATA Section at offset 3 unterminated"},
      {"<a><!DOCTYPE x [<!ENTITY y '>'>", "Doctype at offset 3 unterminated"},
      {"<a><!ELEMENT x", "Doctype at offset 3 unterminated"},
      {"<a></a", "Element end tag at offset 3 unterminated"},
      {"<a><b c='>", "Element tag at offset 3 unterminated"},
      {"<a>< b/></a>", "Incorrect tag name character at offset 3"},
      {"<a><1/></a>", "Incorrect tag name character at offset 3"},
      {"<a><!x></a>", "Incorrect ! tag at offset 3"},
      {"<a><!-x></a>", "Incorrect comment tag at offset 3"},
      {"<a><![x></a>", "Incorrect tag at offset 3"},
      {"<a></a><", "Incorrect tag name character at offset 7"},
  };
  for (const Case& c : cases) {
    MarkupReader reader;
    EXPECT_FALSE(reader.SetDoc(W(c.doc))) << c.doc;
    EXPECT_EQ(U8(reader.GetResult()), c.result) << c.doc;
    EXPECT_NE(reader.Record(0).nFlags & Record::kIllFormed, 0u) << c.doc;
    EXPECT_EQ(Siblings(reader), std::vector<std::string>{"a"}) << c.doc;
    ExpectConsistent(reader);
  }
  // An incorrect token runs to the next ">" and the element after it is read.
  MarkupReader reader;
  // The incorrect "<!x>" is skipped up to its ">", and b after it is still read as a's child.
  reader.SetDoc(TEXT("<a><!x><b/></a>"));
  reader.FindElement(TEXT("a"));
  reader.EnterElement();
  EXPECT_EQ(Siblings(reader), std::vector<std::string>{"b"});
}

// FindElement searches only forward among the siblings after the cursor, never into children, so
// the inner x is skipped. Names match exactly and case-sensitively, and a failed search leaves the
// cursor where it was.
TEST(MarkupReaderNavigation, FindElementMovesForwardAmongSiblings) {
  MarkupReader reader;
  ASSERT_TRUE(reader.SetDoc(
      TEXT("<r><x id='1'><x id='inner'/></x><y/><x id='2'/><items/><ite/><Item/></r>")));
  EXPECT_FALSE(reader.FindElement(TEXT("x")));  // only r at the top
  ASSERT_TRUE(reader.FindElement(TEXT("r")));
  EXPECT_FALSE(reader.FindElement(TEXT("r")));
  EXPECT_EQ(U8(reader.GetTagName()), "r");  // a failed search leaves the cursor
  EXPECT_TRUE(reader.EnterElement());
  ASSERT_TRUE(reader.FindElement(TEXT("x")));
  EXPECT_EQ(U8(reader.GetAttribute(TEXT("id"))), "1");
  ASSERT_TRUE(reader.FindElement(TEXT("x")));
  EXPECT_EQ(U8(reader.GetAttribute(TEXT("id"))), "2");
  EXPECT_FALSE(reader.FindElement(TEXT("x")));
  EXPECT_EQ(U8(reader.GetAttribute(TEXT("id"))), "2");
  EXPECT_FALSE(reader.FindElement(TEXT("item")));  // neither "items", "ite" nor "Item"
  EXPECT_TRUE(reader.FindElement());               // any name: the next sibling
  EXPECT_EQ(U8(reader.GetTagName()), "items");

  // A requested name may go on after a blank, "=", "/", "[" or "]".
  for (const char* name : {"x", "x ", "x[2]", "x/", "x=1", "x]"}) {
    reader.ResetPos();
    reader.FindElement(TEXT("r"));
    reader.EnterElement();
    EXPECT_TRUE(reader.FindElement(W(name))) << name;
  }
  // A name that matches nothing leaves the cursor before the first child, where CurrentIndex is 0.
  // An empty name acts like no name and takes the first sibling.
  for (const char* name : {"xy", "x.", "X", ""}) {
    reader.ResetPos();
    reader.FindElement(TEXT("r"));
    reader.EnterElement();
    reader.FindElement(W(name));
    EXPECT_EQ(name[0] == 0, reader.GetTagName() == TEXT("x")) << name;  // "" takes the first
    if (name[0] != 0) {
      EXPECT_EQ(reader.CurrentIndex(), 0u) << name;
    }
  }

  // Case folding applies to the searches that follow, so "ITEM" passes over items and ite and
  // matches Item.
  reader.SetIgnoreCase(true);
  reader.ResetPos();
  EXPECT_TRUE(reader.FindElement(TEXT("R")));
  reader.EnterElement();
  EXPECT_TRUE(reader.FindElement(TEXT("ITEM")));
  EXPECT_EQ(U8(reader.GetTagName()), "Item");
}

// EnterElement needs a current element. After entering, the cursor sits before the first child, so
// a second EnterElement fails and attribute lookups return an empty string. Entering a childless b
// succeeds, but nothing can then be found.
TEST(MarkupReaderNavigation, EnterElementNeedsACurrentElement) {
  MarkupReader reader;
  ASSERT_TRUE(reader.SetDoc(TEXT("<r><a><b/></a></r>")));
  EXPECT_FALSE(reader.EnterElement());
  ASSERT_TRUE(reader.FindElement());
  EXPECT_TRUE(reader.EnterElement());
  EXPECT_FALSE(reader.EnterElement());  // the cursor is before the first child
  EXPECT_EQ(U8(reader.GetAttribute(TEXT("x"))), "");
  ASSERT_TRUE(reader.FindElement(TEXT("a")));
  EXPECT_TRUE(reader.EnterElement());
  EXPECT_TRUE(reader.FindElement(TEXT("b")));
  EXPECT_TRUE(reader.EnterElement());
  EXPECT_FALSE(reader.FindElement());
}

// Values may use either quote, and an unquoted value runs to a blank or ">", so it keeps the "/"
// of "/>". A bare name returns itself, the first duplicate wins, and names match by case. A "/" or
// "?" between attributes ends the scan. The five predefined entities and decimal or lowercase-x
// hex references are decoded. Unknown, unterminated, empty, uppercase-X, zero and out-of-range
// references stay literal, and so does a lone "&".
TEST(MarkupReaderAttributes, FormsAndValueDecoding) {
  struct Case {
    const char* attributes;
    const char* name;
    std::string value;
  } cases[] = {
      {"a=\"1\"", "a", "1"},
      {"a='1'", "a", "1"},
      {"a=1 ", "a", "1"},
      {"a=1", "a", "1/"},  // an unquoted value runs to a blank or ">"
      {"a = \"1\"", "a", "1"},
      {"b a=1>", "a", "1"},
      {"a", "a", "a"},
      {"a b='2'", "a", "a"},
      {"a b='2'", "b", "2"},
      {"b='2'", "a", ""},
      {"ab='2'", "a", ""},
      {"a='1' a='2'", "a", "1"},
      {"A='1'", "a", ""},
      {"a=\"x'y\" b='p\"q'", "b", "p\"q"},
      {"a=\"1>2\"", "a", "1>2"},
      {"a='1' / b='2'", "b", ""},
      {"a='1' ? b='2'", "b", ""},
      {"a=''", "a", ""},
      {"a=\"&lt;&amp;&gt;&apos;&quot;\"", "a", "<&>'\""},
      {"a=\"&#65;&#x41;&#x0041;\"", "a", "AAA"},
      {"a=\"&#233;&#x20AC;\"", "a", "\xC3\xA9\xE2\x82\xAC"},
      {"a=\"&#65536;\"", "a", "\xF0\x90\x80\x80"},
      {"a=\"x&foo;y\"", "a", "x&foo;y"},
      {"a=\"&amp\"", "a", "&amp"},
      {"a=\"&lt\"", "a", "&lt"},
      {"a=\"&#;&#x;&#X41;\"", "a", "&#;&#x;&#X41;"},
      {"a=\"&#1234567;\"", "a", "&#1234567;"},
      {"a=\"&#0;\"", "a", "&#0;"},
      {"a=\"&#65\"", "a", "&#65"},
      {"a=\"&&amp;\"", "a", "&&"},
      {"a=&amp; ", "a", "&"},
  };
  for (const Case& c : cases) {
    MarkupReader reader;
    // SetDoc's result is ignored because some of these attribute forms leave e unended.
    reader.SetDoc(W(std::string("<e ") + c.attributes + "/>"));
    ASSERT_TRUE(reader.FindElement(TEXT("e"))) << c.attributes;
    EXPECT_EQ(U8(reader.GetAttribute(W(c.name))), c.value) << c.attributes << " [" << c.name << "]";
  }
}

// 70,000 elements overflow one block of 65,536 records. The n attributes check that document order
// holds across the block boundary.
TEST(MarkupReaderTable, GrowsAcrossBlocks) {
  // More elements than one block of 65,536 records holds.
  const int count = 70000;
  std::string doc = "<r>";
  for (int i = 0; i < count; ++i) doc += "<i n='" + std::to_string(i) + "'/>";
  doc += "</r>";
  MarkupReader reader;
  ASSERT_TRUE(reader.SetDoc(W(doc)));
  // The extra two records are the holder and r.
  EXPECT_EQ(reader.RecordCount(), static_cast<uint32_t>(count + 2));
  reader.FindElement(TEXT("r"));
  reader.EnterElement();
  int seen = 0;
  while (reader.FindElement(TEXT("i"))) {
    ASSERT_EQ(U8(reader.GetAttribute(TEXT("n"))), std::to_string(seen));
    ++seen;
  }
  EXPECT_EQ(seen, count);
  ExpectConsistent(reader);
}

TEST(MarkupReaderTable, DeepAndRepairHeavyDocumentsStayLinear) {
  // Deep nesting never ended, end tags that close many levels at once, and many stray end
  // tags against a deep stack: each finishes in one pass without recursion.
  const int depth = 100000;
  std::string never_ended;
  for (int i = 0; i < depth; ++i) never_ended += "<a><c/>";
  std::string closed_at_once = "<r>" + never_ended + "</r>";
  std::string stray = never_ended;
  for (int i = 0; i < depth; ++i) stray += "</b>";
  for (const std::string* doc : {&never_ended, &closed_at_once, &stray}) {
    MarkupReader reader;
    EXPECT_FALSE(reader.SetDoc(W(*doc)));
    // Each a and each c makes a record, so there are 200,001 records with the holder, and
    // closed_at_once adds r. Stray end tags add no records.
    EXPECT_EQ(reader.RecordCount(), static_cast<uint32_t>(2 * depth + 1 + (doc == &closed_at_once)));
    ExpectConsistent(reader);
  }
  MarkupReader reader;
  reader.SetDoc(W(closed_at_once));
  reader.FindElement(TEXT("r"));
  reader.EnterElement();
  // Every unended a hands its children up, so all the a and c elements end up as direct children
  // of r.
  EXPECT_EQ(Siblings(reader).size(), static_cast<size_t>(2 * depth));
}

}  // namespace
