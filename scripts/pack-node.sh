#!/usr/bin/env bash
# The npm packages: build/node/harkwire-<version>.tgz (the JavaScript package) and, its optional
# dependencies, build/node/harkwire-linux-x64-gnu-<version>.tgz and harkwire-win32-x64-<version>.tgz,
# holding the programs of build/shipped and build/windows (node/scripts/stage-packages.js). Both
# builds must be there. Prints the three paths, the JavaScript package's first.
set -euo pipefail
cd "$(dirname "$0")/../node"
[ -x node_modules/.bin/tsc ] || npm ci --no-audit --no-fund >&2 # stdout carries only the paths
out=../build/node
rm -rf "$out"/harkwire-*.tgz
node scripts/stage-packages.js "$out/stage"
for package in harkwire harkwire-linux-x64-gnu harkwire-win32-x64; do
  (cd "$out/stage/$package" && npm pack --pack-destination "$(realpath ../..)" >/dev/null)
done
version="$(node -p 'require("./package.json").version')"
for package in harkwire harkwire-linux-x64-gnu harkwire-win32-x64; do
  realpath "$out/$package-$version.tgz"
done
