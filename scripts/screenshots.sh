#!/bin/sh
# Writes the screenshots of real screens into BUILD/screenshots/ (BUILD defaults to build/):
# the program renders each scene against an in-process test server, in a real X window under
# Xvfb. Expects the tree to be built with tests (target quorvale-screenshots).
#   scripts/screenshots.sh [BUILD] [--only stem,stem]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -gt 0 ] && shift
program="$build/quorvale/quorvale-screenshots"
if [ ! -x "$program" ]; then
  echo "screenshots: $program is missing (build with -DQV_BUILD_TESTS=ON)" >&2
  exit 1
fi
# Leak reports from the X and font libraries say nothing about our screens.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
export QT_QPA_PLATFORM=xcb
# Two shards, each in its own X server, halve the stage on a two-core machine (the scenes spend
# most of their time waiting on real timers). Started apart, so `-a` picks two free displays.
shot() {
  xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" "$program" --out "$build/screenshots" "$@"
}
shot --shard 0/2 "$@" &
first=$!
sleep 2
status=0
shot --shard 1/2 "$@" || status=1
wait "$first" || status=1
exit $status
