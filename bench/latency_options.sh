# The options both click-latency scripts take; sourced by them, sets `build`, `binary` and `runs`.
#   [--smoke] [--build-dir DIR] [--binary PATH]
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
