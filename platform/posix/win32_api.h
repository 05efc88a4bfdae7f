// The Win32 subset this library uses, declared for the posix emulation.
//
// Names, types, values and semantics are Win32's; everything lives in namespace win32 so that
// it cannot collide with the host system's own names. Sources above platform/ write
// `using namespace win32;` and then read like ordinary Win32 code. Behaviour that Windows shows
// and that the system relies on is checked by the conformance tests in tests/platform, which
// run unchanged against real Win32 under Wine.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define __cdecl
#define __stdcall

// Symbols a shared library exports, and their use from outside.
#define VT_DLLEXPORT __attribute__((visibility("default")))
// Both macros expand to default visibility, so a declaration tagged with either one gets the same
// symbol on this target.
#define VT_DLLIMPORT __attribute__((visibility("default")))

// Wide literals are UTF-16 on both targets: L"" on Windows, u"" here.
#ifndef TEXT
#define TEXT(s) u##s
#endif

namespace win32 {

// ---- base types --------------------------------------------------------------------------
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// Fixed at 32 bits, unlike the host's long, which is 64 bits on LP64 hosts; structures and values
// then keep Win32 sizes.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int INT;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef char CHAR;
// char16_t, not the host wchar_t, so every wide string is UTF-16 code units of 2 bytes, matching
// what TEXT produces.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
// These five follow the pointer width, so they can carry a pointer or handle, as WPARAM and LPARAM
// do.
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef DWORD_PTR* PDWORD_PTR;
typedef ULONG* PULONG;
typedef BYTE* LPBYTE;
// Signed, so a failure code with the top bit set is negative and a sign test tells failure from
// S_OK and S_FALSE.
typedef LONG HRESULT;
typedef LONG LSTATUS;
typedef LONG volatile* PLONG_VOLATILE;

typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
// Each handle kind is a pointer to its own empty struct, so passing an HWND where an HKEY is
// expected fails to compile.
struct HINSTANCE__ { int unused; };
typedef HINSTANCE__* HINSTANCE;
// HMODULE and HINSTANCE are the same type and can be used interchangeably.
typedef HINSTANCE HMODULE;
struct HWND__ { int unused; };
typedef HWND__* HWND;
struct HKEY__ { int unused; };
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;

// u overlays QuadPart's low half only on a little-endian host: there QuadPart 0x100000002 reads as
// LowPart 2, HighPart 1. HighPart is signed, so negative distances keep their sign.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// GetLocalTime fills this with a 1-based month, a day of week counted from 0 for Sunday, and
// milliseconds 0–999.
struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// The names hold 32 UTF-16 units each. GetTimeZoneInformation fills only the three bias fields and
// leaves names and dates zero.
struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
typedef TIME_ZONE_INFORMATION* LPTIME_ZONE_INFORMATION;

// ---- values --------------------------------------------------------------------------------
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD MAX_PATH = 260;
// All bits set; as a timeout it means wait without limit.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// A macro because reinterpret_cast cannot appear in a constant expression. It is -1, not null, so
// a null handle and this value both need checking where either can come back.
#define INVALID_HANDLE_VALUE (reinterpret_cast<::win32::HANDLE>(static_cast<intptr_t>(-1)))

constexpr DWORD WAIT_OBJECT_0 = 0;
// Wait results are WAIT_OBJECT_0 or WAIT_ABANDONED plus the index of the handle, so the third
// handle signalled gives WAIT_OBJECT_0 + 2.
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
// Reported as the exit code while a thread or process still runs, so an exit code of 259 cannot be
// told from one that is still alive.
constexpr DWORD STILL_ACTIVE = 259;

// Numbers are Win32's own, so codes from GetLastError compare with those on real Windows.
// ERROR_SUCCESS and NO_ERROR are both 0.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// Written unsigned and cast, so the value becomes a negative LONG.
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// access rights and thread access
constexpr DWORD SYNCHRONIZE = 0x00100000;
// THREAD_ALL_ACCESS covers these single rights. A thread made with CREATE_SUSPENDED runs only
// after ResumeThread.
constexpr DWORD THREAD_TERMINATE = 0x0001;
constexpr DWORD THREAD_SET_CONTEXT = 0x0010;
constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFF;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;

// files
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
// Shares its number with GENERIC_WRITE; the two go in different arguments of CreateFileW, access
// and flags, so they never meet.
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// heap
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

// modules
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
// With this flag the name argument of GetModuleHandleExW is read as an address inside a module
// instead of a name.
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// code pages
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// registry
#define HKEY_CURRENT_USER (reinterpret_cast<::win32::HKEY>(static_cast<uintptr_t>(0x80000001u)))
// Fixed pointer values that serve as root keys for RegOpenKeyExW and RegCreateKeyExW, not keys
// obtained by opening.
#define HKEY_LOCAL_MACHINE (reinterpret_cast<::win32::HKEY>(static_cast<uintptr_t>(0x80000002u)))
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
// Composite masks: KEY_READ (0x20019) contains KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS, and
// KEY_WRITE (0x20006) contains KEY_SET_VALUE and KEY_CREATE_SUB_KEY.
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
// Value types are plain numbers, not bits, and are compared for equality.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
// Written through the disposition argument of RegCreateKeyExW to tell a new key from an opened
// one.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// shell
constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
// flags for SHGetFolderPathW; the SW_ values go to the show argument of ShellExecuteW.
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;

// time zones
constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

// ---- errors, process and thread identity -------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD code);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// ---- handles, threads, events, waits -----------------------------------------------------
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

BOOL CloseHandle(HANDLE handle);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id);
DWORD ResumeThread(HANDLE thread);
HANDLE OpenThread(DWORD access, BOOL inherit, DWORD thread_id);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
// Ends only the calling thread and never returns to its caller.
[[noreturn]] void ExitThread(DWORD exit_code);
// There is no safe way to kill a running thread on posix: one that is running is left alone and
// the call fails with ERROR_NOT_SUPPORTED (the caller gives the thread up). A thread blocked in a
// wait of this layer, or suspended, is ended there as if it had called ExitThread (its stack
// unwinds). A thread that has already ended counts as ended (TRUE).
// See docs/platform-threads-and-pipes.md.
BOOL TerminateThread(HANDLE thread, DWORD exit_code);
DWORD GetThreadId(HANDLE thread);

