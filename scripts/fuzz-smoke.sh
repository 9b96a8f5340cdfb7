#!/bin/sh
# fuzz-smoke.sh [extra libFuzzer options]: builds the fuzz targets (protocol records and
# incoming stream frames) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz, then runs a bounded
# number of iterations from each seed corpus. A crash, leak or sanitizer report fails.
set -eu
cd "$(dirname "$0")/.."
dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_WERROR=ON -DCMAKE_UNITY_BUILD=ON
cmake --build "$dir" --target proto_fuzz stream_frame_fuzz -j "$(nproc)"

# New inputs go to scratch folders, so the checked-in seeds stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir/fuzz-artifacts" "$work/proto" "$work/stream"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# fuzz TARGET RUNS SECONDS CORPUS [extra options]
fuzz() {
  target=$1 runs=$2 seconds=$3 corpus=$4
  shift 4
  echo "== $target"
  "$dir/kiv_connect_client/$target" -runs="$runs" -max_total_time="$seconds" -max_len=8192 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/fuzz-artifacts/$target-" "$@" "$work/${target%%_*}" "$corpus"
}
# Each target is one process on one core: the two run side by side, their logs are printed one
# after the other, and either one failing fails the stage.
fuzz proto_fuzz 60000 60 kiv_connect_client/fuzz/corpus "$@" >"$work/proto.log" 2>&1 &
proto=$!
fuzz stream_frame_fuzz 30000 30 kiv_connect_client/fuzz/stream_corpus "$@" >"$work/stream.log" 2>&1 &
stream=$!
status=0
wait "$proto" || status=1
wait "$stream" || status=1
cat "$work/proto.log" "$work/stream.log"
exit $status
