#!/bin/sh
# build.sh DIR [cmake options...]: configures (once) and builds the whole tree into DIR.
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@"
fi
jobs=$(nproc)
cmake --build "$dir" -j "$jobs"
