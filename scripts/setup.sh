#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, as root.
# Idempotent: packages already present are left alone and the mingw builds of the
# third-party libraries are cached in $VELTO_DEPS_CACHE (outside the clone).
#
#   setup.sh            everything: the posix legs, the windows leg (mingw, Wine), benchmarks
#   setup.sh --posix    only what the posix build of the library and its programs needs
set -euo pipefail

POSIX_ONLY=0
if [ "${1:-}" = "--posix" ]; then POSIX_ONLY=1; fi

CACHE=${VELTO_DEPS_CACHE:-/var/cache/veltostore-deps}
PREFIX="$CACHE/mingw-i686"
SRC="$CACHE/src"
log() { printf '[setup] %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root (it installs Debian packages)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

# --- Debian packages -------------------------------------------------------------------
PKGS=(build-essential cmake ninja-build pkg-config ccache
      libprotobuf-dev protobuf-compiler libtinyxml-dev libcli11-dev nlohmann-json3-dev)
if [ $POSIX_ONLY -eq 0 ]; then
  PKGS+=(dpkg-dev quilt googletest libgtest-dev libgmock-dev libbenchmark-dev
         clang libclang-rt-14-dev llvm tmux
         g++-mingw-w64-i686 mingw-w64-i686-dev
         wine wine32:i386)
fi

need_apt=0
if [ $POSIX_ONLY -eq 1 ]; then
  missing=()
  for p in "${PKGS[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    log "apt-get update"
    apt-get update -qq
    log "installing: ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  log "ready (posix build)"
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture"
  dpkg --add-architecture i386
  need_apt=1
fi

# Source entries for the Debian mirror this machine already uses (for apt-get source).
SRC_LIST=/etc/apt/sources.list.d/velto-deb-src.sources
if [ ! -f "$SRC_LIST" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    log "enabling deb-src entries of the configured Debian mirror"
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$SRC_LIST"
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep -i debian | sed -e 's/^deb /deb-src /' \
      > /etc/apt/sources.list.d/velto-deb-src.list
    touch "$SRC_LIST"
  fi
  need_apt=1
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ $need_apt -eq 1 ] || [ ! -e /var/lib/apt/lists/lock ] \
   || ! ls /var/lib/apt/lists/*Sources* >/dev/null 2>&1; then
  log "apt-get update"
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- mingw builds of the third-party libraries ----------------------------------------
mkdir -p "$PREFIX" "$SRC"
TOOLCHAIN="$CACHE/mingw-toolchain.cmake"
cat > "$TOOLCHAIN" <<TC
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 $PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC

fetch_source() { # package version -> prints the unpacked folder
  local pkg=$1 ver=$2 dir
  dir=$(find "$SRC" -maxdepth 1 -type d -name "$pkg-$ver*" | head -n1)
  if [ -z "$dir" ]; then
    (cd "$SRC" && apt-get source -qq "$pkg" >/dev/null 2>&1) || { echo "apt-get source $pkg failed" >&2; exit 1; }
    dir=$(find "$SRC" -maxdepth 1 -type d -name "$pkg-$ver*" | head -n1)
  fi
  [ -n "$dir" ] || { echo "source of $pkg $ver not found" >&2; exit 1; }
  echo "$dir"
}

JOBS=$(nproc)

if [ ! -f "$PREFIX/.protobuf-3.21.12" ]; then
  log "building protobuf 3.21.12 for mingw (library only)"
  d=$(fetch_source protobuf 3.21.12)
  rm -rf "$CACHE/build-protobuf"
  cmake -S "$d/cmake" -B "$CACHE/build-protobuf" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF >/dev/null
  cmake --build "$CACHE/build-protobuf" -j "$JOBS" >/dev/null
  cmake --install "$CACHE/build-protobuf" >/dev/null
  rm -rf "$CACHE/build-protobuf"
  touch "$PREFIX/.protobuf-3.21.12"
fi

if [ ! -f "$PREFIX/.googletest-1.12.1" ]; then
  log "building googletest 1.12.1 for mingw"
  d=$(fetch_source googletest 1.12.1)
  rm -rf "$CACHE/build-gtest"
  cmake -S "$d" -B "$CACHE/build-gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$CACHE/build-gtest" -j "$JOBS" >/dev/null
  cmake --install "$CACHE/build-gtest" >/dev/null
  rm -rf "$CACHE/build-gtest"
  touch "$PREFIX/.googletest-1.12.1"
fi

if [ ! -f "$PREFIX/.tinyxml-2.6.2" ]; then
  log "building tinyxml 2.6.2 for mingw"
  d=$(fetch_source tinyxml 2.6.2)
  b="$CACHE/build-tinyxml"; rm -rf "$b"; mkdir -p "$b"
  for f in tinyxml tinystr tinyxmlerror tinyxmlparser; do
    i686-w64-mingw32-g++-posix -O2 -DTIXML_USE_STL -c "$d/$f.cpp" -o "$b/$f.o"
  done
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  i686-w64-mingw32-ar rcs "$PREFIX/lib/libtinyxml.a" "$b"/*.o
  cp "$d/tinyxml.h" "$d/tinystr.h" "$PREFIX/include/"
  rm -rf "$b"
  touch "$PREFIX/.tinyxml-2.6.2"
fi

# --- Wine prefix (32-bit), created once and reused -------------------------------------
WINEPREFIX_DIR=${VELTO_WINEPREFIX:-$CACHE/wine32}
if [ "${VELTO_SKIP_WINEPREFIX:-0}" != 1 ] && [ ! -f "$WINEPREFIX_DIR/.ready" ]; then
  log "creating the 32-bit Wine prefix"
  rm -rf "$WINEPREFIX_DIR"
  WINEPREFIX="$WINEPREFIX_DIR" WINEARCH=win32 WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX="$WINEPREFIX_DIR" wineserver -w || true
  touch "$WINEPREFIX_DIR/.ready"
fi
log "ready (deps in $CACHE)"