// A manual-reset event stays signalled until ResetEvent; an auto-reset one releases a single
// waiter and resets itself.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// count may not exceed MAXIMUM_WAIT_OBJECTS. With wait_all FALSE the result names the
// lowest-indexed signalled handle.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds);
void Sleep(DWORD milliseconds);
// Milliseconds in a DWORD: it wraps after 2^32 ms, about 49.7 days, so intervals should be taken
// by unsigned subtraction.
DWORD GetTickCount();

// ---- critical sections and interlocked operations ----------------------------------------
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;  // recursive: the owner may enter again
  DWORD spin_count;       // kept for fidelity; the kernel futex does the waiting
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count);
void EnterCriticalSection(LPCRITICAL_SECTION section);
// Returns at once, TRUE if the section was taken, FALSE if another thread holds it.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Increment and Decrement return the new value: with target 5, InterlockedIncrement gives 6.
inline LONG InterlockedIncrement(LONG volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Returns the value before the add: with target 5 and value 1 it gives 5 and leaves 6.
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
// The builtin overwrites comparand with the current value only on failure, so the return is always
// the value before the call; the swap happened exactly when that equals the comparand passed in.
// Note exchange comes before comparand.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline LPVOID InterlockedExchangePointer(LPVOID volatile* target, LPVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Same contract as InterlockedCompareExchange, for pointer-sized slots.
inline LPVOID InterlockedCompareExchangePointer(LPVOID volatile* target, LPVOID exchange, LPVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- memory ------------------------------------------------------------------------------
HANDLE GetProcessHeap();
// Blocks from HeapAlloc go back to HeapFree with the same heap handle; HEAP_ZERO_MEMORY gives
// zero-filled memory.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
// TRUE when any byte of [address, address + size) cannot be read.
BOOL IsBadReadPtr(const void* address, UINT_PTR size);

// ---- text --------------------------------------------------------------------------------
// CP_ACP is UTF-8 in the emulation.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_bytes,
                        LPWSTR dest, int dest_units);
// source_units of -1 takes a NUL-terminated source and counts the terminator; dest_bytes 0 returns
// the needed size without writing.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_units,
                        LPSTR dest, int dest_bytes, LPCSTR default_char, BOOL* used_default);
