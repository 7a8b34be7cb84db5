#!/usr/bin/env bash
# Builds the agent (release) and runs it serving the folder this command is started from, on
# 127.0.0.1:8765, with its setup link and QR code. Extra arguments go to the agent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folder="$PWD"
"$here/tools/install-deps.sh"
cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DWENDLOFT_BUILD_TESTS=OFF >/dev/null
ninja -C "$here/build-release" wendloft-agent >&2
exec "$here/build-release/agent/wendloft-agent" --workspace "$folder" --print-qr "$@"
