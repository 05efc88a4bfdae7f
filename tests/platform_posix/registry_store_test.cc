// The registry store on disk: its layout, a damaged store, writers in several processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::TempDir;
using vt::WString;

namespace {

// Turns any data pointer into the const BYTE* that RegSetValueExW takes, so a DWORD, a wide string
// literal or a byte string can be passed as they are.
const BYTE* Bytes(const void* data) { return static_cast<const BYTE*>(data); }

// Points the store at a fresh folder for the test (the emulation reads the place on each call).
class RegistryStore : public testing::Test {
 protected:
  // The old value of VELTO_REGISTRY_DIR is saved before it is replaced, so that TearDown can put
  // back exactly what the process had, including its absence.
  void SetUp() override {
    const char* previous = std::getenv("VELTO_REGISTRY_DIR");
    had_previous_ = previous != nullptr;
    if (had_previous_) previous_ = previous;
    folder_ = vt::Utf16ToUtf8(dir_.Path());
    ASSERT_EQ(setenv("VELTO_REGISTRY_DIR", folder_.c_str(), 1), 0);
  }
  // Restoring or removing the variable here keeps later tests in the same process from writing
  // into this test's folder after dir_ removes it.
  void TearDown() override {
    if (had_previous_) {
      setenv("VELTO_REGISTRY_DIR", previous_.c_str(), 1);
    } else {
      unsetenv("VELTO_REGISTRY_DIR");
    }
  }
  // Each root key is kept in its own file in the folder, named after the root, as the layout below
  // shows for HKEY_LOCAL_MACHINE.
  WString Hive(const char* name) const { return dir_.File(vt::Utf8ToUtf16(name)); }

  TempDir dir_;
  std::string folder_;
  std::string previous_;
  bool had_previous_ = false;
};

std::string FileBytes(const WString& path) {
  std::string bytes;
  return TempDir::ReadBytes(path, &bytes) ? bytes : std::string("<missing>");
}

TEST_F(RegistryStore, LayoutOnDiskAndNamesThatNeedEscaping) {
  HKEY key = nullptr;
  // The name holds a space, a '%' and a '/', and every missing parent key is created along the
  // way.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Auto Update\\50%/x"), 0, nullptr, 0,
                            KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr), 0);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(key, TEXT("AUOptions"), 0, REG_DWORD, Bytes(&one), 4), 0);
  // A null name is the default value; 4 bytes are the wide "d" and its terminating null.
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, Bytes(TEXT("d")), 4), 0);
  ASSERT_EQ(RegSetValueExW(key, TEXT("@home"), 0, REG_BINARY, nullptr, 0), 0);
  // 0x1234 is no standard type, and it is stored all the same as the number 4660; the name holds a
  // line feed, a backslash and spaces.
  ASSERT_EQ(RegSetValueExW(key, TEXT("two\nlines \\ and spaces"), 0, 0x1234, Bytes("\xAB"), 1), 0);
  RegCloseKey(key);
  // Each key takes a line of its own, parents first. A value line holds the type in decimal, the
  // data in lower-case hex ("-" when empty) and the name, which is last so that its spaces and
  // backslash stay as they are. '%' is written %25, a line feed %0A, and the '@' of a real name
  // %40, so that a bare @ stays the default value's.
  EXPECT_EQ(FileBytes(Hive("HKEY_LOCAL_MACHINE")),
            "velto-registry 1\n"
            "key SOFTWARE\n"
            "key SOFTWARE\\Auto Update\n"
            "key SOFTWARE\\Auto Update\\50%25/x\n"
            "value 4 01000000 AUOptions\n"
            "value 1 64000000 @\n"
            "value 3 - %40home\n"
            "value 4660 ab two%0Alines \\ and spaces\n");
  // A root that is never written gets no file.
  EXPECT_EQ(FileBytes(Hive("HKEY_CURRENT_USER")), "<missing>");

  // Everything reads back from the file.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("software\\auto update\\50%/X"), 0, KEY_READ, &key), 0);
  BYTE data[8];
  DWORD type = 0, size = sizeof(data);
  // Value names are also matched whatever their case, the line feed included.
  EXPECT_EQ(RegQueryValueExW(key, TEXT("two\nLINES \\ and spaces"), nullptr, &type, data, &size), 0);
  EXPECT_EQ(type, 0x1234u);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(data[0], 0xAB);
  size = sizeof(data);
  EXPECT_EQ(RegQueryValueExW(key, TEXT("@HOME"), nullptr, &type, data, &size), 0);
  EXPECT_EQ(size, 0u);
  RegCloseKey(key);
}

