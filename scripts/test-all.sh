#!/usr/bin/env bash
# Sets up the machine (as root, idempotent), then builds and tests every leg:
# posix, posix-asan, posix-tsan and windows (under Wine). Exits non-zero if anything fails.
# Usage: scripts/test-all.sh [leg ...]   (default: all four)
set -uo pipefail
cd "$(dirname "$0")/.."

legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(posix posix-asan posix-tsan windows)

if [ "$(id -u)" -eq 0 ]; then
  export VELTO_WINEPREFIX=${VELTO_WINEPREFIX:-${VELTO_DEPS_CACHE:-/var/cache/veltostore-deps}/wine32}
  export CCACHE_DIR=${CCACHE_DIR:-${VELTO_DEPS_CACHE:-/var/cache/veltostore-deps}/ccache}
else
  # Wine uses only a prefix its user owns: a user's prefix and cache live in their home.
  export VELTO_WINEPREFIX=${VELTO_WINEPREFIX:-$HOME/.cache/velto-wine32}
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velto-ccache}
fi
if [ "${VELTO_SKIP_SETUP:-0}" != 1 ]; then
  # Installing needs root: as a user, sudo is asked for that step alone.
  if [ "$(id -u)" -eq 0 ]; then
    bash scripts/setup.sh || { echo "setup failed" >&2; exit 1; }
  else
    sudo VELTO_SKIP_WINEPREFIX=1 bash scripts/setup.sh || { echo "setup failed" >&2; exit 1; }
    if [ ! -f "$VELTO_WINEPREFIX/.ready" ]; then
      echo "=== creating the 32-bit Wine prefix $VELTO_WINEPREFIX"
      rm -rf "$VELTO_WINEPREFIX"
      WINEPREFIX="$VELTO_WINEPREFIX" WINEARCH=win32 WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
      WINEPREFIX="$VELTO_WINEPREFIX" wineserver -w || true
      touch "$VELTO_WINEPREFIX/.ready"
    fi
  fi
fi

failed=()
summary=()
for leg in "${legs[@]}"; do
  start=$(date +%s)
  echo "=== ${leg}: configure and build"
  if ! cmake --preset "$leg" >"/tmp/velto-configure-$leg.log" 2>&1; then
    cat "/tmp/velto-configure-$leg.log"; failed+=("$leg (configure)"); continue
  fi
  if ! cmake --build --preset "$leg"; then
    failed+=("$leg (build)"); continue
  fi
  echo "=== ${leg}: test"
  if ctest --preset "$leg"; then
    summary+=("$leg: passed in $(( $(date +%s) - start )) s")
  else
    failed+=("$leg (tests)")
    summary+=("$leg: FAILED")
  fi
done

# Wine's server outlives its last program by a few seconds and holds our output open:
# wait for it to go (without killing the server of other Wine programs still running).
if command -v wineserver >/dev/null 2>&1 && [ -d "$VELTO_WINEPREFIX" ]; then
  WINEPREFIX="$VELTO_WINEPREFIX" timeout 120 wineserver -w >/dev/null 2>&1 || true
fi

echo "=== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "all legs passed"
