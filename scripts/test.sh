#!/bin/sh
# Installs what is missing, builds everything once with AddressSanitizer and
# UndefinedBehaviorSanitizer (tests and benchmarks alike) and runs every stage: the tests, a
# short smoke run of each benchmark, the screenshots (build/screenshots/), the end-to-end run
# of the program with real input (scripts/e2e.sh), the fuzz smoke run and the Windows
# program's tests under wine (scripts/win32.sh). Every stage runs even after a red one; the summary at the end names each, and the exit
# status is non-zero if any failed.
set -u
cd "$(dirname "$0")/.."
echo "== test: installs missing packages, builds everything with sanitizers in build/ and runs"
echo "   every stage; the first run takes about 40 minutes on 8 busy cores (under an hour on 2) and"
echo "   about 10 GB of disk, later runs rebuild only what changed. Each stage prints its name"
echo "   when it starts."
./scripts/install-deps.sh || exit 1

summary=""
failed=0
stage() {  # stage NAME COMMAND...: runs one stage, times it, remembers the outcome
  name=$1
  shift
  echo "== $name"
  s=$(date +%s)
  if "$@"; then result=passed; else result=FAILED; failed=1; fi
  d=$(( $(date +%s) - s ))
  echo "== $name: $result ($d s)"
  summary="$summary$(printf '  %-16s %-7s %5d s' "$name" "$result" "$d")
"
}
skip() {
  echo "== $1: skipped ($2)"
  summary="$summary$(printf '  %-16s skipped (%s)' "$1" "$2")
"
  failed=1
}

# ctest FILTER...: one test stage; on failure keeps, for each failed test, its name and why it
# failed (its failure lines, or the end of its output when it printed none), which is all a long
# log's reader may see. A failed test's whole output is kept in the log, not cut at ctest's
# default of 300 KB.
ctest_stage() {
  if ctest --test-dir build --output-on-failure --test-output-size-failed 8000000 -j "$(nproc)" "$@"; then
    return 0
  fi
  tmp=build/Testing/Temporary
  while IFS= read -r failed; do
    name=${failed#*:}
    echo "    failed: $failed"
    awk -v name="$name" '
      BEGIN { failure = "^\\[  FAILED  \\] [^ ]+\\.[^ ]+ \\(|: Failure$|ERROR: (Address|Leak)Sanitizer|runtime error:|^Benchmarks that ended with an error|Test timeout|Exception:" }
      /^[0-9]+\/[0-9]+ Testing: / {
        inside = substr($0, index($0, "Testing: ") + 9) == name; n = 0; shown = 0; after = 0; next
      }
      !inside { next }
      /^"[^"]*" end time:/ { inside = 0; if (!shown) for (i = (n > 20 ? n - 20 : 0); i < n; i++) print tail[i % 20]; next }
      { sub(/\r$/, "") }
      /^<end of output>$|^Test time = |^Test (Failed|Passed)|^-+$|^[0-9]+\/[0-9]+ Test: |^Output:$/ { next }
      /^(Command|Directory): |^"[^"]*" start time:/ { next }
      $0 ~ failure { print; shown++; after = 12; next }
      after > 0 && /^\[ / { after = 0 }
      after > 0 { print; after--; next }
      { tail[n % 20] = $0; n++ }
    ' "$tmp/LastTest.log" 2>/dev/null | head -40 | sed 's/^/      /'
  done <"$tmp/LastTestsFailed.log" >>build/failed-tests.txt
  return 1
}

# The screenshots with the contrast check of every picture; on failure keeps the scenes that
# failed and the contrast findings for the summary.
shots_stage() {
  log=build/screenshots-stage.log
  { ./scripts/screenshots.sh build --contrast 2>&1; echo $? >"$log.status"; } | tee "$log"
  [ "$(cat "$log.status")" = 0 ] && return 0
  {
    echo "    failed: screenshots"
    grep -E '^contrast: |: FAILED$|Xvfb did not start|is missing' "$log" | head -60 | sed 's/^/      /'
  } >>build/failed-tests.txt
  return 1
}

t0=$(date +%s)
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
# Test servers hash passwords with few rounds: under the sanitizers each full-strength hash
# costs seconds of every sign-in.
export QV_TESTSERVER_PASSWORD_ROUNDS=1000
# The Windows program, cross-built in its own tree and tested under wine; first, so the
# screenshots find the program it builds.
stage win32 ./scripts/win32.sh build-win32
# Unity build: sources of a target compile in groups, so the shared headers are parsed and
# their templates instantiated once per group instead of once per file (the cold build on two
# cores takes about half as long).
stage build ./scripts/build.sh build -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=ON \
  -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=ON -DCMAKE_UNITY_BUILD=ON
if [ "$result" = passed ]; then
  rm -f build/failed-tests.txt
  # The contrast test (label contrast) renders every scene the screenshots stage renders: the
  # screenshots stage runs its check in the same pass instead of rendering them all twice.
  stage tests ctest_stage -LE '^(bench_smoke|contrast)$'
  stage bench-smoke ctest_stage -L bench_smoke
  stage screenshots shots_stage
  stage e2e ./scripts/e2e.sh build
else
  skip tests "the build failed"
  skip screenshots "the build failed"
  skip e2e "the build failed"
  skip bench-smoke "the build failed"
fi
stage fuzz-smoke ./scripts/fuzz-smoke.sh

echo
echo "== summary (total $(( $(date +%s) - t0 )) s)"
printf '%s' "$summary"
[ -s build/failed-tests.txt ] && cat build/failed-tests.txt
if [ "$failed" -ne 0 ]; then
  echo "== some stages FAILED"
  exit 1
fi
echo "== all stages passed"
