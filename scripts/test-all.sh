#!/usr/bin/env bash
# Every test: the host build with its Linux packages and the Windows build with its release zip
# (each side's tests check the other's binary where they compare the two), the shipped build (the
# Linux programs of the tarball, the wheel and the npm package, checked by the host set), the
# sanitizer builds and the Node and Python packages.
#
# Where the time goes: the builds use the processor to the full, the real-server suites wait on audio
# clocks far more than they use it. So the host and Windows builds go first, side by side, with the
# sanitizer builds beside them at the lowest priority (nice 19) taking what the first two leave; the
# continuity runs (which keep a core busy on purpose) go next, alone, the sanitizer builds held
# stopped meanwhile; then the host set, the Windows set and the Node and Python tests run side by
# side while the sanitizer builds go on, and then the two sanitizer sets. What keeps the processor
# busy beside the real-time tests (the packages, the sanitizer builds, and in the host set the fuzzer, lintian and the
# bench smoke runs) runs at nice 19, so it takes only the time they leave. Wine work runs at normal
# priority: it uses little processor time but waits on the Wine server at every step, and at nice 19
# each wait lasts so long on a busy machine that 21 Windows tests ran past their deadlines (the Wine
# differential in the host set likewise: see tests/reliability/CMakeLists.txt).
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

low() { nice -n 19 "$@"; }
build() { low cmake --preset "$1" && low cmake --build --preset "$1"; }
packages() {
  low cmake --build --preset host --target package && low cmake --build --preset windows --target package
}

# The builds the first sets need, side by side at full speed, and the sanitizer builds beside them at
# the lowest priority, in a process group of their own so that they can be held during the
# continuity runs.
cmake --preset host >"$logs/configure-host.log" 2>&1 & configure_host=$!
cmake --preset windows >"$logs/configure-windows.log" 2>&1 & configure_windows=$!
cmake --preset shipped >"$logs/configure-shipped.log" 2>&1 & configure_shipped=$!
set -m
{ step build-host-sanitize build host-sanitize; step build-host-tsan build host-tsan; } &
builds=$!
set +m
trap 'kill -CONT -- "-$builds" 2>/dev/null; kill -- "-$builds" 2>/dev/null' EXIT # a failed build ends the script
configured=0
wait "$configure_host" || configured=$?
cat "$logs/configure-host.log"
wait "$configure_windows" || configured=$?
cat "$logs/configure-windows.log"
wait "$configure_shipped" || configured=$?
cat "$logs/configure-shipped.log"
[ "$configured" = 0 ] || exit "$configured"
cmake --build --preset host & build_host=$!
cmake --build --preset windows & build_windows=$!
# The three programs that the Linux packages ship, and their tarball, made here, before the host set:
# its package tests run cpack on this build, which builds all of it first, and a second build in
# the same folder at the same time (the packages step's) made strip fail on a shipped program once.
cmake --build --preset shipped --target package >"$logs/build-shipped.log" 2>&1 & build_shipped=$!
wait "$build_host"
wait "$build_windows"
wait "$build_shipped" || { cat "$logs/build-shipped.log"; exit 1; }

# Alone: the continuity runs. The builds are stopped while this shell holds the printing lock, so
# that none of them is stopped while it holds it.
{ flock 9; kill -STOP -- "-$builds" 2>/dev/null || true; } 9>"$logs/.printing"
step continuity ctest --preset host -L continuity
kill -CONT -- "-$builds" 2>/dev/null || true

# The rest of the host set, the Windows set and the Node and Python tests side by side, while the
# packages are made and the sanitizer builds go on at low priority.
step host ctest --preset host -LE continuity &
host=$!
step windows ctest --preset windows &
step node bash scripts/test-node.sh &
step python bash scripts/test-python.sh &
step packages packages &

# Then the sanitizer sets, one after the other: side by side with each other or with the host set,
# their real-server suites were starved (load average 34 on two cores) and failed.
wait "$host"
until [ -f "$logs/build-host-sanitize.status" ]; do sleep 1; done
built() { [ "$(cat "$logs/$1.status")" = 0 ]; }
if built build-host-sanitize; then step host-sanitize ctest --preset host-sanitize; fi
wait "$builds"
if built build-host-tsan; then step host-tsan ctest --preset host-tsan; fi
wait
trap - EXIT

echo "=== test-all ($((SECONDS - started)) s)"
# One line a set: ctest's "N% tests passed, F tests failed out of T", node's "# pass P" / "# fail F",
# pytest's "=== P passed in S ===".
pass=0
fail=0
failed=()
for set in continuity host windows host-sanitize host-tsan node python packages build-host-sanitize build-host-tsan; do
  status="$(cat "$logs/$set.status" 2>/dev/null || echo "not run")"
  if [ "$set" = node ]; then
    summary="$(grep -E '^# (pass|fail) ' "$logs/$set.log" | tail -n 2 | tr '\n' ' ' || true)"
  elif [ "$set" = python ]; then
    summary="$(grep -E '^=+ .*[0-9]+ (passed|failed).* in [0-9.]+s' "$logs/$set.log" | tail -n 1 || true)"
  elif [[ $set =~ ^(packages|build-) ]]; then
    summary="$([ "$status" = 0 ] && echo built || echo "not built")"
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
  if [ "$set" = python ]; then # pytest's "N failed, N passed, N error(s) in ..."
    [[ $summary =~ ([0-9]+)\ passed ]] && pass=$((pass + BASH_REMATCH[1]))
    [[ $summary =~ ([0-9]+)\ failed ]] && fail=$((fail + BASH_REMATCH[1]))
    [[ $summary =~ ([0-9]+)\ error ]] && fail=$((fail + BASH_REMATCH[1]))
  fi
done
# Wine now and then kills a Windows program that has ended (SIGKILL) when another of its threads was
# ending at the same moment; the Wine runners start such a run again and say so in the test's output,
# which a passing set does not show. Counted here from ctest's logs and the packages' test outputs,
# so that a run's summary tells how often.
restarts="$(cat build/*/Testing/Temporary/LastTest*.log build/node/test-output.txt build/python/test-output.txt \
  2>/dev/null | grep -c 'starting the run again' || true)"
echo "wine: runs started again after Wine killed the ended program: ${restarts:-0}"
totals="$pass passed, $fail failed"
rm -rf "$logs"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-all: FAILED: ${failed[*]}"
  echo "test-all: $totals"
  exit 1
fi
echo "test-all: $totals"
