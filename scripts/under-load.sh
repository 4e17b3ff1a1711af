#!/usr/bin/env bash
# Runs a test set N times with one core kept busy by a loop, and prints each run's failures and a
# summary. The loop is started here and ended by its pid (also on Ctrl+C and on any exit).
#
#   bash scripts/under-load.sh [-n RUNS] [--no-load] [--] CTEST-ARGUMENTS...
#
# Examples:
#   bash scripts/under-load.sh -n 5 -- --preset host
#   bash scripts/under-load.sh -n 2 -- --preset windows
#   bash scripts/under-load.sh -n 10 -- --test-dir build/host -R 'ReaderGone|PulseCapture'
set -uo pipefail
cd "$(dirname "$0")/.."

runs=5
load=1
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    --no-load) load=0; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  set -- --preset host
fi

busy=""
stop_busy() {
  if [ -n "$busy" ]; then
    kill "$busy" 2>/dev/null
    wait "$busy" 2>/dev/null
    busy=""
  fi
}
trap stop_busy EXIT
trap 'stop_busy; exit 130' INT TERM HUP

if [ "$load" = 1 ]; then
  # One shell spinning on arithmetic: a core's worth of CPU, no I/O.
  bash -c 'while :; do :; done' &
  busy=$!
  # Tests that keep a core busy themselves leave it to this loop.
  export HARKWIRE_BUSY_LOOP="$busy"
  echo "under-load: busy loop pid $busy"
fi

log="$(mktemp -d "${TMPDIR:-/tmp}/harkwire-under-load.XXXXXX")"
passed=0
failed_runs=0
for run in $(seq "$runs"); do
  out="$log/run-$run.txt"
  start=$(date +%s)
  ctest --output-on-failure "$@" >"$out" 2>&1
  status=$?
  seconds=$(( $(date +%s) - start ))
  summary=$(grep -E '^[0-9]+% tests passed' "$out" | tail -1)
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    echo "run $run: passed (${seconds} s) ${summary}"
  else
    failed_runs=$((failed_runs + 1))
    echo "run $run: FAILED (${seconds} s) ${summary:-ctest status $status}"
    # The list ctest prints at the end: one line per failed test.
    sed -n '/^The following tests FAILED:/,$p' "$out" | grep -E '^[[:space:]]+[0-9]+ - ' | sed 's/^[[:space:]]*/  /'
  fi
done
stop_busy
echo "under-load: $passed of $runs runs passed, $failed_runs failed ($([ "$load" = 1 ] && echo 'one core kept busy' || echo 'no load')); logs in $log"
[ "$failed_runs" = 0 ]
