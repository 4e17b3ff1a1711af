#!/usr/bin/env bash
# Makes the Debian 11 root that the shipped Linux programs are built against (the `shipped` preset's
# system root: its glibc 2.31 and libstdc++ 10) and tested in (its own PulseAudio 14.2 and PipeWire
# 0.3.19), with debootstrap from the Debian archive this system's apt uses. Run by scripts/setup.sh
# as root; does nothing when the root is there with the same packages.
#   HARKWIRE_OLDER_ROOT=<dir> (default /var/cache/harkwire/debian-11-root)
set -euo pipefail
root=${HARKWIRE_OLDER_ROOT:-/var/cache/harkwire/debian-11-root}
# The build's C and C++ libraries, and the sound servers with their own clients for the test.
packages=libc6-dev,libstdc++-10-dev,libgcc-10-dev,pulseaudio,pulseaudio-utils,libpulse0,pipewire,pipewire-bin,libpipewire-0.3-0,dbus
stamp="bullseye $packages"
[ "$(cat "$root/.harkwire-root" 2>/dev/null)" = "$stamp" ] && { echo "older-root: $root ready"; exit 0; }

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock" # one maker at a time
flock 9
[ "$(cat "$root/.harkwire-root" 2>/dev/null)" = "$stamp" ] && { echo "older-root: $root ready"; exit 0; }

# The archive that holds this system's own suite holds Debian 11's too (apt knows it once its lists
# have been fetched).
. /etc/os-release
archive() {
  apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 2>/dev/null |
    awk -v suite="$VERSION_CODENAME" '$2 == suite { print $1; exit }'
}
mirror="$(archive)"
[ -n "$mirror" ] || { apt-get update -qq && mirror="$(archive)"; }
[ -n "$mirror" ] || { echo "older-root: no Debian archive for $VERSION_CODENAME in apt's sources" >&2; exit 1; }
command -v debootstrap >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}
started=$SECONDS
making="$root.making"
rm -rf "$making"
echo "older-root: making $root from $mirror (bullseye)"
debootstrap --variant=minbase --include="$packages" bullseye "$making" "$mirror" >"$making.log" 2>&1 ||
  { tail -n 20 "$making.log" >&2; echo "older-root: debootstrap of bullseye from $mirror failed" >&2; exit 1; }
# Its libraries' absolute links would lead the linker out of the root, into this system's.
find "$making/usr/lib" "$making/usr/lib64" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$making$(readlink "$link")")" "$link"
done
rm -rf "$making/var/cache/apt/archives"/*.deb "$making.log"
echo "$stamp" >"$making/.harkwire-root"
rm -rf "$root"
mv "$making" "$root"
echo "older-root: $root made in $((SECONDS - started)) s, $(du -sh "$root" | cut -f1)"
