/*
 * PrintSummary prints the rows as a three-column table: area, what was found, and what a fix-up
 * would do. The first two columns are as wide as their widest cell or header, counted in UTF-8
 * characters. A header and a dashed rule come first, and an empty action shows as "-".
 */
#include "apps/velto/summary_table.h"

#include <algorithm>
#include <string>

namespace velto {
namespace {

// Width in characters of UTF-8 text (every character counts as one column).
size_t Columns(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string Pad(const std::string& text, size_t width) {
  const size_t have = Columns(text);
  return have >= width ? text : text + std::string(width - have, ' ');
}

}  // namespace

void PrintSummary(std::FILE* out, const std::vector<SummaryRow>& rows) {
  // These start at the header lengths, "Area" 4 and "Found" 5.
  size_t area = 4, found = 5;
  for (const SummaryRow& row : rows) {
    area = std::max(area, Columns(row.area));
    found = std::max(found, Columns(row.found));
  }
  std::fprintf(out, "%s  %s  %s\n", Pad("Area", area).c_str(), Pad("Found", found).c_str(), "A fix-up would");
  // 14 is the length of the third header, which is never padded.
  std::fprintf(out, "%s  %s  %s\n", std::string(area, '-').c_str(), std::string(found, '-').c_str(),
               std::string(14, '-').c_str());
  for (const SummaryRow& row : rows) {
    std::fprintf(out, "%s  %s  %s\n", Pad(row.area, area).c_str(), Pad(row.found, found).c_str(),
                 row.action.empty() ? "-" : row.action.c_str());
  }
}

}  // namespace velto
