// Module handles and file names: the executable and the shared objects loaded into it.
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/kernel.h"
#include "platform/posix/text_util.h"

namespace win32 {
namespace {

std::string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<size_t>(n));
}

// The load address of the executable, which stands for its module handle.
HMODULE ExecutableModule() {
  static HMODULE module = [] {
    Dl_info info;
    // Any address inside the executable's image will do; the program's entry symbol is there.
    void* self = dlopen(nullptr, RTLD_LAZY);
    void* symbol = self ? dlsym(self, "main") : nullptr;
    if (self) dlclose(self);
    if (symbol != nullptr && dladdr(symbol, &info) != 0) {
      return reinterpret_cast<HMODULE>(info.dli_fbase);
    }
    return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000));
  }();
  return module;
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR module_name) {
  if (module_name == nullptr) return ExecutableModule();
  // A shared object already loaded, by its file name.
  void* handle = dlopen(detail::NativePath(module_name).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    SetLastError(126);  // ERROR_MOD_NOT_FOUND
    return nullptr;
  }
  link_map* map = nullptr;
  HMODULE module = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    module = reinterpret_cast<HMODULE>(map->l_addr);
  }
  dlclose(handle);  // Win32 does not count this reference either
  if (module == nullptr) SetLastError(126);
  return module;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name_or_address, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    *module = GetModuleHandleW(name_or_address);
    return *module != nullptr;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(name_or_address), &info) == 0 || info.dli_fbase == nullptr) {
    SetLastError(126);  // ERROR_MOD_NOT_FOUND
    return FALSE;
  }
  *module = reinterpret_cast<HMODULE>(info.dli_fbase);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD buffer_units) {
  std::string path;
  if (module == nullptr || module == ExecutableModule()) {
    path = ExecutablePath();
  } else {
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(module), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fbase != reinterpret_cast<void*>(module)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    char resolved[PATH_MAX];
    path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  }
  const std::u16string wide = detail::Win32Path(path);
  if (buffer == nullptr || buffer_units == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const DWORD n = detail::CopyOut(wide, buffer, buffer_units);
  // Win32 (Vista and later): a truncated name returns the buffer size and sets the error.
  if (wide.size() >= buffer_units) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return buffer_units;
  }
  SetLastError(ERROR_SUCCESS);
  return n;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : 127);  // ERROR_PROC_NOT_FOUND
    return nullptr;
  }
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {  // exports by ordinal do not exist here
    SetLastError(127);
    return nullptr;
  }
  void* handle = nullptr;
  if (module == ExecutableModule()) {
    handle = dlopen(nullptr, RTLD_LAZY);
  } else {
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(module), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fbase == reinterpret_cast<void*>(module)) {
      handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    }
  }
  if (handle == nullptr) {
    SetLastError(126);  // ERROR_MOD_NOT_FOUND
    return nullptr;
  }
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  if (symbol == nullptr) {
    SetLastError(127);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

}  // namespace win32
