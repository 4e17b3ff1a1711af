#!/usr/bin/env bash
# Every test: the host build with its Linux packages and the Windows build with its release zip
# (each side's tests check the other's binary where they compare the two), and the sanitizer builds.
# The builds come first: they keep both cores busy, while the tests mostly wait on audio clocks.
# Then the host set alone (its continuity runs keep a core busy on purpose and must be alone on the
# machine), then the other sets side by side. Each set's summary line is repeated at the end; any
# failure fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

logs="$(mktemp -d "${TMPDIR:-/tmp}/harkwire-test-all.XXXXXX")"
running=()
summaries=()
failed=()
stop_running() {
  local pid
  for pid in "${running[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  running=()
}
trap 'stop_running; exit 130' INT TERM HUP

# Runs the test presets named at the same time, each into a log of its own, and prints each log
# whole once all have ended, in the order named (one preset alone prints as it goes). A set failed
# when its ctest failed or printed no summary line.
tests() {
  local preset pid summary i
  local statuses=()
  if [ $# -eq 1 ]; then
    statuses=(0)
    ctest --preset "$1" 2>&1 | tee "$logs/$1.log" || statuses=($?)
  else
    for preset in "$@"; do
      ctest --preset "$preset" >"$logs/$preset.log" 2>&1 &
      running+=($!)
    done
    for pid in "${running[@]}"; do
      if wait "$pid"; then statuses+=(0); else statuses+=($?); fi
    done
    running=()
    for preset in "$@"; do
      echo "=== ctest --preset $preset"
      cat "$logs/$preset.log"
    done
  fi
  i=0
  for preset in "$@"; do
    summary="$(grep -E '^[0-9]+% tests passed' "$logs/$preset.log" | tail -1 || true)"
    summaries+=("$preset: ${summary:-no summary line} (ctest status ${statuses[$i]})")
    if [ "${statuses[$i]}" != 0 ] || [ -z "$summary" ]; then
      failed+=("$preset")
    fi
    i=$((i + 1))
  done
}

cmake --preset host
cmake --build --preset host
cmake --build --preset host --target package
cmake --preset windows
cmake --build --preset windows
cmake --build --preset windows --target package
cmake --preset host-sanitize
cmake --build --preset host-sanitize
cmake --preset host-tsan
cmake --build --preset host-tsan

tests host
tests windows host-sanitize host-tsan

echo "=== test-all"
printf '%s\n' "${summaries[@]}"
rm -rf "$logs"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-all: FAILED: ${failed[*]}"
  exit 1
fi
echo "test-all: every test set passed"
