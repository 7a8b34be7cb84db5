#!/usr/bin/env bash
# Path containment under races, the long run: builds the unit tests as a release build and runs
# the race test for many rounds (another thread exchanging a workspace folder and an uploads
# thread folder with links to a folder outside, as fast as it can, while every file operation
# runs below them). Prints the rounds, the answers that showed anything of the outside folder,
# the rounds after which that folder had changed, and the same per operation.
#
# Usage: tools/containment-race.sh [rounds, default 400000] [child-process operations (rg, git)
# every N rounds, default 100]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-400000}"
spawnEvery="${2:-100}"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
build="$here/build-rel"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
nice ninja -C "$build" containment_race >&2
# The folders live in memory where the system offers it: the saves and uploads flush to disk,
# and on a disk the flushes, not the lookups, would set the pace.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
WENDLOFT_RACE_ROUNDS="$rounds" WENDLOFT_RACE_SPAWN_EVERY="$spawnEvery" \
  nice "$build/tests/containment_race" --gtest_brief=1
