#!/usr/bin/env bash
# Builds the Debian packages wendloft-agent and wendloft-host (release, stripped, library
# dependencies found by dpkg-shlibdeps) into build-deb/packages/ and prints their paths.
#   tools/package-deb.sh                         # both packages
#   WENDLOFT_BUILD_HOST=OFF tools/package-deb.sh # the agent alone, without Qt
# Install one with: sudo apt install ./build-deb/packages/wendloft-agent_*.deb
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${WENDLOFT_DEB_BUILD:-$here/build-deb}"
"$here/tools/install-deps.sh"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDLOFT_BUILD_TESTS=OFF \
  -DWENDLOFT_BUILD_HOST="${WENDLOFT_BUILD_HOST:-ON}" >/dev/null
ninja -C "$build" ${WENDLOFT_NINJA_JOBS:+-j"$WENDLOFT_NINJA_JOBS"} >&2
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >&2)
rm -rf "$build/packages/_CPack_Packages"
ls "$build"/packages/*.deb
