#!/usr/bin/env bash
# Every test: the host build with its Linux packages and the Windows build with its release zip
# (each side's tests check the other's binary where they compare the two), the sanitizer builds and
# the Node package.
#
# Where the time goes: the real-server suites wait on audio clocks far more than they use the
# processor, so after the builds and the continuity runs (which keep a core busy on purpose, alone)
# every set runs side by side. What keeps the processor busy meanwhile (the Windows tests under Wine,
# and in the host set the fuzzer, the Wine differential, lintian and the bench smoke runs) runs at the
# lowest priority (nice 19), so it takes only the time the real-time tests leave.
#
# Each set's output is printed when the set ends, then every set's summary line and one closing
# line. A failure in any set fails the script, after the other sets have run.
set -euo pipefail
cd "$(dirname "$0")/.."

logs="$(mktemp -d "${TMPDIR:-/tmp}/harkwire-test-all.XXXXXX")"
started=$SECONDS

# Runs one named step into its log; its status goes to the log's .status file.
step() {
  local name="$1" status=0
  shift
  "$@" >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
  {
    flock 9 # one set's output at a time
    echo "--- $name (status $status, at $((SECONDS - started)) s)"
    cat "$logs/$name.log"
  } 9>"$logs/.printing"
}

# Every build first, at full speed: nothing runs beside them yet.
for preset in host windows host-sanitize host-tsan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done
cmake --build --preset host --target package
cmake --build --preset windows --target package

# Alone: the continuity runs.
step continuity ctest --preset host -L continuity

# Then every other set side by side, the Windows set under Wine at the lowest priority.
step host ctest --preset host -LE continuity &
step host-sanitize ctest --preset host-sanitize &
step host-tsan ctest --preset host-tsan &
step windows nice -n 19 ctest --preset windows &
step node bash scripts/test-node.sh &
wait

echo "=== test-all ($((SECONDS - started)) s)"
# One line a set: ctest's "N% tests passed, F tests failed out of T", node's "# pass P" / "# fail F".
pass=0
fail=0
failed=()
for set in continuity host windows host-sanitize host-tsan node; do
  status="$(cat "$logs/$set.status" 2>/dev/null || echo "not run")"
  if [ "$set" = node ]; then
    summary="$(grep -E '^# (pass|fail) ' "$logs/$set.log" | tail -n 2 | tr '\n' ' ' || true)"
  else
    summary="$(grep -E '^[0-9]+% tests passed' "$logs/$set.log" 2>/dev/null | tail -1 || true)"
  fi
  echo "$set: ${summary:-no summary line} (status $status)"
  if [ "$status" != 0 ] || [ -z "$summary" ]; then
    failed+=("$set")
  fi
  if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    fail=$((fail + BASH_REMATCH[1])); pass=$((pass + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  [[ $summary =~ \#\ pass\ ([0-9]+) ]] && pass=$((pass + BASH_REMATCH[1]))
  [[ $summary =~ \#\ fail\ ([0-9]+) ]] && fail=$((fail + BASH_REMATCH[1]))
done
totals="$pass passed, $fail failed"
rm -rf "$logs"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-all: FAILED: ${failed[*]}"
  echo "test-all: $totals"
  exit 1
fi
echo "test-all: $totals"
