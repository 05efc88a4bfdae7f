#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target in turn for SECONDS each (default 300),
# starting from its seed corpus in fuzz/corpus/<name>/ and growing a work corpus in
# build/fuzz/corpus-work/<name>/. Prints one line per target: executions, coverage (cov and
# ft, as libFuzzer counts them) and findings; a finding is left in build/fuzz/artifacts/<name>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# One fuzzer runs at a time, in one process (no -jobs), at low priority. Exits 1 when any
# target had a finding.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds="${1:-300}"
shift || true

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2 >/dev/null

build=build/fuzz
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for program in "$build"/bin/*_fuzz "$build"/bin/*_fuzzer; do
    [ -x "$program" ] && targets+=("$(basename "$program")")
  done
fi

# A target's corpus and dictionary are named after it without the _fuzz (or _fuzzer) ending.
short_name() { local name="${1%_fuzzer}"; echo "${name%_fuzz}"; }

found_any=0
printf '%-26s %12s %8s %8s  %s\n' target executions cov ft findings
for target in "${targets[@]}"; do
  name="$(short_name "$target")"
  work="$build/corpus-work/$name"
  artifacts="$build/artifacts/$name"
  log="$build/fuzz-$name.log"
  mkdir -p "$work" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=5 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  [ "$name" = markup ] && options+=(-max_len=8192)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  before=$(find "$artifacts" -type f | wc -l)
  nice -n 10 "$build/bin/$target" "${options[@]}" "$work" "${seeds[@]}" >"$log" 2>&1 || true
  after=$(find "$artifacts" -type f | wc -l)
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  cov=$(echo "$coverage" | awk '{print $2}')
  ft=$(echo "$coverage" | awk '{print $4}')
  findings=$((after - before))
  summary="$findings"
  if [ "$findings" -gt 0 ]; then
    found_any=1
    summary="$findings: $(grep -m1 -E 'ERROR:|runtime error|deadly signal' "$log" || echo 'see log') ($log)"
  fi
  printf '%-26s %12s %8s %8s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$summary"
done
exit "$found_any"
