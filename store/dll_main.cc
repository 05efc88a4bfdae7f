// The library's entry point: remembers the library's own module handle and takes the
// manager down when the library leaves the process.
#include "platform/dll_entry.h"
#include "store/module.h"
#include "store/store_mgr.h"

namespace {
win32::HINSTANCE g_module = nullptr;

void OnEntry(win32::HINSTANCE module, bool detaching) {
  g_module = module;
  if (detaching) CVeltoStoreMgr::DestroyInstance();
}
}  // namespace

win32::HINSTANCE StoreModuleHandle() { return g_module; }

VT_DLL_ENTRY_POINT(OnEntry)
