#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every unit and end-to-end test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/tools/install-deps.sh"
build="$here/build-ci"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DWENDLOFT_SANITIZE=address,undefined >/dev/null
ninja -C "$build"
cd "$build"
ctest --output-on-failure --timeout 1200