// Counts UTF-16 units before the terminator, so a character outside the BMP counts 2.
int lstrlenW(LPCWSTR text);

// ---- files and folders -------------------------------------------------------------------
// Paths may use '\' or '/' as separators; '\' is taken as '/'.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                   HANDLE template_file);
// OVERLAPPED is declared further down, so here the parameter is void*; pass an LPOVERLAPPED or
// null.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              void* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               void* overlapped);
// Returns the low 32 bits and writes the high ones to size_high: a 5 GiB file gives 0x40000000 and
// 1.
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
// distance is signed and counts from FILE_BEGIN, FILE_CURRENT or FILE_END as move_method says.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position,
                      DWORD move_method);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL DeleteFileW(LPCWSTR path);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL RemoveDirectoryW(LPCWSTR path);
// INVALID_FILE_ATTRIBUTES on failure, otherwise FILE_ATTRIBUTE_ bits such as DIRECTORY.
DWORD GetFileAttributesW(LPCWSTR path);

// 100-nanosecond units since 1601-01-01.
struct FILETIME {
  // Combine as (high << 32) | low; 1970-01-01 is 116444736000000000 in these units.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;  // the host keeps no creation time: the last status change stands in
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  // The size splits like GetFileSize: high and low 32 bits.
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
// Only GetFileExInfoStandard, filling a WIN32_FILE_ATTRIBUTE_DATA.
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);
// rename(2): handles open on the file follow it to its new name. Share modes are not kept
// here, so a file open without FILE_SHARE_DELETE is renamed too, where Windows refuses with
// a sharing violation. Without MOVEFILE_REPLACE_EXISTING an existing target is 183.
BOOL MoveFileExW(LPCWSTR existing_path, LPCWSTR new_path, DWORD flags);
DWORD GetTempPathW(DWORD buffer_units, LPWSTR buffer);
DWORD GetLongPathNameW(LPCWSTR short_path, LPWSTR long_path, DWORD buffer_units);

// ---- environment -------------------------------------------------------------------------
// The host process environment (names compare with case, as on the host). Get answers the
// length without the terminator, or the units needed with it when the buffer is too small,
// or 0 with ERROR_ENVVAR_NOT_FOUND. Set with a null value removes the variable.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD buffer_units);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

// ---- modules -----------------------------------------------------------------------------
HMODULE GetModuleHandleW(LPCWSTR module_name);
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name_or_address, HMODULE* module);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD buffer_units);

// ---- shell -------------------------------------------------------------------------------
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
// These return an error code such as ERROR_SUCCESS rather than BOOL.
int SHCreateDirectoryExW(HWND owner, LPCWSTR path, const SECURITY_ATTRIBUTES* attributes);
int SHCreateDirectory(HWND owner, LPCWSTR path);
// The returned HINSTANCE carries a number, greater than 32 on success, not a module.
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, INT show);

// ---- INI profile functions ---------------------------------------------------------------
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value,
                               LPWSTR buffer, DWORD buffer_units, LPCWSTR file);
// The answer is key=value strings, each NUL-terminated, with one more NUL after the last.
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD buffer_units,
                                LPCWSTR file);
// Returns UINT though default_value is INT, so a negative default comes back wrapped.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT default_value, LPCWSTR file);
// A null key removes the whole section; a null value removes the key.
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file);

// ---- registry ----------------------------------------------------------------------------
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class,
                        DWORD options, REGSAM access, LPSECURITY_ATTRIBUTES attributes,
                        PHKEY result, LPDWORD disposition);
// With data null, data_bytes receives the size needed; a buffer too small gives ERROR_MORE_DATA.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type,
                         LPBYTE data, LPDWORD data_bytes);
// data_bytes is bytes and, for REG_SZ, includes the terminator: u"ab" is 3 units, so 6 bytes.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD data_bytes);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR value_name);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
LSTATUS RegCloseKey(HKEY key);

// ---- time --------------------------------------------------------------------------------
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info);
void GetLocalTime(SYSTEMTIME* time);