TEST_F(RegistryStore, ADamagedStoreIsReadButNeverRewritten) {
  const std::string damaged =
      "velto-registry 1\n"
      "key SOFTWARE\\Good\n"
      "value 4 02000000 Two\n"
      "value 4 0z000000 Bad\n"
      "something else\n";
  // One value line has a bad hex digit and one line is of no known kind.
  TempDir::WriteBytes(Hive("HKEY_LOCAL_MACHINE"), damaged);
  HKEY key = nullptr;
  // A damaged store still opens, and the lines it could read are served.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Good"), 0, KEY_ALL_ACCESS, &key), 0);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, TEXT("Two"), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), 0);
  EXPECT_EQ(value, 2u);
  size = 4;
  // A value whose line could not be read counts as missing.
  EXPECT_EQ(RegQueryValueExW(key, TEXT("Bad"), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegSetValueExW(key, TEXT("Three"), 0, REG_DWORD, Bytes(&value), 4), static_cast<LSTATUS>(ERROR_BADDB));
  EXPECT_EQ(RegDeleteValueW(key, TEXT("Two")), static_cast<LSTATUS>(ERROR_BADDB));
  RegCloseKey(key);
  EXPECT_EQ(FileBytes(Hive("HKEY_LOCAL_MACHINE")), damaged);

  // A file that is not a store at all.
  TempDir::WriteBytes(Hive("HKEY_CURRENT_USER"), std::string("\x00\xFF garbage", 10));
  // A file that is no store at all reads as empty, and writing to it is refused.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("Software"), 0, KEY_READ, &key), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("Software"), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            static_cast<LSTATUS>(ERROR_BADDB));

  // A key name with an escaped '\', which no key name holds: rewritten, it would be two keys.
  const std::string split = "velto-registry 1\nkey A%5CB\nvalue 4 01000000 v\n";
  TempDir::WriteBytes(Hive("HKEY_CURRENT_USER"), split);
  EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, TEXT("x"), 0, REG_DWORD, Bytes(&value), 4), static_cast<LSTATUS>(ERROR_BADDB));
  EXPECT_EQ(FileBytes(Hive("HKEY_CURRENT_USER")), split);
}

TEST_F(RegistryStore, WritersInSeveralProcessesLoseNothing) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Shared"), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
  RegCloseKey(key);
  // 4 processes each write 20 values under names of their own, for 80 in all; for example p = 2, v
  // = 7 writes "p2v7" with data 207.
  constexpr int kProcesses = 4, kValues = 20;
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    // The child leaves only through _exit, so it never runs the test framework's exit handlers or
    // flushes the buffers it copied from the parent.
    if (children[p] == 0) {
      HKEY own = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Shared"), 0, KEY_WRITE, &own) != 0) _exit(2);
      for (int v = 0; v < kValues; ++v) {
        const DWORD data = static_cast<DWORD>(p * 100 + v);
        const WString name = vt::Utf8ToUtf16("p" + std::to_string(p) + "v" + std::to_string(v));
        if (RegSetValueExW(own, name.c_str(), 0, REG_DWORD, Bytes(&data), 4) != 0) _exit(3);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // All 80 values must be there: if one writer had replaced the file from an old copy, the values
  // of another would be lost.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Shared"), 0, KEY_READ, &key), 0);
  for (int p = 0; p < kProcesses; ++p) {
    for (int v = 0; v < kValues; ++v) {
      const WString name = vt::Utf8ToUtf16("p" + std::to_string(p) + "v" + std::to_string(v));
      DWORD got = 0, size = 4;
      EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), 0);
      EXPECT_EQ(got, static_cast<DWORD>(p * 100 + v));
    }
  }
  RegCloseKey(key);
}

}  // namespace
