// Any bytes as the command of a startup entry: a desktop entry's Exec value, a systemd unit's
// ExecStart, a Windows Run value.
//
// Checks: no crash or hang; unescaping never lengthens a value; the program found among the
// arguments is one of them; the program of a Windows command is a piece of the command, and one
// the program test accepted whenever the test accepted any candidate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "suite/kernel_service/formats/command_line.h"

using namespace kernel::formats;

namespace {

void CheckProgramOf(const std::vector<std::string>& arguments) {
  const std::string program = ProgramOfArguments(arguments);
  if (program.empty()) return;
  fuzz::Check(std::find(arguments.begin(), arguments.end(), program) != arguments.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Bytes(data, size);

  const std::string exec = UnescapeDesktopValue(text);
  fuzz::Check(exec.size() <= text.size());
  CheckProgramOf(SplitDesktopExec(exec));
  CheckProgramOf(SplitUnitCommand(text, "/home/someone"));

  // A candidate is a program when it ends in ".exe" (as a file test might find it).
  bool accepted_any = false;
  const auto is_program = [&](const std::string& candidate) {
    const bool yes = candidate.size() >= 4 && candidate.compare(candidate.size() - 4, 4, ".exe") == 0;
    accepted_any = accepted_any || yes;
    return yes;
  };
  const std::string program = ProgramOfWindowsCommand(text, is_program);
  fuzz::Check(text.find(program) != std::string::npos);
  const bool quoted = text.find_first_not_of(" \t\r\n") != std::string::npos &&
                      text[text.find_first_not_of(" \t\r\n")] == '"';
  if (accepted_any && !quoted) fuzz::Check(is_program(program));
  return 0;
}
