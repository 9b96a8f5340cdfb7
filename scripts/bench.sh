#!/bin/sh
# bench.sh [FILTER] [benchmark options...]: builds the benchmarks in an optimised tree
# (build-bench) and runs each one whose name contains FILTER (all by default), 5 repetitions
# each, printing the ratios against the baselines of the same run.
set -eu
cd "$(dirname "$0")/.."
filter=${1:-}
[ $# -gt 0 ] && shift
./scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON
for b in build-bench/bench/*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *"$filter"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  QT_QPA_PLATFORM=offscreen "$b" "$@"
done
