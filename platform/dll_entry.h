// The entry point of a shared library of this project.
//
// VT_DLL_ENTRY_POINT(callback) defines the library's entry point so that
// `callback(module, detaching)` runs when the library is loaded into a process (detaching
// false) and when it is unloaded or the process ends (detaching true). On Windows this is
// DllMain, which also runs for thread attach and detach (detaching false then).
#pragma once

#include "platform/win32.h"

#if defined(_WIN32)

#define VT_DLL_ENTRY_POINT(callback)                                                   \
  extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {             \
    callback(module, reason == DLL_PROCESS_DETACH);                                    \
    return TRUE;                                                                       \
  }

#else

#define VT_DLL_ENTRY_POINT(callback)                                                   \
  namespace {                                                                          \
  ::win32::HINSTANCE VtThisModule() {                                                  \
    ::win32::HMODULE module = nullptr;                                                 \
    ::win32::GetModuleHandleExW(::win32::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |      \
                                    ::win32::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, \
                                reinterpret_cast<::win32::LPCWSTR>(&VtThisModule), &module); \
    return module;                                                                     \
  }                                                                                    \
  __attribute__((constructor)) void VtLibraryLoaded() { callback(VtThisModule(), false); } \
  __attribute__((destructor)) void VtLibraryUnloaded() { callback(VtThisModule(), true); } \
  }

#endif
