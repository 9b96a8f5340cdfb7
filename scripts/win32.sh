#!/bin/sh
# Cross-builds the Windows program and its tests with mingw-w64 (the host core and the Win32
# host only: Debian has no Qt for mingw) and runs them under wine on a virtual 1920 × 1080
# screen. The tree keeps its wine prefix, made on the first run while the tree builds.
#   scripts/win32.sh [BUILD]   (BUILD defaults to build-win32/; QV_BUILD_JOBS as in build.sh)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-win32}
# Light optimisation and no debug information: the GNU linker of mingw takes several times
# as long over unoptimised objects, and no debugger reads them under wine.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DQV_WERROR=ON -DQV_BUILD_TESTS=ON \
  -DCMAKE_UNITY_BUILD=ON
# Making the prefix mostly writes files: it runs beside the compiler.
ctest --test-dir "$build" -R '^win32_prefix$' >"$build/wineprefix.log" 2>&1 &
prefix=$!
cmake --build "$build" -j "${QV_BUILD_JOBS:-$(nproc)}"
if ! wait "$prefix"; then
  cat "$build/wineprefix.log"
  exit 1
fi
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  ctest --test-dir "$build" -L win32 --output-on-failure
