#!/usr/bin/env bash
# Pictures of Wendloft Host's window in each state (stopped, hosting on the LAN with its QR
# code, relay mode, the ngrok tunnel on, a failed agent, pinned folders with every preflight
# status) into docs/screenshots/, at the normal size and at 1.5x scaling (<state>@1.5x.png),
# drawn on a virtual X display with a throw-away keyring. The QR code of every picture is read
# back with zbarimg and must be the setup link. BUILD names the build tree (build-ci by default,
# configured as tools/test.sh does when missing).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/tools/install-deps.sh"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
build="${BUILD:-$here/build-ci}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DWENDLOFT_SANITIZE=address,undefined >/dev/null
fi
ninja -C "$build" host_screenshots wendloft-agent >&2
scratch="$(mktemp -d "${TMPDIR:-/tmp}/wendloft-screens.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
shots="$here/docs/screenshots"
mkdir -p "$shots"
for scale in 1 1.5; do
  out="$scratch/$scale"
  QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" \
    xvfb-run -a -s "-screen 0 2000x1400x24" \
    "$here/tools/with-test-keyring.sh" "$here/tests/host/screenshot_qr_check.sh" \
    "$build/tests/host/host_screenshots" "$out"
  suffix=""
  [ "$scale" = 1 ] || suffix="@${scale}x"
  for picture in "$out"/*.png; do
    name="$(basename "$picture" .png)"
    cp "$picture" "$shots/$name$suffix.png"
  done
done
ls "$shots"
