#!/usr/bin/env bash
# Builds the fuzz targets (clang, build-fuzz) and runs each for a long time, several at once on
# a machine with cores to spare, printing the executions in all and any crash. Figures on an
# issue come from here:
#   tools/fuzz-long.sh [-t seconds per target, default 1800] [-p at once] [target...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
parallel=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))
"$here/tools/fuzz-build.sh"
# fuzz-run.sh reads its options in order, so a -t or -p given here replaces these defaults.
exec "$here/tools/fuzz-run.sh" -t 1800 -p "$parallel" "$@"
