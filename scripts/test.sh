#!/bin/sh
# Installs what is missing, builds everything and runs every test: the normal build, then
# the AddressSanitizer/UndefinedBehaviorSanitizer build, then the fuzz smoke run.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
t0=$(date +%s)

./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON
t1=$(date +%s)
echo "== build: $((t1 - t0)) s"
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
t2=$(date +%s)
echo "== tests: $((t2 - t1)) s"

./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
t3=$(date +%s)
echo "== sanitizer build: $((t3 - t2)) s"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 600
t4=$(date +%s)
echo "== sanitizer tests: $((t4 - t3)) s"

./scripts/fuzz-smoke.sh
t5=$(date +%s)
echo "== fuzz smoke: $((t5 - t4)) s"
echo "== total: $((t5 - t0)) s"
