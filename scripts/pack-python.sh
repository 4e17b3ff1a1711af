#!/usr/bin/env bash
# The Python package's wheels: build/python/harkwire-<version>-py3-none-manylinux_2_31_x86_64.whl and
# ...-win_amd64.whl, holding the programs of build/shipped (for glibc 2.31 and later) and
# build/windows (the Linux ones without their debug information). Both builds must be there. Built offline with Debian's python3-build and
# hatchling (its dependency check is skipped: Debian's hatchling wants editables only for editable
# installs). Prints the wheels' paths.
set -euo pipefail
cd "$(dirname "$0")/.."
host=${HARKWIRE_SHIPPED_BUILD:-build/shipped}
windows=${HARKWIRE_WINDOWS_BUILD:-build/windows}
for f in "$host/harkwire" "$host/harkwire-list" "$host/harkwire-app" "$windows/harkwire.exe" "$windows/harkwire-list.exe" \
         "$windows/harkwire-app.exe"; do
  [ -f "$f" ] || { echo "pack-python: cannot pack without $f; build the shipped and windows presets first" >&2; exit 1; }
done
out=build/python
stage="$out/stage"
rm -rf "$stage" "$out"/harkwire-*.whl
mkdir -p "$stage/linux-x64" "$stage/win32-x64"
for name in harkwire harkwire-list harkwire-app; do
  strip --strip-debug -o "$stage/linux-x64/$name" "$host/$name"
  cp "$windows/$name.exe" "$stage/win32-x64/$name.exe"
done
chmod 755 "$stage"/*/*
cp LICENSE "$stage/LICENSE"
for key in linux-x64 win32-x64; do
  # A copy of the package folder: the build writes nothing into the source tree.
  rm -rf "$stage/src" && mkdir -p "$stage/src"
  cp -r python/pyproject.toml python/hatch_build.py python/README.md python/src "$stage/src/"
  cp LICENSE "$stage/src/LICENSE"
  HARKWIRE_WHEEL_PLATFORM=$key HARKWIRE_WHEEL_PROGRAMS="$(realpath "$stage/$key")" \
    /usr/bin/python3 -m build --wheel --no-isolation --skip-dependency-check --outdir "$out" "$stage/src" >"$stage/build-$key.log" 2>&1 ||
    { cat "$stage/build-$key.log" >&2; exit 1; }
done
rm -rf "$stage/src"
realpath "$out"/harkwire-*.whl
