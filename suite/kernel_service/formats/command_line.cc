/*
 * Turns command strings from desktop entries, systemd units and Windows Run values into arguments
 * and the program they name. Each splitter walks the text once, filling a word buffer and an
 * inWord flag, so an empty quoted pair still gives an empty argument. ProgramOfArguments then
 * picks the program from a split list, looking past env. ProgramOfWindowsCommand works on the raw
 * string and asks a caller-supplied predicate which prefix names a program.
 */
#include "suite/kernel_service/formats/command_line.h"

namespace kernel {
namespace formats {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name before '=' must be letters, digits or underscores and must not start with a digit.
// "FOO_1=x" is an assignment, while "1A=x" and "=x" are not.
bool IsAssignment(const std::string& word) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  for (size_t i = 0; i < equals; ++i) {
    const char c = word[i];
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::string UnescapeDesktopValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:  // not an escape of this level: kept for the Exec quoting rules
        out.push_back('\\');
        out.push_back(next);
    }
  }
  return out;
}

std::vector<std::string> SplitDesktopExec(const std::string& exec) {
  std::vector<std::string> arguments;
  std::string current;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      // Inside quotes only these four characters are escaped. "\a" keeps both characters.
      if (c == '\\' && i + 1 < exec.size() && std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
        current.push_back(exec[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        current.push_back(c);
      }
    } else if (c == '"') {
      // Setting inWord here makes "" an empty argument. A quote inside a word continues that word,
      // so a"b c"d gives the single argument "ab cd".
      quoted = inWord = true;
    } else if (IsBlank(c)) {
      if (inWord) arguments.push_back(current);
      current.clear();
      inWord = false;
    } else {
      current.push_back(c);
      inWord = true;
    }
  }
  if (inWord) arguments.push_back(current);
  return arguments;
}

std::vector<std::string> SplitUnitCommand(const std::string& command, const std::string& home) {
  size_t start = 0;
  // Any mix of blanks and flag characters at the very start is dropped, so "-!/bin/x" yields
  // "/bin/x". The same characters later in the command are kept.
  while (start < command.size() && (IsBlank(command[start]) || std::string("@-:+!").find(command[start]) != std::string::npos)) {
    ++start;
  }
  std::vector<std::string> arguments;
  std::string current;
  bool inWord = false;
  char quote = 0;
  for (size_t i = start; i < command.size(); ++i) {
    const char c = command[i];
    // Specifiers are expanded before the quote state is checked, so %h expands inside quotes too.
    // Other specifiers such as %u and a trailing % are kept literally.
    if (c == '%' && i + 1 < command.size()) {
      const char specifier = command[i + 1];
      if (specifier == 'h' || specifier == '%') {
        current += specifier == 'h' ? home : std::string("%");
        inWord = true;
        ++i;
        continue;
      }
    }
    if (quote != 0) {
      // Inside quotes a backslash escapes any following character, not only the quote.
      if (c == '\\' && i + 1 < command.size()) {
        current.push_back(command[++i]);
      } else if (c == quote) {
        quote = 0;
      } else {
        current.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      current.push_back(command[++i]);
      inWord = true;
    } else if (IsBlank(c)) {
      if (inWord) arguments.push_back(current);
      current.clear();
      inWord = false;
    } else {
      current.push_back(c);
      inWord = true;
    }
  }
  if (inWord) arguments.push_back(current);
  return arguments;
}

std::string ProgramOfArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::string();
  const std::string& first = arguments[0];
  // Matches "env" or a path ending in "/env", such as "/usr/bin/env". The bare string "/env" is
  // not matched.
  const bool isEnv = first == "env" || (first.size() > 4 && first.compare(first.size() - 4, 4, "/env") == 0);
  if (!isEnv) return first;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // These options take a separate argument that must be skipped. For example, "env -u HOME FOO=1
    // prog a" yields "prog".
    if (word == "-u" || word == "--unset" || word == "-C" || word == "--chdir") {
      ++i;  // the option's own argument
      continue;
    }
    if (word.empty() || word[0] == '-' || IsAssignment(word)) continue;
    return word;
  }
  // An env command with only options and assignments names no program.
  return std::string();
}

std::string ProgramOfWindowsCommand(const std::string& command, const std::function<bool(const std::string&)>& isProgram) {
  size_t start = 0;
  while (start < command.size() && IsBlank(command[start])) ++start;
  if (start == command.size()) return std::string();
  if (command[start] == '"') {
    const size_t close = command.find('"', start + 1);
    // With no closing quote, the rest of the command is returned.
    return command.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
  }
  std::string firstWord;
  size_t at = start;
  // Each pass lengthens the candidate to the next blank. For "C:\Program Files\a.exe -x" it tries
  // "C:\Program", then "C:\Program Files\a.exe", and returns the first that isProgram accepts.
  while (at <= command.size()) {
    const size_t blank = command.find_first_of(" \t", at);
    const std::string candidate = command.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    if (firstWord.empty()) firstWord = candidate;
    if (isProgram(candidate)) return candidate;
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  return firstWord;
}

}  // namespace formats
}  // namespace kernel
