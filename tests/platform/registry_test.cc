// Registry keys and typed values under HKEY_LOCAL_MACHINE (and HKEY_CURRENT_USER).
//
// Each test works below a key of its own, named with the process id, and deletes it at the
// end. Writes use KEY_WRITE | KEY_WOW64_64KEY, reads the access the system reads with
// (KEY_READ | KEY_WOW64_64KEY, 0x20119).
//
// Wine differs from Windows for a REG_SZ stored without its terminator: Wine adds one to what
// it returns and counts it in the size, Windows returns the bytes as stored. The emulation
// returns the stored size and terminates the string after it when the buffer has room.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/win32.h"

using namespace win32;
using vt::WChar;
using vt::WString;

namespace {

// Writer handles are opened with this access; a handle opened with it alone cannot query values,
// as HandlesCarryTheirAccessAndBadArgumentsAreRefused expects.
constexpr REGSAM kWrite = KEY_WRITE | KEY_WOW64_64KEY;
// Every reader handle in these tests uses this access, so setting or deleting values through such
// a handle is refused with ERROR_ACCESS_DENIED.
constexpr REGSAM kRead = 0x20119;  // KEY_READ | KEY_WOW64_64KEY

// Casts any data pointer to the BYTE pointer RegSetValueExW takes; the pointed-to data must
// outlive the call it is passed to.
const BYTE* Bytes(const void* data) { return static_cast<const BYTE*>(data); }

// Fixture giving each test a fresh key base_ below HKEY_LOCAL_MACHINE, a writer handle key_ to it,
// and cleanup of every sub-key registered through Sub.
class Registry : public testing::Test {
 protected:
  void SetUp() override {
    // The counter makes the key unique per test within one process, and the process id separates
    // concurrent runs: the first test uses SOFTWARE\VeltoPlatformTest-<pid>-0, the next -1.
    static std::atomic<int> counter{0};
    base_ = vt::Utf8ToUtf16("SOFTWARE\\VeltoPlatformTest-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(counter.fetch_add(1)));
    DWORD disposition = 0;
    // ASSERT ends the test at once if the key cannot be created, so no test body runs with a null
    // key_.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, base_.c_str(), 0, nullptr, 0, kWrite, nullptr, &key_, &disposition), 0);
    // A new key proves that no value or sub-key from an earlier run is left below it.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  }
  void TearDown() override {
    // The writer handle is closed before deleting, so TearDown never deletes a key this fixture
    // still holds open.
    RegCloseKey(key_);
    // Deepest first: a key with sub-keys cannot be deleted.
    for (auto it = subkeys_.rbegin(); it != subkeys_.rend(); ++it) {
      // Walking in reverse relies on Sub having been called for a parent before its children;
      // errors are ignored, so keys a test already deleted, or never created, are harmless here.
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, (base_ + TEXT("\\") + *it).c_str());
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, base_.c_str());
    HKEY gone = nullptr;
    // Fails the test if base_ survived, for example because a test created a sub-key it did not
    // register with Sub.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, base_.c_str(), 0, kRead, &gone), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  }
  // Remembers a sub-key (path below the test's key) for deletion.
  WString Sub(const WString& path) {
    // The path is recorded even if the key is never created; TearDown then deletes nothing for it.
    subkeys_.push_back(path);
    // The returned path is relative to HKEY_LOCAL_MACHINE, not to key_.
    return base_ + TEXT("\\") + path;
  }
  HKEY OpenForRead() {
    HKEY key = nullptr;
    // EXPECT rather than ASSERT: on failure the test goes on and gets a null handle; each caller
    // must close the handle it receives.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, base_.c_str(), 0, kRead, &key), 0);
    return key;
  }

  WString base_;
  HKEY key_ = nullptr;  // opened for writing
  std::vector<WString> subkeys_;
};

TEST_F(Registry, DwordReadWithTheSystemsAccessAndNamesWithoutCase) {
  const DWORD value = 0x12345678;
  ASSERT_EQ(RegSetValueExW(key_, TEXT("AUOptions"), 0, REG_DWORD, Bytes(&value), sizeof(value)), 0);

  WString upper = base_;
  // Only ASCII letters change, and the whole path, root part included, is ASCII, so the opened key
  // can only be the one created under base_ if key lookup ignores case.
  for (WChar& c : upper) c = vt::ToUpperAscii(c);
  HKEY read = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, upper.c_str(), 0, kRead, &read), 0);
  // size is in and out: the buffer capacity goes in, the number of bytes stored comes back.
  DWORD type = 0, got = 0, size = sizeof(got);
  EXPECT_EQ(RegQueryValueExW(read, TEXT("auoptions"), nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(got, value);

  // Writing again replaces the value, whatever the spelling of its name.
  const DWORD next = 7;
  // The write goes through key_ while read stays open, and the query that follows shows the change
  // through the handle opened earlier.
  ASSERT_EQ(RegSetValueExW(key_, TEXT("AUOPTIONS"), 0, REG_DWORD, Bytes(&next), sizeof(next)), 0);
  size = sizeof(got);
  EXPECT_EQ(RegQueryValueExW(read, TEXT("AUOptions"), nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), 0);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(RegCloseKey(read), 0);
}

TEST_F(Registry, StringSizeQueryAndShortBuffers) {
  // 13 characters plus the terminator make 14 units, so stored is 14 * sizeof(WChar) bytes.
  const WChar text[] = TEXT("Velto-Channel");
  ASSERT_EQ(RegSetValueExW(key_, TEXT("InstallChannel"), 0, REG_SZ, Bytes(text), sizeof(text)), 0);
  HKEY read = OpenForRead();
  const DWORD stored = sizeof(text);  // terminator included

  DWORD type = 0, size = 0;
  // With a null data pointer the call only reports the type and the size, and it still returns
  // success.
  EXPECT_EQ(RegQueryValueExW(read, TEXT("InstallChannel"), nullptr, &type, nullptr, &size), 0);  // size query
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, stored);

  // Eight bytes are fewer than stored, so the query fails but still reports the type and the size
  // that would be needed.
  BYTE small[8];
  std::memset(small, '#', sizeof(small));
  size = sizeof(small);
  type = 0;
  EXPECT_EQ(RegQueryValueExW(read, TEXT("InstallChannel"), nullptr, &type, small, &size), static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, stored);  // the size needed
  EXPECT_EQ(type, REG_SZ);

  // The buffer holds exactly the stored bytes, terminator included, so WString(exact) reads a
  // terminated string.
  WChar exact[sizeof(text) / sizeof(WChar)];
  size = sizeof(exact);
  EXPECT_EQ(RegQueryValueExW(read, TEXT("InstallChannel"), nullptr, &type, reinterpret_cast<BYTE*>(exact), &size), 0);
  EXPECT_EQ(size, stored);
  EXPECT_EQ(WString(exact), WString(text));

  // Only asking whether it exists; a buffer without a size is refused.
  EXPECT_EQ(RegQueryValueExW(read, TEXT("InstallChannel"), nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(RegQueryValueExW(read, TEXT("InstallChannel"), nullptr, &type, small, nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));

  // The default value: a null name and an empty name are the same value.
  ASSERT_EQ(RegSetValueExW(key_, nullptr, 0, REG_SZ, Bytes(TEXT("dflt")), 5 * sizeof(WChar)), 0);
  // Zero-initialised, so the result compares as a string even if fewer bytes came back.
  WChar back[16] = {};
  size = sizeof(back);
  EXPECT_EQ(RegQueryValueExW(read, TEXT(""), nullptr, &type, reinterpret_cast<BYTE*>(back), &size), 0);
  EXPECT_EQ(WString(back), TEXT("dflt"));
  RegCloseKey(read);
}

TEST_F(Registry, ValuesOfEveryTypeKeepTheirBytes) {
  struct Case {
    const WChar* name;
    DWORD type;
    std::string bytes;
  };
  // Each case is written and read back as raw bytes; the explicit lengths keep embedded zero
  // bytes, and Empty checks a value of zero length.
  const Case cases[] = {
      {TEXT("Binary"), REG_BINARY, std::string("\x01\x02\x00\x04\xFF", 5)},
      {TEXT("Empty"), REG_BINARY, std::string()},
      {TEXT("Qword"), REG_QWORD, std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8)},
      {TEXT("Multi"), REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10)},
      {TEXT("ShortDword"), REG_DWORD, std::string("\x01\x02\x03", 3)},  // not checked against the type
      {TEXT("Private"), 0x1234, std::string("\x00\x7F", 2)},
  };
  for (const Case& c : cases) {
    // The size passed is exactly bytes.size(), so the Empty case writes zero bytes.
    ASSERT_EQ(RegSetValueExW(key_, c.name, 0, c.type, Bytes(c.bytes.data()), static_cast<DWORD>(c.bytes.size())), 0);
  }
  HKEY read = OpenForRead();
  for (const Case& c : cases) {
    // 32 bytes exceed every case's length, so no query ends in ERROR_MORE_DATA, and the size
    // returned is the stored length that is compared.
    BYTE data[32];
    DWORD type = 0, size = sizeof(data);
    // Streaming the name labels any failure with the case it belongs to.
    EXPECT_EQ(RegQueryValueExW(read, c.name, nullptr, &type, data, &size), 0) << vt::Utf16ToUtf8(c.name);
    EXPECT_EQ(type, c.type) << vt::Utf16ToUtf8(c.name);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), c.bytes) << vt::Utf16ToUtf8(c.name);
  }
  RegCloseKey(read);
}

