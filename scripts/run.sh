#!/bin/sh
# Installs what is missing, builds everything, starts the local test server with demo data in
# the background and the program against it. It prints the server's address and the demo
# sign-in; the server stops when the program exits. QV_TESTSERVER_PORT picks the port; extra
# arguments go to the program (a link such as quorvale://crm/deal/1). Where no Secret Service
# answers on the session bus (a machine without a desktop, xvfb-run), the program gets a
# private bus with a throwaway keyring for this run.
set -eu
cd "$(dirname "$0")/.."

# The packages first: they bring xvfb-run, which the hint below names.
if [ "${QV_RUN_STAGE:-}" != launch ]; then
  echo "== installing missing packages (first run: about 3 minutes; later runs: seconds)"
  ./scripts/install-deps.sh
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display. Run the program under a virtual one, for example:" >&2
  echo "  xvfb-run -a -s '-screen 0 1920x1080x24' sh scripts/run.sh" >&2
  exit 1
fi

secrets_owned() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] &&
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'
}

if [ "${QV_RUN_STAGE:-}" != launch ]; then
  # Its own optimised tree without tests, so it never rebuilds the instrumented test tree; a
  # unity build, as the test tree is.
  if [ -x build-app/host/quorvale ]; then
    echo "== building the program in build-app/ (only what changed: usually under a minute)"
  else
    echo "== building the program in build-app/ (first time: about 18 minutes on 8 cores and a few GB of disk; later runs only rebuild what changed)"
  fi
  ./scripts/build.sh build-app -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF \
    -DQV_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON
  # One program runs per user, on whichever display it was started. A second start only asks
  # the running one to show its window (the program says so itself), so no server is started
  # for it. The lock is the program's own, in the user's runtime directory; its first line is
  # the holder's process id. That directory is found as Qt finds it: XDG_RUNTIME_DIR when it
  # is missing or the user's own folder open to no one else (as after sudo or su it may not
  # be), runtime-USER in the temporary folder otherwise.
  runtime=${XDG_RUNTIME_DIR:-}
  if [ -z "$runtime" ] || { [ -e "$runtime" ] && { [ -L "$runtime" ] || [ ! -d "$runtime" ] ||
    [ ! -O "$runtime" ] || [ "$(stat -c %a "$runtime")" != 700 ]; }; }; then
    runtime="${TMPDIR:-/tmp}/runtime-$(id -un)"
  fi
  lock="$runtime/quorvale.lock"
  if [ -r "$lock" ] && holder=$(head -n 1 "$lock" 2>/dev/null) && [ -n "$holder" ] &&
    kill -0 "$holder" 2>/dev/null; then
    echo "== Quorvale is already running for this user (process $holder): asking it to show its window instead of starting another"
    QV_SERVER_BASE_URL="http://127.0.0.1:${QV_TESTSERVER_PORT:-8470}/" exec ./build-app/host/quorvale "$@"
  fi
  if ! secrets_owned; then
    echo "== no Secret Service on the session bus: using a private bus and a throwaway keyring for this run"
    QV_RUN_STAGE=launch
    export QV_RUN_STAGE
    exec dbus-run-session -- sh ./scripts/with-private-keyring.sh sh ./scripts/run.sh "$@"
  fi
fi

port=${QV_TESTSERVER_PORT:-8470}
log=$(mktemp)
echo "== starting quorvale-testserver with demo data on 127.0.0.1:$port"
./build-app/testserver/quorvale-testserver --port "$port" --seed demo >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$log"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
tries=0
until grep -q "Stop with" "$log" 2>/dev/null; do
  if ! kill -0 "$server" 2>/dev/null; then
    cat "$log" >&2
    echo "run: the test server ended before it was ready (its output is above)" >&2
    exit 1
  fi
  if [ $tries -ge 300 ]; then
    cat "$log" >&2
    echo "run: the test server did not start within 30 s" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
grep -v "Stop with" "$log"
echo "== starting the program against http://127.0.0.1:$port/"
status=0
QV_SERVER_BASE_URL="http://127.0.0.1:$port/" ./build-app/host/quorvale "$@" || status=$?
exit $status