// ---- windows and messages ----------------------------------------------------------------
struct HICON__ { int unused; };
// HCURSOR is the same type as HICON.
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__ { int unused; };
typedef HBRUSH__* HBRUSH;
struct HMENU__ { int unused; };
typedef HMENU__* HMENU;
typedef WORD ATOM;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

// lpszClassName names the class later given to CreateWindowExW; cbWndExtra reserves bytes per
// window.
struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};
typedef WNDCLASSW* LPWNDCLASSW;

struct WNDCLASSEXW {
  // Must be set to sizeof(WNDCLASSEXW) before registering.
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
typedef WNDCLASSEXW* LPWNDCLASSEXW;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* LPMSG;

// WM_NCCREATE and WM_CREATE carry a pointer to this in lparam. lpCreateParams is the last argument
// of CreateWindowExW; size and position come in reverse order to that call.
struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};
typedef CREATESTRUCTW* LPCREATESTRUCTW;

// Parent of message-only windows.
#define HWND_MESSAGE (reinterpret_cast<::win32::HWND>(static_cast<intptr_t>(-3)))
// A class given by its atom instead of its name.
#define MAKEINTATOM(i) (reinterpret_cast<::win32::LPWSTR>(static_cast<uintptr_t>(static_cast<::win32::WORD>(i))))

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
// Makes GetMessageW return FALSE, which ends a message loop.
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_TIMER = 0x0113;
// WM_USER and WM_APP begin ranges free for private messages.
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HINSTANCE = -6;
constexpr int GWLP_ID = -12;
// Negative indexes pick fixed slots; GWLP_USERDATA is the one free for a per-window value.
constexpr int GWLP_USERDATA = -21;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr UINT QS_KEY = 0x0001;
constexpr UINT QS_MOUSEMOVE = 0x0002;
constexpr UINT QS_MOUSEBUTTON = 0x0004;
constexpr UINT QS_POSTMESSAGE = 0x0008;
constexpr UINT QS_TIMER = 0x0010;
constexpr UINT QS_PAINT = 0x0020;
constexpr UINT QS_SENDMESSAGE = 0x0040;
constexpr UINT QS_HOTKEY = 0x0080;
constexpr UINT QS_ALLPOSTMESSAGE = 0x0100;
constexpr UINT QS_RAWINPUT = 0x0400;
// Worked out: QS_MOUSE is 0x6, QS_INPUT 0x407, QS_ALLEVENTS 0x4BF and QS_ALLINPUT 0x4FF;
// QS_ALLPOSTMESSAGE (0x100) is in none of them.
constexpr UINT QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
constexpr UINT QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
constexpr UINT QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
constexpr UINT QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

// Flags for MsgWaitForMultipleObjectsEx; the QS_ masks go in its wake_mask.
constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

// Flags for SendMessageTimeoutW.
constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// SetTimer keeps elapse between these bounds, 10 ms and 0x7FFFFFFF ms.
constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

// Returns 0 on failure; the atom can stand for the class name through MAKEINTATOM.
ATOM RegisterClassW(const WNDCLASSW* window_class);
ATOM RegisterClassExW(const WNDCLASSEXW* window_class);
// Fails with ERROR_CLASS_HAS_WINDOWS while windows of the class still exist.
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);
BOOL GetClassInfoW(HINSTANCE instance, LPCWSTR class_name, LPWNDCLASSW window_class);
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR class_name, LPWNDCLASSEXW window_class);

// parent HWND_MESSAGE makes a message-only window; parameter arrives as lpCreateParams.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID parameter);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
// Returns the owning thread's id; process_id may be null.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id);
HWND FindWindowExW(HWND parent, HWND child_after, LPCWSTR class_name, LPCWSTR window_name);

// PostMessageW queues and returns; SendMessageW waits until the window procedure has handled the
// message.
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Fails with ERROR_INVALID_THREAD_ID when the target thread has no message queue.
BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT flags,
                            UINT timeout, PDWORD_PTR result);
// Returns FALSE for WM_QUIT and -1 on error, so a plain truth test loops on errors.
BOOL GetMessageW(LPMSG message, HWND window, UINT filter_min, UINT filter_max);
BOOL PeekMessageW(LPMSG message, HWND window, UINT filter_min, UINT filter_max, UINT remove);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);
void PostQuitMessage(int exit_code);
// With a null window the return is a new timer id; with a null timer_proc, WM_TIMER is posted
// instead.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timer_proc);
BOOL KillTimer(HWND window, UINT_PTR id);