TEST_F(Registry, MissingKeysAndValues) {
  // Preset to a non-null value, so the check below shows that a failed open writes null into the
  // output handle.
  HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (base_ + TEXT("\\Nope")).c_str(), 0, kRead, &key),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key, nullptr);

  HKEY read = OpenForRead();
  // Sentinel values, so the checks below can show that a failed query leaves its outputs
  // unchanged.
  DWORD type = 99, size = 16;
  BYTE data[16];
  EXPECT_EQ(RegQueryValueExW(read, TEXT("Nope"), nullptr, &type, data, &size), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(type, 99u);  // left as they were
  EXPECT_EQ(size, 16u);
  RegCloseKey(read);

  EXPECT_EQ(RegDeleteValueW(key_, TEXT("Nope")), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyW(key_, TEXT("Nope")), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

  // A value that was there and was deleted is missing again.
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(key_, TEXT("Gone"), 0, REG_DWORD, Bytes(&one), 4), 0);
  // Deleting under a different spelling removes the value, so the second delete finds nothing.
  EXPECT_EQ(RegDeleteValueW(key_, TEXT("GONE")), 0);
  EXPECT_EQ(RegDeleteValueW(key_, TEXT("Gone")), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, SubKeysAreCreatedOpenedAndDeletedLeafFirst) {
  HKEY deeper = nullptr;
  DWORD disposition = 0;
  // Registered parent first, so TearDown would delete Deeper before Sub; here the test deletes
  // both itself and TearDown's deletes find nothing.
  Sub(TEXT("Sub"));
  Sub(TEXT("Sub\\Deeper"));
  // One call creates both levels, the intermediate Sub included, which the later delete of Sub
  // depends on.
  ASSERT_EQ(RegCreateKeyExW(key_, TEXT("Sub\\Deeper"), 0, nullptr, 0, kWrite, nullptr, &deeper, &disposition), 0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(deeper);
  // The same key reached from the root under different case is opened, not created; this second
  // handle stays open for use after the key is deleted.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (base_ + TEXT("\\sub\\DEEPER")).c_str(), 0, nullptr, 0, kWrite,
                            nullptr, &deeper, &disposition), 0);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  HKEY open = nullptr;
  EXPECT_EQ(RegOpenKeyExW(key_, TEXT("Sub\\Deeper\\"), 0, kRead, &open), 0);  // a trailing '\' is fine
  RegCloseKey(open);
  EXPECT_EQ(RegOpenKeyExW(key_, TEXT("Sub/Deeper"), 0, kRead, &open), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));  // '/' is no separator
  // Unlike a trailing separator, a leading one is refused as a bad path.
  EXPECT_EQ(RegOpenKeyExW(key_, TEXT("\\Sub"), 0, kRead, &open), static_cast<LSTATUS>(ERROR_BAD_PATHNAME));
  // The key created through the 64-bit view is expected to be found through the 32-bit view as
  // well.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, base_.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &open), 0);
  RegCloseKey(open);

  EXPECT_EQ(RegDeleteKeyW(key_, TEXT("Sub")), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));  // it has a sub-key
  // Case-insensitive delete of the leaf while deeper still holds it open.
  EXPECT_EQ(RegDeleteKeyW(key_, TEXT("sub\\deeper")), 0);
  // A handle to a deleted key answers "key deleted".
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(deeper, TEXT("x"), 0, REG_DWORD, Bytes(&one), 4), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  // The handle of a deleted key can still be closed normally.
  EXPECT_EQ(RegCloseKey(deeper), 0);
  EXPECT_EQ(RegOpenKeyExW(key_, TEXT("Sub\\Deeper"), 0, kRead, &open), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // Sub no longer has a sub-key, so the delete that failed above now succeeds.
  EXPECT_EQ(RegDeleteKeyW(key_, TEXT("Sub")), 0);
}

