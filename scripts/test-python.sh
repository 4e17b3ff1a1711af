#!/usr/bin/env bash
# The Python package's tests: builds what they need if it is absent (the host and Windows builds),
# packs the wheels, and runs pytest over python/tests/ with Debian's interpreter (/usr/bin/python3,
# which has python3-pytest, python3-numpy and mypy; the tests also use the python3 first on PATH when
# it is another one). Prints pytest's summary line; exits non-zero when a test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
python=/usr/bin/python3
if ! "$python" -c 'import pytest, numpy' 2>/dev/null; then
  echo "test-python: needs Debian's python3-pytest and python3-numpy (bash scripts/setup.sh)" >&2
  exit 1
fi
bash scripts/build-missing.sh
bash scripts/pack-python.sh >/dev/null
echo "test-python: packed $(ls build/python/harkwire-*.whl | tr '\n' ' ')"
log=build/python/test-output.txt
set +e
HARKWIRE_PYTHON_WHEELS="$PWD/build/python" "$python" -m pytest -p no:cacheprovider -rs python/tests >"$log" 2>&1
status=$?
set -e
grep -E '^(FAILED|ERROR) ' "$log" || true
tail -n 1 "$log"
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "test-python: failed (status $status); the output above is also in build/python/test-output.txt"
fi
exit "$status"
