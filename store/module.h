#pragma once

#include "platform/win32.h"

// The module handle of this library (not of the host executable), as its entry point saw it.
win32::HINSTANCE StoreModuleHandle();
