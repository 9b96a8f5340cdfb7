#!/bin/sh
# Writes the screenshots of real screens into BUILD/screenshots/ (BUILD defaults to build/):
# the program renders each scene against an in-process test server, in a real X window under
# Xvfb. Expects the tree to be built with tests (target quorvale-screenshots). Then the main
# scenes again at 130 % text, in English and in Russian, into BUILD/screenshots/text-130-en/ and
# text-130-ru/ (not when scenes are asked for by name).
#   scripts/screenshots.sh [BUILD] [--only stem,stem]
# QV_SHOTS_PROCESSES sets how many programs render side by side (default: two per core, at most
# eight: each start costs about a second of CPU under the sanitizers).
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
# A scene is mostly start-up of its own server and runtime and waits on their answers, so
# more programs than cores keep the cores busy. They take scenes from one claims directory
# (the next unclaimed one), so a slow scene does not hold back a fixed share. Each has its own
# X server: keyboard focus and the active window stay the program's own.
processes=${QV_SHOTS_PROCESSES:-$(( 2 * $(nproc) ))}
[ "$processes" -gt 8 ] && [ -z "${QV_SHOTS_PROCESSES:-}" ] && processes=8
# No more programs than scenes asked for by name.
prev=""
named=""
for arg in "$@"; do
  if [ "$prev" = --only ]; then
    named=1
    stems=$(printf '%s' "$arg" | tr ',' '\n' | grep -c .)
    [ "$stems" -lt "$processes" ] && processes=$stems
  fi
  prev=$arg
done
[ "$processes" -lt 1 ] && processes=1
# The main scenes, pictured again at 130 % text in each language.
main_scenes=main-chats,chat_screen,main-settings,crm-board,main-people
work=$(mktemp -d)
# Without a session bus address libdbus autolaunches a bus on each program's X display (Qt's
# accessibility bridge asks for one), and that handshake can stall a program for good; no scene
# needs a bus, so an address that refuses at once stands in.
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
trap 'kill $(cat "$work"/x.* 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
mkdir -p "$build/screenshots"
i=0
while [ "$i" -lt "$processes" ]; do
  (
    # -displayfd: the server takes a free display itself and says which, so parallel starts
    # never race for one.
    Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$work/display.$i" 2>/dev/null &
    echo $! >"$work/x.$i"
    tries=0
    while [ ! -s "$work/display.$i" ]; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ]; then
        echo "screenshots: Xvfb did not start" >&2
        exit 1
      fi
      sleep 0.1
    done
    # A stalled program must not hold the stage up.
    status=0
    DISPLAY=":$(cat "$work/display.$i")" timeout 900 "$program" --out "$build/screenshots" --claims "$work/claims" "$@" ||
      status=1
    # Then half the programs take the English pass at 130 %, half the Russian one.
    languages="en ru"
    [ "$processes" -gt 1 ] && { [ $((i % 2)) = 0 ] && languages=en || languages=ru; }
    if [ -z "$named" ]; then
      for language in $languages; do
        DISPLAY=":$(cat "$work/display.$i")" timeout 900 "$program" --out "$build/screenshots/text-130-$language" \
          --claims "$work/claims-130-$language" --only "$main_scenes" --language "$language" --text-scale 1.3 "$@" ||
          status=1
      done
    fi
    exit $status
  ) &
  echo $! >"$work/p.$i"
  i=$((i + 1))
done
status=0
i=0
while [ "$i" -lt "$processes" ]; do
  wait "$(cat "$work/p.$i")" || status=1
  i=$((i + 1))
done
exit $status
