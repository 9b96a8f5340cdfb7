#!/bin/sh
# Installs what is missing, builds everything and starts the local test server with demo
# data in the foreground (the desktop program has no main window yet). It prints its address
# and the demo sign-in; extra arguments go to the server (QV_TESTSERVER_PORT picks the port).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Its own optimised tree without tests, so it never rebuilds the instrumented test tree.
./scripts/build.sh build-app -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCH=OFF
port=${QV_TESTSERVER_PORT:-8470}
echo "== starting quorvale-testserver with demo data on 127.0.0.1:$port"
exec ./build-app/testserver/quorvale-testserver --port "$port" --seed demo "$@"
