#!/usr/bin/env bash
# Capture latency natively on PipeWire: a click played by pw-play into a private PipeWire (its own
# XDG_RUNTIME_DIR and session bus, WirePlumber, pipewire-pulse with one null sink as the default),
# the time until it shows on harkwire's standard output (HARKWIRE_AUDIO=pipewire), beside pw-record
# on the player's node in the same run.
#
#   bash bench/pipewire_latency.sh [--smoke] [--build-dir DIR] [--binary PATH]
set -euo pipefail
source "$(dirname "$0")/latency_setup.sh"

need_tools PIPEWIRE-LATENCY dbus-daemon pipewire wireplumber pipewire-pulse pw-cli pw-play pw-record pactl
private_base pipewire
export DBUS_SESSION_BUS_ADDRESS="unix:path=$base/run/bus" HARKWIRE_AUDIO=pipewire
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR

pids=()
stop_servers() {
  # Last started, first stopped; each by its own pid.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$base"
}
trap stop_servers EXIT

# Waits up to 10 s for a command to succeed; says which step failed otherwise.
await() {
  local what="$1"; shift
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "PIPEWIRE-LATENCY not measured: the private server did not come up ($what)"
  exit 0
}
start() {
  "$@" >"$base/$1.log" 2>&1 &
  pids+=($!)
}
wireplumber_connected() { pw-cli ls Client | grep -q WirePlumber; }
default_sink_is_ours() { [ "$(pactl get-default-sink)" = test_sink ]; }

# Each program waits for the one before it: a WirePlumber that comes up before PipeWire's socket
# is there stays without the default-sink metadata, and pipewire-pulse then cannot set a default.
start dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
await "dbus-daemon making its socket" test -S "$XDG_RUNTIME_DIR/bus"
start pipewire
await "pipewire making its socket" test -S "$XDG_RUNTIME_DIR/pipewire-0"
start wireplumber
await "pipewire answering" pw-cli info 0
await "wireplumber connecting to pipewire" wireplumber_connected
start pipewire-pulse
await "pipewire-pulse answering pactl info" pactl info
# Not named "null": PipeWire reads that name as no name, and the sink never becomes the default.
await "pipewire-pulse loading a null sink" pactl load-module module-null-sink sink_name=test_sink
await "making the null sink the default" pactl set-default-sink test_sink
await "the null sink showing as the default" default_sink_is_ours

# The tool must capture natively from this server; a build without the PipeWire engine ends in an
# [err] line.
probe="$(timeout 5 "$binary" "$$" include 2>&1 >/dev/null & sleep 1; kill -INT $! 2>/dev/null; wait $! 2>/dev/null)" || true
if ! printf '%s' "$probe" | grep -q '^FORMAT 48000 2 32'; then
  echo "PIPEWIRE-LATENCY not measured: $binary does not capture from PipeWire here ($(printf '%s' "$probe" | grep -m1 '^\[err\]' || echo 'no format line'))"
  exit 0
fi

"$build/bench/bench_process" click-pipewire "$binary" "$runs"
