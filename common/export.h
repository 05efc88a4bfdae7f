// Marks the classes and functions that the VeltoStore library exports to its host.
//
// Inside the library (VELTO_BUILDING_STORE) they are exported; a host that includes the headers
// imports them. The library's own static parts, linked into test programs without the library
// (VELTO_STORE_STATIC), use them as plain classes.
#pragma once

#include "platform/win32.h"

#if defined(VELTO_BUILDING_STORE)
#define VELTO_STORE_API VT_DLLEXPORT
#elif defined(VELTO_STORE_STATIC)
#define VELTO_STORE_API
#else
#define VELTO_STORE_API VT_DLLIMPORT
#endif
