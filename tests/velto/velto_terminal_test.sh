#!/usr/bin/env bash
# velto in a real terminal (tmux), on fixture places: the live progress appears and advances,
# the summary matches the fixture, and Ctrl-C in the middle stops the engines, ends velto with
# 130 and leaves no process behind.
#   velto_terminal_test.sh BIN_DIR
set -uo pipefail
bin=$1
command -v tmux >/dev/null || { echo "tmux is not installed (scripts/setup.sh installs it)"; exit 1; }

root=$(mktemp -d)
session="velto-test-$$"
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null
  pkill -f "^$bin/TidewellSvc" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- screen:"; tmux capture-pane -p -t "$session" 2>/dev/null; exit 1; }

# A service left by an earlier program would have other places: none may run.
"$bin/TidewellSvc" --stop || { echo "a running service could not be stopped"; exit 1; }
mkdir -p "$root"/{tmp,cache,trash,apps,autostart}
head -c 1000 /dev/zero >"$root/tmp/a.tmp"
head -c 2000 /dev/zero >"$root/tmp/b.tmp"
head -c 300 /dev/zero >"$root/cache/c.bin"
places="VELTO_CLEANER_MIN_AGE_DAYS=0 VELTO_CLEANER_TEMP=$root/tmp VELTO_CLEANER_CACHE=$root/cache"
places+=" VELTO_CLEANER_THUMBNAILS=$root/thumbs VELTO_CLEANER_TRASH=$root/trash"
places+=" VELTO_SYSOPT_AUTOSTART=$root/autostart VELTO_SYSOPT_SYSTEM_AUTOSTART=$root/none"
places+=" VELTO_SYSOPT_SYSTEMD_USER=$root/none VELTO_SYSOPT_BACKUP=$root/backup"
places+=" VELTO_SYSREPAIR_PLACES=$root/apps VELTO_LEAKREPAIR_STATE=$root/leak-state.xml"

# Waits until the screen shows `text` (a grep pattern); false after `seconds`.
wait_for() {
  local text=$1 seconds=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    tmux capture-pane -p -t "$session" | grep -q -- "$text" && return 0
    sleep 0.1
  done
  return 1
}
screen() { tmux capture-pane -p -t "$session"; }

run_in_terminal() {  # environment and arguments for velto
  tmux kill-session -t "$session" 2>/dev/null
  tmux new-session -d -s "$session" -x 140 -y 40 \
    "env TERM=xterm-256color $places $1 $bin/velto $2; echo VELTO-EXIT=\$?; sleep 600"
}

# 1. A whole check. The update scan takes 0.3 s per entry, so its row is seen moving.
run_in_terminal "VELTO_LEAKREPAIR_SCAN_STEP_MS=300" "check"
wait_for "updates (simulated) *\[" 20 || fail "no progress rows"
wait_for "updates (simulated) .*[1-9] checked" 20 || fail "the update row never advanced"
first=$(screen | grep "updates (simulated)")
wait_for "updates (simulated) .*[3-9] checked\|updates missing" 20 || fail "the update row stopped advancing"
second=$(screen | grep "updates (simulated)" | head -1)
[ "$first" != "$second" ] || fail "the progress was not redrawn"
wait_for "VELTO-EXIT=" 60 || fail "velto check did not end"
screen | grep -q "VELTO-EXIT=0" || fail "velto check failed"
# Redrawn in place: one row per engine, not one line per update.
[ "$(screen | grep -c "updates (simulated) *\[")" -eq 1 ] || fail "the rows were not redrawn in place"
screen | grep -q "Junk: temporary files *2 files, 3.0 KB *delete, freeing 3.0 KB" || fail "summary: temporary files"
screen | grep -q "Junk: caches *1 files, 300 B" || fail "summary: caches"
screen | grep -q "Updates (simulated) *5 missing" || fail "summary: updates"
pgrep -f "^$bin/TidewellSvc" >/dev/null && fail "the service velto started is still running"

# 2. Ctrl-C in the middle: the update scan would take ten minutes.
run_in_terminal "VELTO_LEAKREPAIR_SCAN_STEP_MS=600000" "check"
wait_for "updates (simulated) *\[" 20 || fail "no progress rows (second run)"
wait_for "junk files .*3 files" 20 || fail "the junk scan did not finish"
tmux send-keys -t "$session" C-c
wait_for "VELTO-EXIT=" 30 || fail "velto did not end after Ctrl-C"
screen | grep -q "VELTO-EXIT=130" || fail "Ctrl-C did not give 130"
screen | grep -q "updates (simulated) .*stopped" || fail "the update scan was not stopped"
screen | grep -q "interrupted; the engines were asked to stop" || fail "no word of the interrupt"
pgrep -f "^$bin/TidewellSvc" >/dev/null && fail "a service was left behind"
pgrep -f "^$bin/velto " >/dev/null && fail "velto was left behind"
echo "velto terminal test passed"
