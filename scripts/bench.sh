#!/usr/bin/env bash
# Builds and runs every benchmark, on posix and (under Wine) on windows, and prints one table:
# each measure that has a goal, its baseline from the same run, the ratio and the goal.
# Benchmarks are not tests: run this on a quiet machine, after scripts/setup.sh.
#
#   scripts/bench.sh [posix|windows ...]   (default: both)
#
# Every program's own output is kept in $VELTO_BENCH_OUT (default /tmp/velto-bench); the table
# is built from the "figure <key> <value> <unit>" lines the programs print.
set -uo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(posix windows)
out=${VELTO_BENCH_OUT:-/tmp/velto-bench}
rm -rf "$out" && mkdir -p "$out"
export CCACHE_DIR=${CCACHE_DIR:-${VELTO_DEPS_CACHE:-/var/cache/veltostore-deps}/ccache}
export VELTO_WINEPREFIX=${VELTO_WINEPREFIX:-${VELTO_DEPS_CACHE:-/var/cache/veltostore-deps}/wine32}
# A pipe folder and settings of the run's own, so that nothing else on the machine answers.
export VELTO_PIPE_DIR="$out/pipes"
idle_uis=${VELTO_BENCH_IDLE_UIS:-256}

run() {  # run TARGET NAME COMMAND...: the program's output to $out/TARGET-NAME.txt
  local target=$1 name=$2
  shift 2
  echo "=== $target: $name"
  if ! "$@" >"$out/$target-$name.txt" 2>&1; then
    echo "    failed (exit $?): see $out/$target-$name.txt"
  fi
  sed -n 's/^figure /'"$target"' /p' "$out/$target-$name.txt" >>"$out/figures.txt"
}

for target in "${targets[@]}"; do
  case $target in
    posix)
      cmake --preset posix >"$out/posix-configure.txt" 2>&1 &&
        cmake --build build/posix -j"$(nproc)" >"$out/posix-build.txt" 2>&1 ||
        { echo "posix build failed: see $out/posix-build.txt"; exit 1; }
      bin=build/posix/bin
      run posix platform "$bin/platform_bench"
      run posix ipc_core "$bin/ipc_core_bench"
      run posix markup "$bin/markup_bench"
      run posix ipc_server "$bin/ipc_server_bench"
      run posix kernel_link "$bin/kernel_link_bench" --idle-uis="$idle_uis"
      ;;
    windows)
      cmake --preset windows >"$out/windows-configure.txt" 2>&1 &&
        cmake --build build/windows -j"$(nproc)" >"$out/windows-build.txt" 2>&1 ||
        { echo "windows build failed: see $out/windows-build.txt"; exit 1; }
      bin=build/windows/bin
      run windows platform scripts/wine-run "$bin/platform_bench.exe"
      run windows ipc_server scripts/wine-run "$bin/ipc_server_bench.exe"
      run windows kernel_link scripts/wine-run "$bin/kernel_link_bench.exe" --round-trips=300 --pushes=4000
      ;;
    *) echo "unknown target $target (posix or windows)" >&2; exit 2 ;;
  esac
done

echo
echo "Goals (ratio = measure / baseline; figures from this run, on $(nproc) cores)"
awk '
  { fig[$1 " " $2] = $3 }
  function row(target, label, key, base, kind, goal,    m, b, r, ok) {
    if (!((target " " key) in fig)) return
    m = fig[target " " key]
    if (base == "") { b = "-"; r = "-" } else if ((target " " base) in fig && fig[target " " base] > 0) {
      b = fig[target " " base]; r = m / b
    } else { b = "?"; r = "?" }
    if (kind == "max") ok = (r != "-" && r != "?") ? r <= goal : m <= goal
    else ok = (r != "-" && r != "?") ? r >= goal : m >= goal
    printf "| %-7s | %-62s | %12s | %12s | %8s | %-12s | %-6s |\n", target, label, fmt(m), fmt(b),
           (r == "-" || r == "?") ? r : sprintf("%.3g", r),
           kind == "info" ? "-" : (kind == "max" ? "<= " : ">= ") goal,
           kind == "info" ? "" : (ok ? "met" : "missed")
  }
  function fmt(v) { return (v == "-" || v == "?") ? v : sprintf("%.4g", v) }
  END {
    printf "| %-7s | %-62s | %12s | %12s | %8s | %-12s | %-6s |\n", "target", "measure", "value", "baseline", "ratio", "goal", ""
    print  "|---------|----------------------------------------------------------------|--------------|--------------|----------|--------------|--------|"
    for (t = 1; t <= 2; t++) {
      target = t == 1 ? "posix" : "windows"
      row(target, "SendKrnMsg round trip, us (vs plain ping-pong)", "krn.round_trip_us", "baseline.ping_pong_us", "max", 5)
      if (target == "posix") {
        row(target, "4 KiB responses to the client end, MB/s (vs 4 KiB loop)", "ipc.stream_lib_4096_MBps", "baseline.loop_4k_MBps", "min", 0.5)
        row(target, "64 KiB responses to the client end, MB/s (vs 4 KiB loop)", "ipc.stream_lib_65536_MBps", "baseline.loop_4k_MBps", "min", 0.7)
      } else {
        # Under Wine the streams keep pace with the overlapped pipe loop of Wine (the I/O the
        # library does); the blocking loop is shown beside it.
        row(target, "4 KiB responses to the client end, MB/s (vs overlapped loop)", "ipc.stream_lib_4096_MBps", "ipc.overlapped_pipe_MBps", "min", 0.9)
        row(target, "64 KiB responses to the client end, MB/s (vs overlapped loop)", "ipc.stream_lib_65536_MBps", "ipc.overlapped_pipe_MBps", "min", 0.9)
        row(target, "4 KiB responses to the client end, MB/s (vs blocking loop)", "ipc.stream_lib_4096_MBps", "baseline.loop_4k_MBps", "info", 0)
        row(target, "64 KiB responses to the client end, MB/s (vs blocking loop)", "ipc.stream_lib_65536_MBps", "baseline.loop_4k_MBps", "info", 0)
      }
      if (target == "posix") row(target, "0-byte responses to the client end, msg/s", "ipc.stream_lib_0_msg_per_s", "", "min", 1000000)
      row(target, "pushes of 0 B to a UI listener, msg/s (vs client end)", "krn.push_0_msg_per_s", "ipc.stream_lib_0_msg_per_s", "min", 0.5)
      row(target, "pushes of 4 KiB to a UI listener, msg/s (vs client end)", "krn.push_4096_msg_per_s", "ipc.stream_lib_4096_msg_per_s", "min", 0.5)
      row(target, "pushes of 64 KiB to a UI listener, msg/s (vs client end)", "krn.push_65536_msg_per_s", "ipc.stream_lib_65536_msg_per_s", "min", 0.5)
      row(target, "idle UIs connected and subscribed", "krn.idle_uis", "", "min", 256)
      row(target, "  service CPU over 10 s with them idle, ms", "krn.idle_service_cpu_ms_per_10s", "", "max", 0)
      row(target, "  the UIs CPU over the same 10 s, ms", "krn.idle_uis_cpu_ms_per_10s", "", "max", 0)
      row(target, "  service memory per connected UI, KiB", "krn.idle_service_kib_per_ui", "", "max", 64)
    }
  }' "$out/figures.txt"
echo
echo "All figures: $out/figures.txt; each program's output: $out/<target>-<program>.txt"
