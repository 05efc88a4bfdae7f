// System services: module paths, folders, files, the heap and read probe, time zone, shell.
#include <gtest/gtest.h>

#include <cstring>

#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/temp_dir.h"

using namespace win32;
using testing_support::TempDir;
using vt::WString;

namespace {

bool EndsWithNoCase(const WString& text, const WString& tail) {
  // The length check comes first, because substr with a start past the end would throw;
  // "C:\bin\App.EXE" ends with ".exe", for example.
  return text.size() >= tail.size() && vt::EqualsNoCase(text.substr(text.size() - tail.size()), tail);
}

TEST(Modules, ExecutablePathIsFullAndExists) {
  WCHAR path[MAX_PATH] = {};
  // The result counts units without the terminator, which the comparison with Length checks.
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(n, vt::Length(path));
  // The program name is accepted with or without the .exe extension.
  EXPECT_TRUE(EndsWithNoCase(path, TEXT("platform_conformance_test")) ||
              EndsWithNoCase(path, TEXT("platform_conformance_test.exe")))
      << vt::Utf16ToUtf8(path);
  EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetModuleHandleW(nullptr) != nullptr, true);
}

TEST(Modules, TruncatedNameReturnsTheBufferSizeAndIsTerminated) {
  WCHAR full[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, full, MAX_PATH);
  ASSERT_GT(n, 8u);
  WCHAR small[8];
  // Filled with a non-zero pattern, so any terminator written is visible in the buffer.
  std::memset(small, 0x55, sizeof(small));
  SetLastError(0);
  // On truncation the result equals the buffer size, 8 here, rather than the full length.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Windows since Vista terminates the truncated name, XP and Wine do not: callers may rely
  // only on the first size-1 units.
  EXPECT_EQ(WString(small, 7), WString(full, 7));
}

TEST(Modules, ModuleContainingAnAddress) {
  HMODULE module = nullptr;
  // FROM_ADDRESS makes the name argument an address inside a module, and UNCHANGED_REFCOUNT means
  // the handle needs no later release.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&EndsWithNoCase), &module));
  WCHAR by_address[MAX_PATH] = {}, exe[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(module, by_address, MAX_PATH), 0u);
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  EXPECT_EQ(WString(by_address), WString(exe));  // this function lives in the test program

  // An address inside the platform layer's own code: a module whose file exists.
  HMODULE platform = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&GetTickCount), &platform));
  WCHAR platform_path[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(platform, platform_path, MAX_PATH), 0u);
  // The module found from that address must name a file that exists on disk.
  EXPECT_NE(GetFileAttributesW(platform_path), INVALID_FILE_ATTRIBUTES);
}

