#!/bin/sh
# Installs what is missing, builds everything and starts the local test server with demo
# data in the foreground (the desktop program has no main window yet). It prints its address
# and the demo sign-in; extra arguments go to the server (QV_TESTSERVER_PORT picks the port).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
port=${QV_TESTSERVER_PORT:-8470}
echo "== starting quorvale-testserver with demo data on 127.0.0.1:$port"
exec ./build/testserver/quorvale-testserver --port "$port" --seed demo "$@"
