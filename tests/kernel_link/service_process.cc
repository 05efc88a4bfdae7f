#include "tests/kernel_link/service_process.h"

#include <cstdlib>

#include "tests/support/temp_dir.h"

using namespace win32;

namespace kernel_test {
namespace {

const WCHAR kKernelChannel[] = TEXT("ie_ruf_hn_J0646119-0XOR-69f4-5KK0-52CQQ183787_{Tidewell_3.7.0.0}");

// One argument as a Windows program's command line parser reads it back: quoted, with
// backslashes doubled where a quote follows them.
vt::WString Quoted(const vt::WString& argument) {
  vt::WString out = TEXT("\"");
  size_t slashes = 0;
  for (vt::WChar c : argument) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out.push_back(c);
  }
  out.append(slashes, '\\');
  out.push_back('"');
  return out;
}

// Runs the service program with `arguments`; waits for it when `wait` (its exit code in
// `code`). `kept`, when given, takes the process's handle (the caller closes it).
bool RunService(const vt::WString& arguments, bool wait, DWORD* code, HANDLE* kept = nullptr) {
  vt::WString line = Quoted(vt::ExecutableDirectory() + vt::Utf8ToUtf16(VELTO_SERVICE_FILE)) + TEXT(" ") + arguments;
  std::vector<WCHAR> writable(line.begin(), line.end());
  writable.push_back(0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  bool ended = true;
  if (wait) {
    ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    GetExitCodeProcess(process.hProcess, code);
  }
  CloseHandle(process.hThread);
  if (kept != nullptr) {
    *kept = process.hProcess;
  } else {
    CloseHandle(process.hProcess);
  }
  return ended;
}

}  // namespace

vt::WString KernelPipePath() { return vt::WString(TEXT("\\\\.\\Pipe\\")) + kKernelChannel; }

bool WaitForKernelChannel(DWORD limitMs) {
  const DWORD start = GetTickCount();
  const vt::WString path = KernelPipePath();
  // The name appears when the service listens; until then there is nothing to wait on.
  while (!WaitNamedPipeW(path.c_str(), 1)) {
    if (GetLastError() == ERROR_SEM_TIMEOUT) return true;  // served, every instance busy
    if (GetTickCount() - start > limitMs) return false;
    Sleep(10);
  }
  return true;
}

vt::WString ServiceArguments(const std::vector<std::pair<std::string, std::string>>& settings) {
  vt::WString arguments = TEXT("-s");
  for (const auto& setting : settings) {
    arguments += TEXT(" --set ") + Quoted(vt::Utf8ToUtf16(setting.first + "=" + setting.second));
  }
  return arguments;
}

bool StartKernelService(const std::vector<std::pair<std::string, std::string>>& settings) {
  return RunService(ServiceArguments(settings), false, nullptr) && WaitForKernelChannel();
}

HANDLE StartKernelServiceProcess(const std::vector<std::pair<std::string, std::string>>& settings) {
  HANDLE process = nullptr;
  if (!RunService(ServiceArguments(settings), false, nullptr, &process)) return nullptr;
  if (!WaitForKernelChannel()) {
    TerminateProcess(process, 1);
    CloseHandle(process);
    return nullptr;
  }
  return process;
}

bool KillKernelService(HANDLE process) {
  const bool killed = TerminateProcess(process, 9) && WaitForSingleObject(process, kWaitMs) == WAIT_OBJECT_0;
  CloseHandle(process);
  return killed;
}

bool StopKernelService() {
  DWORD code = 1;
  return RunService(TEXT("--stop"), true, &code) && code == 0;
}

std::string ServiceLog() {
  const char* path = std::getenv("VELTO_SERVICE_LOG");
  std::string text;
  if (path != nullptr) testing_support::TempDir::ReadBytes(vt::Utf8ToUtf16(path), &text);
  return text;
}

}  // namespace kernel_test
