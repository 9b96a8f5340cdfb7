#!/bin/sh
# Launch to the server's painted chat list with a stored session (and to the first painted rows),
# against a bare Qt Widgets window built apart from the application, with the resident memory
# once the list shows (tests/e2e/measure_launch.py says how). Needs a tree built with tests, for
# the screen probe; figures worth keeping come from an optimised one:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE=OFF \
#     -DQV_WERROR=OFF -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON
#   cmake --build build-rel -j3 --target quorvale_host quorvale-testserver quorvale-bare-window
#   scripts/measure-launch.sh [BUILD] [--runs N] [--seeds demo,many-rooms]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-rel}
[ $# -gt 0 ] && shift
for program in "$build/host/quorvale" "$build/testserver/quorvale-testserver" \
  "$build/quorvale/quorvale-bare-window"; do
  if [ ! -x "$program" ]; then
    echo "measure-launch: $program is missing (build the tree with -DQV_BUILD_TESTS=ON)" >&2
    exit 1
  fi
done
exec timeout 1200 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  dbus-run-session -- sh ./scripts/with-private-keyring.sh \
  python3 tests/e2e/measure_launch.py "$build" "$@"
