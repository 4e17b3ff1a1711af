#!/usr/bin/env bash
# Every test: the host build with its Linux packages and the Windows build with its release zip
# (each side's tests check the other's binary where they compare the two), and the sanitizer builds.
# The builds come first: they keep both cores busy, while the tests mostly wait on audio clocks.
# Then the test sets one after another (the real-server runs and the continuity runs must not share
# the machine with another set's). Each set's summary line is repeated at the end; a failure in any
# set fails the script, after the other sets have run.
set -euo pipefail
cd "$(dirname "$0")/.."

logs="$(mktemp -d "${TMPDIR:-/tmp}/harkwire-test-all.XXXXXX")"
summaries=()
failed=()

# Runs one test preset, printing as it goes, and keeps its summary line. A set failed when its ctest
# failed or printed no summary line.
tests() {
  local status=0 summary
  ctest --preset "$1" 2>&1 | tee "$logs/$1.log" || status=$?
  summary="$(grep -E '^[0-9]+% tests passed' "$logs/$1.log" | tail -1 || true)"
  summaries+=("$1: ${summary:-no summary line} (ctest status $status)")
  if [ "$status" != 0 ] || [ -z "$summary" ]; then
    failed+=("$1")
  fi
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
tests windows
tests host-sanitize
tests host-tsan

# The Node package over both builds: packed, installed, run against real servers and under Wine.
status=0
bash scripts/test-node.sh 2>&1 | tee "$logs/node.log" || status=$?
summary="$(grep -E '^# (pass|fail) ' "$logs/node.log" | tail -n 2 | tr '\n' ' ' || true)"
summaries+=("node: ${summary:-no summary line}(node --test status $status)")
if [ "$status" != 0 ] || [ -z "$summary" ]; then
  failed+=("node")
fi

echo "=== test-all"
printf '%s\n' "${summaries[@]}"
# One closing line over every set: ctest's "N% tests passed, F tests failed out of T", node's "# pass P" / "# fail F".
pass=0
fail=0
for line in "${summaries[@]}"; do
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    fail=$((fail + BASH_REMATCH[1])); pass=$((pass + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  [[ $line =~ \#\ pass\ ([0-9]+) ]] && pass=$((pass + BASH_REMATCH[1]))
  [[ $line =~ \#\ fail\ ([0-9]+) ]] && fail=$((fail + BASH_REMATCH[1]))
done
totals="$pass passed, $fail failed"
rm -rf "$logs"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-all: FAILED: ${failed[*]}"
  echo "test-all: $totals"
  exit 1
fi
echo "test-all: $totals"
