/*
 * Reads key-file text line by line into an ordered list of group, key and value entries. Each pair
 * takes its group from the most recent header, and pairs before any header get an empty group.
 * Lookups scan that list: Value keeps the last match, Has stops at the first, and Values collects
 * all matches in order.
 */
#include "suite/kernel_service/formats/key_file.h"

namespace kernel {
namespace formats {
namespace {

// Trimming carriage returns lets files with CRLF line ends parse like LF files. A line made only
// of blanks becomes empty.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string KeyFile::Value(const std::string& group, const std::string& key) const {
  std::string value;
  for (const KeyFileLine& line : lines) {
    // There is no break, so a later line with the same key overrides an earlier one.
    if (line.group == group && line.key == key) value = line.value;
  }
  return value;
}

bool KeyFile::Has(const std::string& group, const std::string& key) const {
  for (const KeyFileLine& line : lines) {
    if (line.group == group && line.key == key) return true;
  }
  return false;
}

std::vector<std::string> KeyFile::Values(const std::string& group, const std::string& key) const {
  std::vector<std::string> values;
  for (const KeyFileLine& line : lines) {
    if (line.group == group && line.key == key) values.push_back(line.value);
  }
  return values;
}

KeyFile ParseKeyFile(const std::string& text, bool continuations) {
  KeyFile file;
  std::string group;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // Joins "a \" and "  -x" into "a    -x"; splitting later collapses the blanks. On the last
    // line of the text the backslash stays in the value.
    while (continuations && at < text.size()) {
      std::string joined = Trimmed(line);
      if (joined.empty() || joined.back() != '\\') break;
      joined.pop_back();
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      line = joined + " " + text.substr(at, end - at);
      at = end + 1;
    }
    const std::string trimmed = Trimmed(line);
    // Comments are recognized only at the start of a line, so a '#' after a value is part of the
    // value.
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    if (trimmed[0] == '[') {
      const size_t close = trimmed.find(']');
      // An unclosed header is counted as skipped and leaves the current group unchanged. Any text
      // after ']' is ignored.
      if (close == std::string::npos) {
        ++file.skipped;
        continue;
      }
      group = trimmed.substr(1, close - 1);
      continue;
    }
    const size_t equals = trimmed.find('=');
    // A line with no '=' or with an empty key is counted as skipped.
    if (equals == std::string::npos || equals == 0) {
      ++file.skipped;
      continue;
    }
    file.lines.push_back(KeyFileLine{group, Trimmed(trimmed.substr(0, equals)), Trimmed(trimmed.substr(equals + 1))});
  }
  return file;
}

}  // namespace formats
}  // namespace kernel
