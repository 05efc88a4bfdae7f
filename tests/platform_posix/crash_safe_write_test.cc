// A process that dies in the middle of writing one of the emulation's stores (an INI file, the
// registry store) leaves the store's old contents whole: a reader finds the old or the new
// contents, never a mixture. The writer is a child process killed while its bytes go out:
// its file size limit stops the write part-way, and the signal that follows ends it at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;
using vt::WString;

namespace {

constexpr rlim_t kLimit = 4096;       // bytes the dying writer gets out
constexpr size_t kBigValue = 65536;   // what it tries to write
constexpr int kDiedWriting = 77;

const WString kKey = TEXT("Software\\VeltoCrashTest");

// Writes (and reads back) through the store under test.
bool WriteValue(const std::string& store, const WString& file, const WString& value) {
  if (store == "ini") return WritePrivateProfileStringW(TEXT("A"), TEXT("k"), value.c_str(), file.c_str()) != FALSE;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS status = RegSetValueExW(key, TEXT("k"), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

WString ReadValue(const std::string& store, const WString& file) {
  std::vector<WCHAR> buffer(kBigValue + 16, 0);
  if (store == "ini") {
    const DWORD n = GetPrivateProfileStringW(TEXT("A"), TEXT("k"), TEXT("<none>"), buffer.data(),
                                             static_cast<DWORD>(buffer.size()), file.c_str());
    return WString(buffer.data(), n);
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return TEXT("<none>");
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  const LSTATUS status = RegQueryValueExW(key, TEXT("k"), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? WString(buffer.data()) : WString(TEXT("<none>"));
}

void DieWriting(int) { _exit(kDiedWriting); }

// Paths of the files in `folder` that a writer began and never finished: `kLimit` bytes of a
// temporary file.
std::vector<std::string> CutShortWrites(const WString& folder) {
  std::vector<std::string> found;
  const std::string native = vt::Utf16ToUtf8(folder);
  DIR* dir = opendir(native.c_str());
  if (dir == nullptr) return {"(no folder)"};
  while (const dirent* entry = readdir(dir)) {
    struct stat st;
    const std::string path = native + "/" + entry->d_name;
    if (path.find(".velto-") != std::string::npos && stat(path.c_str(), &st) == 0 &&
        st.st_size == static_cast<off_t>(kLimit)) {
      found.push_back(path);
    }
  }
  closedir(dir);
  return found;
}

// The child: a write of a value far beyond its file size limit.
TEST(CrashSafeWrite, DISABLED_DiesWhileWriting) {
  struct sigaction action {};
  action.sa_handler = DieWriting;
  ASSERT_EQ(sigaction(SIGXFSZ, &action, nullptr), 0);
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  WriteValue(testing_support::TestArgument("store"), vt::Utf8ToUtf16(testing_support::TestArgument("file")),
             WString(kBigValue, TEXT('n')));
  ADD_FAILURE() << "the write was not cut short";
}

TEST(CrashSafeWrite, AWriterDyingMidWriteLeavesTheOldContents) {
  for (const std::string store : {"ini", "registry"}) {
    SCOPED_TRACE(store);
    TempDir dir;
    ScopedEnvironment registry(TEXT("VELTO_REGISTRY_DIR"), dir.Path().c_str());
    const WString file = dir.File(TEXT("settings.ini"));
    const WString old_value(1000, TEXT('o'));
    ASSERT_TRUE(WriteValue(store, file, old_value));

    PROCESS_INFORMATION child{};
    ASSERT_TRUE(testing_support::StartChildTest("CrashSafeWrite.DISABLED_DiesWhileWriting",
                                                "--store=" + store + " --file=" + vt::Utf16ToUtf8(file), &child));
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.hProcess, &code));
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_EQ(code, static_cast<DWORD>(kDiedWriting)) << "the child did not die in its write";
    const std::vector<std::string> left = CutShortWrites(dir.Path());
    ASSERT_EQ(left.size(), 1u);

    EXPECT_EQ(ReadValue(store, file), old_value);
    // The same file begun by a live process (this test's parent) is left to it.
    const std::string live = left[0].substr(0, left[0].find(".velto-") + 7) + std::to_string(getppid()) + "-0";
    ASSERT_TRUE(std::ofstream(live).good());
    // The store takes the next write whole, and that write clears away what the dead writer left.
    const WString new_value(kBigValue, TEXT('n'));
    ASSERT_TRUE(WriteValue(store, file, new_value));
    EXPECT_EQ(ReadValue(store, file), new_value);
    EXPECT_TRUE(CutShortWrites(dir.Path()).empty());
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
  }
}

}  // namespace
