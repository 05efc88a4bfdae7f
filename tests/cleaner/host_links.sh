#!/usr/bin/env bash
# Runs the cleaner's host-link test: a fixture whose places hold symbolic links made by the host
# (to a file and a folder outside, and a loop), which a windows program under Wine cannot make
# itself but meets on a real disk. Usage: host_links.sh PROGRAM [RUNNER...]; the test program
# finds the fixture through VELTO_CLEANER_HOST_LINKS. The link targets must survive.
set -euo pipefail
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture"/{temp,cache/thumbnails,trash,outside/sub}
echo victim > "$fixture/outside/victim.txt"
echo deep > "$fixture/outside/sub/deep.bin"
echo junk > "$fixture/cache/junk.bin"
ln -s ../outside/victim.txt "$fixture/cache/victim-link"
ln -s ../outside "$fixture/cache/out"
ln -s .. "$fixture/cache/loop"
program=$1
shift
VELTO_CLEANER_HOST_LINKS="$fixture" "$@" "$program" --gtest_brief=1 --gtest_filter='CleanerHostLinks.*'
test -f "$fixture/outside/victim.txt" && test -f "$fixture/outside/sub/deep.bin"
