#!/usr/bin/env bash
# Path containment under races, the long run: builds the unit tests as a release build and runs
# the race test for many rounds (another thread exchanging a workspace folder and an uploads
# thread folder with links to a folder outside, as fast as it can, while every file operation
# runs below them). Prints the rounds, the answers that showed anything of the outside folder,
# the rounds after which that folder had changed, and the same per operation.
#
# Usage: tools/containment-race.sh [rounds, default 400000] [child-process operations every N
# rounds, default 10]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-400000}"
spawnEvery="${2:-10}"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
build="$here/build-rel"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
nice ninja -C "$build" wendloft_unit_tests >&2
WENDLOFT_RACE_ROUNDS="$rounds" WENDLOFT_RACE_SPAWN_EVERY="$spawnEvery" \
  nice "$build/tests/wendloft_unit_tests" --gtest_brief=1 \
  --gtest_filter='ContainmentRace.NoOperationSeesOrChangesTheOutsideFolder'
