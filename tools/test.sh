#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every unit and end-to-end test and Wendloft Host's suites (each inside a private keyring, see
# tools/with-test-keyring.sh); the unit tests also run under ThreadSanitizer, a clang build
# checks the lock annotations, and the fuzz targets run briefly from their corpora.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/tools/install-deps.sh"
# Let ccache reuse objects built from another checkout of the same sources.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

# Every unit test under TSan: a race is found where it happens, not only in the tests written
# about threads.
tsan="$here/build-tsan"
cmake -S "$here" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWENDLOFT_SANITIZE=thread >/dev/null
ninja -C "$tsan" wendloft_unit_tests wendloft-agent
TSAN_OPTIONS="halt_on_error=1" "$tsan/tests/wendloft_unit_tests" --gtest_brief=1
# The one end-to-end test that takes every descriptor from the agent: the undefined-behaviour
# sanitizer of the main build cannot work without one, so it runs against this agent.
TSAN_OPTIONS="halt_on_error=1" WENDLOFT_AGENT="$tsan/agent/wendloft-agent" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$here/tests/e2e/test_websocket.py" -k descriptors

# Clang's thread-safety analysis checks every WL_GUARDED_BY and WL_REQUIRES at compile time;
# compiling is the test, so this build is not run.
checked="$here/build-clang"
cmake -S "$here" -B "$checked" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DWENDLOFT_THREAD_SAFETY=ON >/dev/null
ninja -C "$checked" wendloft-agent wendloft_unit_tests

# Every parser of outside input under libFuzzer (clang, ASan, UBSan) for a few seconds each from
# its seed corpus: a crash, leak or hang found on the way fails the test. tools/fuzz-long.sh runs
# them for long.
"$here/tools/fuzz-build.sh"
"$here/tools/fuzz-run.sh" -t 5

build="$here/build-ci"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DWENDLOFT_SANITIZE=address,undefined >/dev/null
ninja -C "$build"
# The real Codex, pinned, for the end-to-end tests that drive it (they skip when it is missing).
"$here/tests/e2e/peers/install.sh" || echo "pinned Codex not installed; its end-to-end tests will be skipped"
# The real language servers, pinned, likewise.
"$here/tests/e2e/peers/install-lsp.sh" ||
  echo "pinned language servers not installed; their end-to-end tests will be skipped"
cd "$build"
ctest --output-on-failure --timeout 1800
