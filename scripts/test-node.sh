#!/usr/bin/env bash
# The Node package's tests: builds what they need if it is absent (the host, shipped and Windows
# builds, the package's development tools), packs the packages, and runs node --test over node/test/.
# Prints the runner's summary ("# pass N", "# fail 0"); exits non-zero when a test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' 2>/dev/null || ! command -v npm >/dev/null; then
  echo "test-node: needs Node.js 18 or later with npm (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
bash scripts/build-missing.sh
tarballs=$(bash scripts/pack-node.sh)
echo "test-node: packed $(echo "$tarballs" | tr '\n' ' ')"
cd node
log=../build/node/test-output.txt
set +e
HARKWIRE_NODE_TARBALLS="$tarballs" node --test test/*.test.js >"$log" 2>&1
status=$?
set -e
grep -E '^not ok|^# (tests|suites|pass|fail|cancelled|skipped|todo) ' "$log" || true
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "test-node: failed (status $status); the output above is also in build/node/test-output.txt"
fi
exit "$status"
