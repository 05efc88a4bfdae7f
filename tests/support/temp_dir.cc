/*
 * Creates a uniquely named folder under the temporary path, removes it with its contents on
 * destruction, and provides whole-file write and read helpers for test fixtures.
 */
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <system_error>

using namespace win32;

namespace testing_support {
namespace {
// Backslashes become slashes so that std::filesystem on a non-Windows build sees separators; for
// example C:\t\x becomes C:/t/x.
std::filesystem::path ToFs(vt::WString path) {
  std::replace(path.begin(), path.end(), vt::WChar('\\'), vt::WChar('/'));
  return std::filesystem::path(path);
}
}  // namespace

TempDir::TempDir() {
  // The counter is shared by all TempDirs in the process, so two created within the same tick
  // still get different names.
  static std::atomic<int> counter{0};
  WCHAR base[MAX_PATH] = {};
  // A result of 0 means failure, and a result of MAX_PATH or more means the buffer was too small.
  // The base path ends with a separator, so the name is appended directly.
  const DWORD n = GetTempPathW(MAX_PATH, base);
  if (n == 0 || n >= MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  // CreateDirectoryW fails when the name already exists, so success means the folder is new. Any
  // failure moves on to the next name, up to 1000 tries.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = "velto-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(GetTickCount());
    vt::WString candidate = vt::WString(base) + vt::Utf8ToUtf16(name);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// Errors are swallowed so the destructor never throws; anything that could not be removed stays
// behind.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(ToFs(path_), ignored);
}

vt::WString TempDir::File(const vt::WString& name) const {
  return path_ + vt::WString(1, vt::WChar('\\')) + name;
}

// CREATE_ALWAYS replaces an existing file, and share mode 0 keeps others out while writing. The
// handle is closed before any throw.
void TempDir::WriteBytes(const vt::WString& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + vt::Utf16ToUtf8(path));
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != bytes.size()) throw std::runtime_error("cannot write " + vt::Utf16ToUtf8(path));
}

bool TempDir::ReadBytes(const vt::WString& path, std::string* bytes) {
  // Shared for deleting too, so that a log being read can still be renamed by its writer.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Only the low 32 bits of the size are read.
  const DWORD size = GetFileSize(file, nullptr);
  bytes->assign(size, '\0');
  DWORD read = 0;
  // An empty file skips ReadFile; read stays 0, which matches size.
  const BOOL ok = size == 0 || ReadFile(file, &(*bytes)[0], size, &read, nullptr);
  CloseHandle(file);
  // On a short read the result is false, but `bytes` still holds the zero-filled buffer of the
  // full size.
  return ok && read == size;
}

}  // namespace testing_support