// ---- waits with messages and completion routines ------------------------------------------
typedef void(CALLBACK* PAPCFUNC)(ULONG_PTR);

// Input matching wake_mask gives WAIT_OBJECT_0 + count: with 2 handles, 2.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD milliseconds, DWORD wake_mask);
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wake_mask, DWORD flags);
// An alertable wait runs queued APCs and completion routines and then returns WAIT_IO_COMPLETION.
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
// routine runs only when the target thread enters an alertable wait; nonzero means queued.
DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR parameter);

// ---- overlapped I/O and named pipes ------------------------------------------------------
struct OVERLAPPED {
  ULONG_PTR Internal;      // status of the operation (STATUS_PENDING while it runs)
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    LPVOID Pointer;
  };
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;
typedef void(WINAPI* LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD error_code, DWORD bytes_transferred,
                                                      LPOVERLAPPED overlapped);

// Internal holds this value while the operation runs, which HasOverlappedIoCompleted tests.
constexpr DWORD STATUS_PENDING = 0x00000103;
#define HasOverlappedIoCompleted(ov) ((ov)->Internal != ::win32::STATUS_PENDING)

constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
// DUPLEX is INBOUND | OUTBOUND (1 | 2).
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
// The zero-valued modes are defaults: testing a zero flag says nothing, so test the nonzero
// counterpart.
constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;
constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
// Timeouts for WaitNamedPipeW.
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr DWORD NMPWAIT_NOWAIT = 0x00000001;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;

constexpr DWORD ERROR_BAD_PIPE = 230;
constexpr DWORD ERROR_PIPE_LISTENING = 536;

// routine runs on the calling thread, and only during one of its alertable waits.
BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine);
BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine);
// With wait FALSE an unfinished operation fails with ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred,
                         BOOL wait);

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        LPSECURITY_ATTRIBUTES attributes);
// A client that connected before the call gives ERROR_PIPE_CONNECTED, which counts as connected.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout);
BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG process_id);
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD max_collection_count,
                             LPDWORD collect_data_timeout);

// ---- security descriptors ----------------------------------------------------------------
typedef void* PSID;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
typedef ACL* PACL;
// The absolute form; the emulation keeps every descriptor it makes in this form.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
// Untyped, so a SECURITY_DESCRIPTOR is passed by pointer and cast.
typedef void* PSECURITY_DESCRIPTOR;
typedef void* HLOCAL;

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
// Equal to the absolute struct, so a buffer this size holds one for InitializeSecurityDescriptor.
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
constexpr DWORD SDDL_REVISION_1 = 1;
constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;

// Must run on the buffer before either Set call.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted);
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL sacl,
                               BOOL defaulted);
BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* sacl,
                               BOOL* defaulted);
// The descriptor comes back allocated and is released with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size);
// Returns null on success.
HLOCAL LocalFree(HLOCAL memory);

// ---- more threads and processes ----------------------------------------------------------
// The C runtime's thread start: the handle closes itself when the thread ends.
uintptr_t _beginthread(void(__cdecl* start)(void*), unsigned stack_size, void* argument);

struct STARTUPINFOW {
  // cb must be sizeof(STARTUPINFOW).
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;

// The caller owns both handles and must close each with CloseHandle.
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

// A pseudo-handle that stands for the calling process.
HANDLE GetCurrentProcess();
// command_line is writable on Win32, so pass a buffer, not a literal.
BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD flags,
                    LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
BOOL TerminateProcess(HANDLE process, UINT exit_code);
// Creation and exit are points in time; kernel and user times are durations in the same units.
BOOL GetProcessTimes(HANDLE process, LPFILETIME creation_time, LPFILETIME exit_time,
                     LPFILETIME kernel_time, LPFILETIME user_time);

// ---- symbols of loaded modules -----------------------------------------------------------
typedef INT_PTR(WINAPI* FARPROC)();
// name is a narrow string, unlike the wide names elsewhere.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

}  // namespace win32
