#!/usr/bin/env bash
# Builds Wendloft Host and the agent (release) and runs the host app. It keeps its settings in
# ~/.config/Wendloft/Wendloft Host.conf and its secrets in the desktop's Secret Service.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/tools/install-deps.sh"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DWENDLOFT_BUILD_TESTS=OFF >/dev/null
ninja -C "$here/build-release" wendloft-host wendloft-agent >&2
exec "$here/build-release/host-app/wendloft-host" "$@"
