#!/usr/bin/env bash
# Builds the fuzz targets (clang, build-fuzz) and runs each for a long time, several at once on
# a machine with cores to spare, printing the executions in all and any crash. Figures on an
# issue come from here:   tools/fuzz-long.sh [-t seconds per target, default 1800] [-p at once]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=1800
parallel=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))
while getopts "t:p:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    p) parallel="$OPTARG" ;;
    *) echo "usage: $0 [-t seconds] [-p parallel]" >&2; exit 2 ;;
  esac
done
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
"$here/tools/fuzz-build.sh"
exec "$here/tools/fuzz-run.sh" -t "$seconds" -p "$parallel"
