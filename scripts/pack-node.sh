#!/usr/bin/env bash
# The npm package: build/node/harkwire-<version>.tgz, holding the programs of build/host and
# build/windows (node/scripts/copy-programs.js, run by npm pack). Both builds must be there.
set -euo pipefail
cd "$(dirname "$0")/../node"
[ -x node_modules/.bin/tsc ] || npm ci --no-audit --no-fund >&2 # stdout carries only the path
mkdir -p ../build/node
rm -f ../build/node/harkwire-*.tgz
npm pack --pack-destination ../build/node >/dev/null
realpath ../build/node/harkwire-*.tgz
