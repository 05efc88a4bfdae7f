// The program a startup entry or a desktop entry runs, read from its command the way the system
// that starts it reads it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kernel {
namespace formats {

// A desktop entry's value with its escapes (\s \n \t \r \\) resolved.
std::string UnescapeDesktopValue(const std::string& value);
// The arguments of a desktop entry's Exec value (already unescaped): blanks separate them,
// double quotes group them, and inside quotes a backslash escapes " ` $ and \.
std::vector<std::string> SplitDesktopExec(const std::string& exec);
// The arguments of a systemd unit's ExecStart: the leading "@-:+!" flags dropped, "%h" the
// home folder, "%%" a percent sign, double or single quotes grouping.
std::vector<std::string> SplitUnitCommand(const std::string& command, const std::string& home);
// The program among `arguments`: the first, or, after "env", the first that is neither an
// option (with its argument) nor a VAR=value assignment. Empty when there is none.
std::string ProgramOfArguments(const std::vector<std::string>& arguments);

// The program a Windows command line (a Run value) runs: the quoted start if it is quoted;
// otherwise, as CreateProcess does with blanks in an unquoted path, the shortest run of
// words for which `isProgram` holds, else the first word.
std::string ProgramOfWindowsCommand(const std::string& command, const std::function<bool(const std::string&)>& isProgram);

}  // namespace formats
}  // namespace kernel
