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

echo "=== test-all"
printf '%s\n' "${summaries[@]}"
rm -rf "$logs"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-all: FAILED: ${failed[*]}"
  exit 1
fi
echo "test-all: every test set passed"
