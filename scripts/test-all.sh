#!/usr/bin/env bash
# Every test: the host build with its Linux packages and the Windows build with its release zip
# (each side's tests check the other's binary where they compare the two), then the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host
cmake --build --preset host
cmake --build --preset host --target package
cmake --preset windows
cmake --build --preset windows
cmake --build --preset windows --target package
ctest --preset host
ctest --preset windows
cmake --workflow --preset host-sanitize
cmake --workflow --preset host-tsan
