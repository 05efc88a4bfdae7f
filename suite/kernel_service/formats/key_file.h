// The "key file" text format of freedesktop desktop entries and systemd units: "[Group]"
// headers, "Key=Value" lines, "#" comments. Read leniently: a line that is neither is skipped
// and counted, so that one bad line does not hide the rest of an entry.
#pragma once

#include <string>
#include <vector>

namespace kernel {
namespace formats {

struct KeyFileLine {
  std::string group;
  std::string key;    // as written, with any "[locale]" suffix
  std::string value;  // trimmed; escapes left as they are
};

struct KeyFile {
  std::vector<KeyFileLine> lines;
  int skipped = 0;  // lines that are neither a header, a pair, a comment nor blank
  // The last value of `key` in `group` (desktop entries: a later key wins); empty if none.
  std::string Value(const std::string& group, const std::string& key) const;
  bool Has(const std::string& group, const std::string& key) const;
  // Every value of `key` in `group`, in order (systemd: ExecStart may repeat).
  std::vector<std::string> Values(const std::string& group, const std::string& key) const;
};

// `continuations`: a line ending in "\" goes on on the next line (systemd units).
KeyFile ParseKeyFile(const std::string& text, bool continuations);

}  // namespace formats
}  // namespace kernel
