#!/usr/bin/env bash
# The soak: the kernel service and several UI processes under mixed load (push streams, posted
# and sent messages, scans started and stopped, UIs coming and going, the service stopped or
# killed now and then), every process's memory, handles (open files on posix) and threads
# sampled. Prints the table and fails when a message was lost, duplicated, reordered or went to
# the wrong UI, when the service still holds something for a UI that went, or when a process's
# figures grew. Run it after scripts/setup.sh.
#
#   scripts/soak.sh [minutes] [posix|windows]   (default: 30 minutes, posix)
#
# The soak is the suite's kernel_soak_test run for the given time (the suite runs it for 20 s);
# the tables are appended to $VELTO_SOAK_TABLE (default /tmp/velto-soak/table.md).
set -uo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-30}
target=${2:-posix}
case $minutes in '' | *[!0-9]*) echo "minutes must be a number" >&2; exit 2 ;; esac
out=/tmp/velto-soak
mkdir -p "$out"
export CCACHE_DIR=${CCACHE_DIR:-${VELTO_DEPS_CACHE:-/var/cache/veltostore-deps}/ccache}
export VELTO_WINEPREFIX=${VELTO_WINEPREFIX:-${VELTO_DEPS_CACHE:-/var/cache/veltostore-deps}/wine32}
export VELTO_SOAK_SECONDS=$((minutes * 60))
export VELTO_SOAK_TABLE=${VELTO_SOAK_TABLE:-$out/table.md}
timeout=$((minutes * 60 + 600))

case $target in
  posix | windows) ;;
  *) echo "unknown target $target (posix or windows)" >&2; exit 2 ;;
esac
cmake --preset "$target" -DVELTO_SOAK_TIMEOUT="$timeout" >"$out/$target-configure.txt" 2>&1 &&
  cmake --build "build/$target" -j"$(nproc)" >"$out/$target-build.txt" 2>&1 ||
  { echo "$target build failed: see $out/$target-build.txt"; exit 1; }
echo "## $target, $minutes minutes, $(date -u '+%Y-%m-%d %H:%M') UTC" >>"$VELTO_SOAK_TABLE"
if [ "$target" = windows ]; then
  ctest --preset windows -R '^kernel_soak_test$' --timeout "$timeout" --output-on-failure | tee "$out/$target-run.txt"
else
  ctest --test-dir build/posix -R '^kernel_soak_test$' --timeout "$timeout" --output-on-failure | tee "$out/$target-run.txt"
fi
status=${PIPESTATUS[0]}
echo
echo "tables so far: $VELTO_SOAK_TABLE"
exit "$status"
