// A small record as text, one "key=value" a line, for files people may read and mend by hand
// (the startup backup's records). Values may hold any bytes: "\" , line ends and NULs are
// escaped as \\ \n \r \0.
#pragma once

#include <map>
#include <string>

namespace kernel {
namespace formats {

using Record = std::map<std::string, std::string>;

// `heading` becomes a first "# ..." line.
std::string WriteRecordText(const Record& record, const std::string& heading);
// False (with the line) when a line is neither a comment, blank, nor "key=value".
bool ReadRecordText(const std::string& text, Record* record, std::string* problem);

}  // namespace formats
}  // namespace kernel