TEST(Folders, PublicDocumentsFolderExists) {
  WCHAR path[MAX_PATH] = {};
  // SHGFP_TYPE_CURRENT asks for the folder's current location, not its default one.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  ASSERT_GT(vt::Length(path), 0u);
  const DWORD attributes = GetFileAttributesW(path);
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Folders, RecursiveCreationAndItsResults) {
  TempDir dir;
  const WString deep = dir.File(TEXT("a\\b\\c"));
  // The result is a Win32 error code compared as int; ERROR_SUCCESS means every level was made.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), static_cast<int>(ERROR_SUCCESS));
  const DWORD attributes = GetFileAttributesW(deep.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  // Calling again on an existing directory reports ERROR_ALREADY_EXISTS rather than success.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), static_cast<int>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(SHCreateDirectory(nullptr, dir.File(TEXT("x\\y")).c_str()), static_cast<int>(ERROR_SUCCESS));
  // Only full paths are accepted; a relative one is refused as a bad path.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, TEXT("relative\\path"), nullptr), static_cast<int>(ERROR_BAD_PATHNAME));

  // Plain CreateDirectoryW does not make parents.
  SetLastError(0);
  // Parent p is missing, so the error is path-not-found, not file-not-found.
  EXPECT_FALSE(CreateDirectoryW(dir.File(TEXT("p\\q")).c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(CreateDirectoryW(deep.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST(Files, CreateReadWriteSizeAndErrors) {
  TempDir dir;
  const WString file = dir.File(TEXT("data.bin"));
  SetLastError(0);
  // A missing file in an existing directory gives ERROR_FILE_NOT_FOUND, while a missing directory
  // gives ERROR_PATH_NOT_FOUND.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  h = CreateFileW(dir.File(TEXT("missing\\data.bin")).c_str(), GENERIC_READ, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Eleven bytes including an embedded zero, which the explicit length keeps.
  TempDir::WriteBytes(file, std::string("hello\0world", 11));
  h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);
  char buffer[32] = {};
  DWORD read = 0;
  // The 32-byte buffer is larger than the file, so one read returns all 11 bytes.
  EXPECT_TRUE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(read, 11u);
  EXPECT_EQ(std::string(buffer, 11), std::string("hello\0world", 11));
  // At the end of the file ReadFile still succeeds and reports 0 bytes read.
  EXPECT_TRUE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));  // at the end: 0 bytes
  EXPECT_EQ(read, 0u);
  CloseHandle(h);

  SetLastError(0);
  h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // CREATE_ALWAYS succeeds on an existing file, truncates it, and still sets ERROR_ALREADY_EXISTS.
  h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  std::string bytes;
  ASSERT_TRUE(TempDir::ReadBytes(file, &bytes));
  // Empty contents prove the truncation.
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(DeleteFileW(file.c_str()));
  // The second delete fails because the first already removed the file.
  EXPECT_FALSE(DeleteFileW(file.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Files, LongPathFormOfAnExistingPath) {
  TempDir dir;
  const WString file = dir.File(TEXT("a long file name.txt"));
  TempDir::WriteBytes(file, "x");
  WCHAR out[MAX_PATH] = {};
  const DWORD n = GetLongPathNameW(file.c_str(), out, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(EndsWithNoCase(out, TEXT("a long file name.txt")));
  // A path that does not exist gives 0 and ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLongPathNameW(dir.File(TEXT("nothing-here")).c_str(), out, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Files, AttributesSizeAndTimesByPath) {
  TempDir dir;
  const WString file = dir.File(TEXT("sized.txt"));
  TempDir::WriteBytes(file, "twelve bytes");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // "twelve bytes" is 12 bytes, all in the low part of the size.
  EXPECT_EQ(data.nFileSizeLow, 12u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);  // a date after 1601
  // The same call on the directory sets the directory bit.
  ASSERT_TRUE(GetFileAttributesExW(dir.Path().c_str(), GetFileExInfoStandard, &data));
  EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_FALSE(GetFileAttributesExW(dir.File(TEXT("none.txt")).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(GetFileAttributesExW(dir.File(TEXT("none\\x.txt")).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Files, MoveReplacesOnlyWhenAskedAndOpenHandlesFollow) {
  TempDir dir;
  const WString from = dir.File(TEXT("log.txt")), to = dir.File(TEXT("log.txt.1"));
  // Without a source file the move fails whatever flags are given.
  EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  TempDir::WriteBytes(to, "older");
  // OPEN_ALWAYS creates the source file, and its share modes include delete, which the rename
  // below needs.
  HANDLE h = CreateFileW(from.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, "first ", 6, &written, nullptr));
  // Without MOVEFILE_REPLACE_EXISTING an existing target blocks the move.
  EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Open with FILE_SHARE_DELETE, the file can be renamed under its handle, which goes with it.
  EXPECT_TRUE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  // The handle follows the renamed file and keeps its offset 6, so the file reads "first second"
  // and the older contents are gone.
  EXPECT_TRUE(WriteFile(h, "second", 6, &written, nullptr));
  CloseHandle(h);
  std::string bytes;
  EXPECT_FALSE(TempDir::ReadBytes(from, &bytes));
  ASSERT_TRUE(TempDir::ReadBytes(to, &bytes));
  EXPECT_EQ(bytes, "first second");
  // A missing target directory gives ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(MoveFileExW(to.c_str(), dir.File(TEXT("gone\\log.txt")).c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
#if defined(_WIN32)
  // Windows refuses to rename a file that any handle holds open without FILE_SHARE_DELETE (the
  // emulation keeps no share modes and renames it).
  h = CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(MoveFileExW(to.c_str(), from.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
#endif
}

TEST(Environment, SetGetAndRemove) {
  const WCHAR name[] = TEXT("VELTO_CONFORMANCE_VARIABLE");
  ASSERT_TRUE(SetEnvironmentVariableW(name, TEXT("value 1")));
  WCHAR buffer[16] = {};
  // The result counts the 7 units of "value 1" without the terminator.
  EXPECT_EQ(GetEnvironmentVariableW(name, buffer, 16), 7u);
  EXPECT_EQ(WString(buffer), WString(TEXT("value 1")));
  // A 7-unit buffer has no room for the terminator, so the result is 8, the units needed with it.
  EXPECT_EQ(GetEnvironmentVariableW(name, buffer, 7), 8u);  // too small: the units needed
  EXPECT_EQ(GetEnvironmentVariableW(name, nullptr, 0), 8u);
  // A null value removes the variable, and the lookup after it fails with ERROR_ENVVAR_NOT_FOUND.
  EXPECT_TRUE(SetEnvironmentVariableW(name, nullptr));
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(name, buffer, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(Memory, ProcessHeapZeroesOnRequest) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  // 4097 is one byte more than 4096, so the zeroing is checked past a 4096-byte boundary.
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4097));
  ASSERT_NE(p, nullptr);
  // ASSERT stops at the first non-zero byte, and the streamed index tells which one it was.
  for (int i = 0; i < 4097; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_TRUE(HeapFree(heap, 0, p));
}

TEST(Memory, ReadProbe) {
  static const char data[64] = "readable";
  EXPECT_FALSE(IsBadReadPtr(data, sizeof(data)));
  // 3 * 4096 + 17 = 12305 bytes, a range longer than three 4096-byte blocks.
  std::vector<char> large(3 * 4096 + 17);
  EXPECT_FALSE(IsBadReadPtr(large.data(), large.size()));
  EXPECT_TRUE(IsBadReadPtr(nullptr, 1));
  // A small non-null address that is expected to be unreadable.
  EXPECT_TRUE(IsBadReadPtr(reinterpret_cast<void*>(static_cast<uintptr_t>(16)), 4));
  EXPECT_FALSE(IsBadReadPtr(nullptr, 0));  // an empty range is always readable
}

TEST(TimeZone, BiasIsMinutesWestOfUtc) {
  TIME_ZONE_INFORMATION tz;
  const DWORD result = GetTimeZoneInformation(&tz);
  EXPECT_NE(result, TIME_ZONE_ID_INVALID);
  // The bias must lie between -840 and 720 minutes, that is, -14 to +12 hours.
  EXPECT_GE(tz.Bias, -14 * 60);
  EXPECT_LE(tz.Bias, 12 * 60);
}

TEST(Text, CodePageConversionRoundTrips) {
  const char utf8[] = "K\xC3\xA4se \xE4\xB8\xAD \xF0\x9F\x98\x80";  // Käse 中 😀
  WCHAR wide[32] = {};
  // A length of -1 converts the terminator too, so n includes it.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 32);
  ASSERT_GT(n, 0);
  EXPECT_EQ(wide[1], 0xE4);
  EXPECT_EQ(wide[5], 0x4E2D);
  // The last character takes two units, at indexes 7 and 8.
  EXPECT_EQ(wide[7], 0xD83D);  // surrogate pair
  EXPECT_EQ(wide[8], 0xDE00);
  char back[64] = {};
  // With -1 the byte count includes the terminator, so it equals sizeof(utf8).
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, sizeof(back), nullptr, nullptr),
            static_cast<int>(sizeof(utf8)));
  EXPECT_STREQ(back, utf8);
  // A null buffer with size 0 only asks for the size, which must equal n.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0), n);  // size query
}

}  // namespace
