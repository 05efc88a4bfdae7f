/*
 * Turns a Record into lines of key=value and parses such text back into a Record. Writing escapes
 * only the value, and reading undoes those escapes, so any value survives a write followed by a
 * read. Lines starting with '#' and blank lines are skipped when reading.
 */
#include "suite/kernel_service/formats/record_text.h"

namespace kernel {
namespace formats {

std::string WriteRecordText(const Record& record, const std::string& heading) {
  std::string text = heading.empty() ? std::string() : "# " + heading + "\n";
  for (const auto& field : record) {
    text += field.first + "=";
    for (char c : field.second) {
      // Escaping keeps each value on one line. For example, a value of x, then a line end, then y
      // is written as x\ny, and reading turns the \n back into a line end.
      switch (c) {
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\0': text += "\\0"; break;
        default: text.push_back(c);
      }
    }
    text += "\n";
  }
  return text;
}

bool ReadRecordText(const std::string& text, Record* record, std::string* problem) {
  // The record is cleared first. On failure it still holds the fields from the lines before the
  // bad one.
  record->clear();
  size_t at = 0;
  int number = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Steps past the line end. A last line without one moves at beyond the text, which ends the
    // loop.
    at = end + 1;
    ++number;
    // Only an unescaped CR can reach here, because WriteRecordText writes its own CRs as \r.
    if (!line.empty() && line.back() == '\r') line.pop_back();  // edited on windows
    if (line.empty() || line[0] == '#') continue;
    // The key is everything before the first '=', so a value may itself hold '='. A key that
    // appears twice keeps the value of its later line.
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) {
      *problem = "line " + std::to_string(number) + " is not key=value";
      return false;
    }
    std::string value;
    for (size_t i = equals + 1; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        value.push_back(line[i]);
        continue;
      }
      const char next = line[++i];
      value.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == '0' ? '\0' : next);
    }
    (*record)[line.substr(0, equals)] = value;
  }
  return true;
}

}  // namespace formats
}  // namespace kernel
