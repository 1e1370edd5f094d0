#!/usr/bin/env bash
# Runs every fuzz target at once for as long as asked, then prints each
# target's total executions:
#   scripts/fuzz.sh [SECONDS [WORKERS]]   (default 600 seconds, 1 process per target)
# Corpora grow in build/tests/fuzz/TARGET/corpus; failing inputs land in
# build/tests/fuzz/TARGET/failures and make the command fail.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVIK_BUILD_DIR:-$top/build}
seconds=${1:-600}
workers=${2:-1}
"$top/scripts/build.sh"
cd "$build"
status=0
ORVIK_FUZZ_SECONDS=$seconds ORVIK_FUZZ_WORKERS=$workers \
  ctest -L fuzz -j4 --timeout $((seconds + 600)) --output-on-failure || status=$?
for log in tests/fuzz/*/last-run.log; do
  echo "$(basename "$(dirname "$log")"): $(grep -a '^#[0-9]' "$log" | tail -n 1)"
done
exit "$status"
