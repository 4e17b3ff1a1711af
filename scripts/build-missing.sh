#!/usr/bin/env bash
# Builds the host, shipped and Windows presets when the programs the package tests run are not there yet.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/host/harkwire ] || [ ! -x build/host/harkwire-list ] || [ ! -x build/host/harkwire-app ] ||
   [ ! -x build/host/harkwire_scripted ]; then
  cmake --preset host && cmake --build --preset host
fi
if [ ! -x build/shipped/harkwire ] || [ ! -x build/shipped/harkwire-list ] || [ ! -x build/shipped/harkwire-app ]; then
  cmake --preset shipped && cmake --build --preset shipped
fi
if [ ! -f build/windows/harkwire.exe ] || [ ! -f build/windows/harkwire-list.exe ] || [ ! -f build/windows/harkwire-app.exe ] ||
   [ ! -f build/windows/tests/wine/app-engine/harkwire.exe ]; then
  cmake --preset windows && cmake --build --preset windows
fi
