// Marks the classes and functions that the VeltoStore library exports to its host.
#pragma once

#include "platform/win32.h"

#if defined(VELTO_BUILDING_STORE)
#define VELTO_STORE_API VT_DLLEXPORT
#else
#define VELTO_STORE_API VT_DLLIMPORT
#endif
