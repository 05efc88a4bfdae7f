/*
 * Lets a test relaunch its own executable as a child process that runs one googletest filter, and
 * lets the child read back the --name=value arguments it was given.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/text.h"

using namespace win32;

namespace testing_support {

std::string TestArgument(const std::string& name) {
  const std::string prefix = "--" + name + "=";
  // Every argument is scanned, including the program path, and the first one starting with the
  // prefix wins; a repeated option keeps its earliest value.
  for (const std::string& arg : testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) return arg.substr(prefix.size());
  }
  return std::string();
}

bool StartChildTest(const std::string& test, const std::string& extra, PROCESS_INFORMATION* info) {
  WCHAR self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  vt::WString line = TEXT("\"") + vt::WString(self) +
                     TEXT("\" --gtest_brief=1 --gtest_also_run_disabled_tests --gtest_filter=");
  // The test name and `extra` are joined by a space, so `extra` becomes separate arguments after
  // the filter; both are taken as UTF-8.
  line += vt::Utf8ToUtf16(test + " " + extra);
  // CreateProcessW may write into its command line, so it gets a writable, null-terminated copy
  // rather than the string's own buffer.
  std::vector<WCHAR> writable(line.begin(), line.end());
  writable.push_back(0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  return CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, info) != FALSE;
}

}  // namespace testing_support
