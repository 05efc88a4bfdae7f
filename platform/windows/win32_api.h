// The Win32 subset this library uses: on Windows these are the real declarations.
// namespace win32 exists so that sources can write `using namespace win32;` on both targets.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
#include <process.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

// Symbols a DLL exports, and their use from outside.
#define VT_DLLEXPORT __declspec(dllexport)
// The import counterpart of VT_DLLEXPORT. A declaration marked with it tells the compiler that the
// symbol lives in another module and is reached through the import table filled in at load time.
// The usual pairing lets one header declare a symbol as exported while the DLL itself builds and
// as imported by code that links against it. Nothing in this header chooses between the two: each
// macro is a plain spelling of __declspec.
#define VT_DLLIMPORT __declspec(dllimport)

// The subset the project uses, also reachable as win32::Name, as the posix declarations are.
// Constants stay macros here; sources use them unqualified after `using namespace win32;`.
namespace win32 {

// types
using ::ACCESS_MASK;
using ::BOOL;
using ::BYTE;
using ::CHAR;
using ::CRITICAL_SECTION;
using ::DWORD;
using ::DWORD_PTR;
using ::HANDLE;
using ::HINSTANCE;
using ::HKEY;
using ::HMODULE;
using ::HRESULT;
using ::HWND;
using ::INT;
using ::INT_PTR;
using ::LARGE_INTEGER;
using ::LONG;
using ::LONGLONG;
using ::LONG_PTR;
using ::LPARAM;
using ::LPBYTE;
using ::LPCRITICAL_SECTION;
using ::LPCSTR;
using ::LPCVOID;
using ::LPCWSTR;
using ::LPDWORD;
using ::LPHANDLE;
using ::LPSECURITY_ATTRIBUTES;
using ::LPSTR;
using ::LPTHREAD_START_ROUTINE;
using ::LPTIME_ZONE_INFORMATION;
using ::LPVOID;
using ::LPWSTR;
using ::LRESULT;
using ::LSTATUS;
using ::PCWSTR;
using ::PHKEY;
using ::PLARGE_INTEGER;
using ::REGSAM;
using ::SECURITY_ATTRIBUTES;
using ::SIZE_T;
using ::SYSTEMTIME;
using ::TIME_ZONE_INFORMATION;
using ::UINT;
using ::UINT_PTR;
using ::ULONG;
using ::ULONGLONG;
using ::ULONG_PTR;
using ::WCHAR;
using ::WORD;
using ::WPARAM;
using ::ACL;
using ::ATOM;
using ::CREATESTRUCTW;
using ::FARPROC;
using ::FILETIME;
using ::GET_FILEEX_INFO_LEVELS;
using ::WIN32_FILE_ATTRIBUTE_DATA;
using ::HBRUSH;
using ::HCURSOR;
using ::HICON;
using ::HLOCAL;
using ::HMENU;
using ::LPCREATESTRUCTW;
using ::LPFILETIME;
using ::LPMSG;
using ::LPOVERLAPPED;
using ::LPOVERLAPPED_COMPLETION_ROUTINE;
using ::LPPROCESS_INFORMATION;
using ::LPSTARTUPINFOW;
using ::LPWNDCLASSEXW;
using ::LPWNDCLASSW;
using ::MSG;
using ::OVERLAPPED;
using ::PACL;
using ::PAPCFUNC;
using ::PDWORD;
using ::PDWORD_PTR;
using ::POINT;
using ::PROCESS_INFORMATION;
using ::PSECURITY_DESCRIPTOR;
using ::PSID;
using ::PULONG;
using ::SECURITY_DESCRIPTOR;
using ::SECURITY_DESCRIPTOR_CONTROL;
using ::STARTUPINFOW;
using ::TIMERPROC;
using ::WNDCLASSEXW;
using ::WNDCLASSW;
using ::WNDPROC;

// functions
using ::GetLastError;
using ::SetLastError;
using ::GetCurrentProcessId;
using ::GetCurrentThreadId;
using ::CloseHandle;
using ::CreateThread;
using ::ResumeThread;
using ::OpenThread;
using ::GetExitCodeThread;
using ::ExitThread;
using ::TerminateThread;
using ::GetThreadId;
using ::CreateEventW;
using ::SetEvent;
using ::ResetEvent;
using ::WaitForSingleObject;
using ::WaitForMultipleObjects;
using ::Sleep;
using ::GetTickCount;
using ::InitializeCriticalSection;
using ::InitializeCriticalSectionAndSpinCount;
using ::EnterCriticalSection;
using ::TryEnterCriticalSection;
using ::LeaveCriticalSection;
using ::DeleteCriticalSection;
using ::InterlockedIncrement;
using ::InterlockedDecrement;
using ::InterlockedExchange;
using ::InterlockedExchangeAdd;
using ::InterlockedCompareExchange;
using ::GetProcessHeap;
using ::HeapAlloc;
using ::HeapFree;
using ::IsBadReadPtr;
using ::MultiByteToWideChar;
using ::WideCharToMultiByte;
using ::lstrlenW;
using ::CreateFileW;
using ::ReadFile;
using ::WriteFile;
using ::GetFileSize;
using ::GetFileSizeEx;
using ::SetFilePointerEx;
using ::DeleteFileW;
using ::CreateDirectoryW;
using ::RemoveDirectoryW;
using ::GetFileAttributesW;
using ::GetFileAttributesExW;
using ::MoveFileExW;
using ::GetEnvironmentVariableW;
using ::SetEnvironmentVariableW;
using ::GetTempPathW;
using ::GetLongPathNameW;
using ::GetModuleHandleW;
using ::GetModuleHandleExW;
using ::GetModuleFileNameW;
using ::SHGetFolderPathW;
using ::SHCreateDirectoryExW;
using ::SHCreateDirectory;
using ::ShellExecuteW;
using ::GetPrivateProfileStringW;
using ::GetPrivateProfileSectionW;
using ::GetPrivateProfileIntW;
using ::WritePrivateProfileStringW;
using ::RegOpenKeyExW;
using ::RegCreateKeyExW;
using ::RegQueryValueExW;
using ::RegSetValueExW;
using ::RegDeleteValueW;
using ::RegDeleteKeyW;
using ::RegCloseKey;
using ::GetTimeZoneInformation;
using ::GetLocalTime;

// windows and messages (GetWindowLongPtrW/SetWindowLongPtrW are macros for the 32-bit
// GetWindowLongW/SetWindowLongW here)
using ::RegisterClassW;
using ::RegisterClassExW;
using ::UnregisterClassW;
using ::GetClassInfoW;
using ::GetClassInfoExW;
using ::CreateWindowExW;
using ::DestroyWindow;
using ::IsWindow;
using ::DefWindowProcW;
using ::GetWindowLongW;
using ::SetWindowLongW;
using ::GetWindowThreadProcessId;
using ::FindWindowExW;
using ::PostMessageW;
using ::PostThreadMessageW;
using ::SendMessageW;
using ::SendMessageTimeoutW;
using ::GetMessageW;
using ::PeekMessageW;
using ::TranslateMessage;
using ::DispatchMessageW;
using ::PostQuitMessage;
using ::SetTimer;
using ::KillTimer;

// waits with messages and completion routines
using ::MsgWaitForMultipleObjects;
using ::MsgWaitForMultipleObjectsEx;
using ::WaitForSingleObjectEx;
using ::WaitForMultipleObjectsEx;
using ::SleepEx;
using ::QueueUserAPC;

// overlapped I/O and named pipes
using ::ReadFileEx;
using ::WriteFileEx;
using ::GetOverlappedResult;
using ::CreateNamedPipeW;
using ::ConnectNamedPipe;
using ::DisconnectNamedPipe;
using ::WaitNamedPipeW;
using ::GetNamedPipeClientProcessId;
using ::SetNamedPipeHandleState;

// security descriptors
using ::InitializeSecurityDescriptor;
using ::SetSecurityDescriptorDacl;
using ::SetSecurityDescriptorSacl;
using ::GetSecurityDescriptorSacl;
using ::ConvertStringSecurityDescriptorToSecurityDescriptorW;
using ::LocalFree;

// more threads and processes
using ::_beginthread;
using ::GetCurrentProcess;
using ::CreateProcessW;
using ::GetExitCodeProcess;
using ::TerminateProcess;
using ::GetProcessTimes;
using ::GetProcAddress;

}  // namespace win32
