#!/usr/bin/env bash
# Configures and builds the libFuzzer targets in build-fuzz (clang with ASan and UBSan; the
# agent's other programs and tests are left out of this build).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DWENDLOFT_FUZZ=ON -DWENDLOFT_BUILD_TESTS=OFF \
  -DWENDLOFT_BUILD_HOST=OFF >/dev/null
ninja -C "$here/build-fuzz" ${NINJA_JOBS:+-j "$NINJA_JOBS"} fuzz
