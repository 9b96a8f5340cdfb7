#!/bin/sh
# The end-to-end stage: the program of a tree built with tests (default build/) driven with
# real X input on Xvfb, against the test server's demo data, with a private session bus and a
# throwaway keyring, under LANG=C.UTF-8 (tests/e2e/drive_program.py says what it does).
#   scripts/e2e.sh [BUILD]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
for program in "$build/host/quorvale" "$build/testserver/quorvale-testserver"; do
  if [ ! -x "$program" ]; then
    echo "e2e: $program is missing (build the tree with -DQV_BUILD_TESTS=ON)" >&2
    exit 1
  fi
done
# Every wait inside is bounded; this bounds the whole run as well.
exec timeout 600 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  dbus-run-session -- sh ./scripts/with-private-keyring.sh \
  python3 tests/e2e/drive_program.py "$build"
