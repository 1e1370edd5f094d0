#!/usr/bin/env bash
# Runs one fuzz target: run_fuzz_target.sh BINARY MAX_LEN WORK_DIR SEEDS
# for ORVIK_FUZZ_SECONDS seconds (default 5) in ORVIK_FUZZ_WORKERS processes
# (default 1). New inputs go into WORK_DIR/corpus; a failing input is kept
# in WORK_DIR/failures as crash-*, leak-* or timeout-* and the run fails.
# The fuzzer's output goes to WORK_DIR/last-run.log; its last line of
# figures (total executions first) is printed at the end.
set -euo pipefail
binary=$1 max_len=$2 work=$3 seeds=$4
seconds=${ORVIK_FUZZ_SECONDS:-5}
workers=${ORVIK_FUZZ_WORKERS:-1}
corpus=$work/corpus
artifacts=$work/failures/
mkdir -p "$corpus" "$artifacts"
options=(-max_len="$max_len" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096
         -print_final_stats=1 -artifact_prefix="$artifacts")
[ "$workers" -gt 1 ] && options+=(-fork="$workers" -ignore_crashes=0)
log=$work/last-run.log
status=0
"$binary" "${options[@]}" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
[ "$status" = 0 ] || tail -n 80 "$log"
echo "$(basename "$binary"): $(grep -a '^#[0-9]' "$log" | tail -n 1)"
exit "$status"
