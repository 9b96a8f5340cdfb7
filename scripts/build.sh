#!/bin/sh
# build.sh DIR [cmake options...]: configures DIR with exactly these options (on every run, so
# a tree first configured otherwise takes them) and builds the whole tree, with QV_BUILD_JOBS
# jobs (default: one per core).
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
cmake -S . -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j "${QV_BUILD_JOBS:-$(nproc)}"
