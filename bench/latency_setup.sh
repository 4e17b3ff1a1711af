# What both click-latency scripts share; sourced by them. Reads their options
#   [--smoke] [--build-dir DIR] [--binary PATH]
# into `build`, `binary` and `runs`.
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build/host"
binary=""
runs=20
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) runs=2 ;;
    --build-dir) build="$2"; shift ;;
    --binary) binary="$2"; shift ;;
    *) echo "$(basename "$0"): unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
binary="${binary:-$build/harkwire}"

# Says the figure is not measured, and ends the script with status 0, when a tool is missing.
need_tools() {
  local figure="$1"
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$figure not measured: $tool is not installed"
      exit 0
    fi
  done
}

# A private runtime directory and home under a new `base`, so that the server and its clients
# touch nothing of the session's.
private_base() {
  base="$(mktemp -d "${TMPDIR:-/tmp}/harkwire-$1.XXXXXX")"
  mkdir -m 700 "$base/run" "$base/home"
  export XDG_RUNTIME_DIR="$base/run" HOME="$base/home" PULSE_RUNTIME_PATH="$base/run/pulse"
  unset PULSE_SERVER PULSE_SINK PULSE_SOURCE
}
