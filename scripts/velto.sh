#!/usr/bin/env bash
# The main job in one command, on a fresh Debian 12 machine: installs what the posix build
# needs (only that: no Wine, no mingw), builds the library, the kernel service and velto, and
# runs velto. As root, or as a user with sudo (asked for the installation only).
#   scripts/velto.sh [velto arguments]     default: check
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
as_root bash scripts/setup.sh --posix
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velto-ccache}
cmake --preset app >/dev/null
cmake --build --preset app
[ $# -gt 0 ] || set -- check
exec build/app/bin/velto "$@"
