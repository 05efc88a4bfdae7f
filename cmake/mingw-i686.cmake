# Cross toolchain for the windows target: 32-bit mingw-w64 with the posix thread model, so that
# std::thread and std::mutex work. The third-party libraries built for it by scripts/setup.sh
# live under VELTO_DEPS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

if(NOT DEFINED VELTO_DEPS_PREFIX)
  if(DEFINED ENV{VELTO_DEPS_CACHE})
    set(VELTO_DEPS_PREFIX "$ENV{VELTO_DEPS_CACHE}/mingw-i686")
  else()
    set(VELTO_DEPS_PREFIX "/var/cache/veltostore-deps/mingw-i686")
  endif()
endif()
set(VELTO_DEPS_PREFIX "${VELTO_DEPS_PREFIX}" CACHE PATH "mingw builds of the dependencies")

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${VELTO_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine in the project's 32-bit prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
