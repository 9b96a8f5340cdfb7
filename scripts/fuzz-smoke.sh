#!/bin/sh
# fuzz-smoke.sh [extra libFuzzer options]: builds the protocol fuzz target with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz, then runs a bounded
# number of iterations from the seed corpus. A crash, leak or sanitizer report fails.
set -eu
cd "$(dirname "$0")/.."
dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_WERROR=ON
cmake --build "$dir" --target proto_fuzz -j "$(nproc)"

# New inputs go to a scratch folder, so the checked-in seeds stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir/fuzz-artifacts"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/kiv_connect_client/proto_fuzz" -runs=200000 -max_total_time=120 -max_len=8192 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$dir/fuzz-artifacts/" "$@" \
  "$work" kiv_connect_client/fuzz/corpus
