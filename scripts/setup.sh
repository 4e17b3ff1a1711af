#!/usr/bin/env bash
# Installs every Debian package that the builds and the tests use, and makes the Debian 11 root that
# the shipped Linux programs are built against and tested in (scripts/older-root.sh).
set -euo pipefail
packages=(
  cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
  mingw-w64 g++-mingw-w64-x86-64
  wine wine64
  libpulse-dev pulseaudio pulseaudio-utils sox
  pipewire pipewire-pulse wireplumber pipewire-bin libpipewire-0.3-dev dbus
  valgrind bubblewrap dpkg-dev lintian mandoc nlohmann-json3-dev chromium
  clang libclang-rt-14-dev debootstrap
  python3 python3-venv python3-pytest python3-numpy python3-build python3-hatchling mypy
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: packages ready"
bash "$(dirname "$0")/older-root.sh"