TEST_F(Registry, HandlesCarryTheirAccessAndBadArgumentsAreRefused) {
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(key_, TEXT("Num"), 0, REG_DWORD, Bytes(&one), 4), 0);
  DWORD type = 0, value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key_, TEXT("Num"), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));  // opened for writing only
  HKEY read = OpenForRead();
  EXPECT_EQ(RegSetValueExW(read, TEXT("Num"), 0, REG_DWORD, Bytes(&one), 4), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteValueW(read, TEXT("Num")), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // A null data pointer with a non-zero size is refused with ERROR_NOACCESS, not
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(RegSetValueExW(key_, TEXT("Num"), 0, REG_BINARY, nullptr, 4), static_cast<LSTATUS>(ERROR_NOACCESS));
  EXPECT_EQ(RegCloseKey(read), 0);
  // A second close of the same handle is refused, so a handle must be closed exactly once.
  EXPECT_EQ(RegCloseKey(read), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

  // A value no open call returned; queries and close through it fail as an invalid handle, as they
  // do for null.
  const HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x5678));
  size = 4;
  EXPECT_EQ(RegQueryValueExW(bogus, TEXT("Num"), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegQueryValueExW(nullptr, TEXT("Num"), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegCloseKey(bogus), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, base_.c_str(), 0, kRead, nullptr), static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegDeleteKeyW(key_, nullptr), static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  // Closing the predefined root reports success and leaves it usable: OpenForRead below still
  // opens base_ through HKEY_LOCAL_MACHINE.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0);

  // Names beyond Win32's limits (255 units for a key name, 16383 for a value name).
  const WString long_key(300, WChar('k')), long_value(16384, WChar('v'));
  HKEY key = nullptr;
  // A null disposition pointer is accepted; the refusal comes from the name length.
  EXPECT_EQ(RegCreateKeyExW(key_, long_key.c_str(), 0, nullptr, 0, kWrite, nullptr, &key, nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegOpenKeyExW(key_, long_key.c_str(), 0, kRead, &key), static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegSetValueExW(key_, long_value.c_str(), 0, REG_DWORD, Bytes(&one), 4), static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  HKEY read_again = OpenForRead();
  // The reserved argument must be null; a pointer is refused even though the DWORD it points to is
  // zero.
  DWORD reserved = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExW(read_again, TEXT("Num"), &reserved, &type, reinterpret_cast<BYTE*>(&value), &size),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  RegCloseKey(read_again);
}

TEST(RegistryCurrentUser, IsASecondRoot) {
  // No fixture and no counter: this single test uses one key per process and deletes it itself at
  // the end.
  const WString path = vt::Utf8ToUtf16("Software\\VeltoPlatformTest-" + std::to_string(GetCurrentProcessId()));
  HKEY key = nullptr;
  // KEY_ALL_ACCESS lets this one handle both create the key and write the value.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  const DWORD value = 5;
  EXPECT_EQ(RegSetValueExW(key, TEXT("v"), 0, REG_DWORD, Bytes(&value), 4), 0);
  RegCloseKey(key);
  HKEY other = nullptr;
  // The same path does not exist under HKEY_LOCAL_MACHINE, so the two roots hold separate trees.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, kRead, &other), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), 0);
  DWORD got = 0, size = 4;
  // A null type pointer is accepted, and the name differs in case from the one written.
  EXPECT_EQ(RegQueryValueExW(key, TEXT("V"), nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), 0);
  EXPECT_EQ(got, 5u);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()), 0);
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
  // 4 threads of 15 values give 60 distinct names, all written through the shared key_ handle.
  constexpr int kThreads = 4, kValues = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int v = 0; v < kValues; ++v) {
        // Each value encodes its writer and index: thread 2, value 7 writes 207 under the name
        // t2v7.
        const DWORD data = static_cast<DWORD>(t * 100 + v);
        const WString name = vt::Utf8ToUtf16("t" + std::to_string(t) + "v" + std::to_string(v));
        EXPECT_EQ(RegSetValueExW(key_, name.c_str(), 0, REG_DWORD, Bytes(&data), 4), 0);
      }
    });
  }
  // Joining first guarantees that every write has finished before any read.
  for (auto& t : threads) t.join();
  HKEY read = OpenForRead();
  for (int t = 0; t < kThreads; ++t) {
    for (int v = 0; v < kValues; ++v) {
      const WString name = vt::Utf8ToUtf16("t" + std::to_string(t) + "v" + std::to_string(v));
      DWORD got = 0, size = 4;
      // Every name must exist with its own data; a lost or overwritten write would fail here.
      EXPECT_EQ(RegQueryValueExW(read, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), 0);
      EXPECT_EQ(got, static_cast<DWORD>(t * 100 + v));
    }
  }
  RegCloseKey(read);
}

}  // namespace
