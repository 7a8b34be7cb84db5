#!/usr/bin/env bash
# Draws the host window in each state with host_screenshots into a folder and reads every QR
# code back from the pictures with zbarimg: each must decode to exactly the setup link the
# window held. Usage: screenshot_qr_check.sh <host_screenshots> <output folder>.
# Run inside tools/with-test-keyring.sh (the driver refuses otherwise).
set -euo pipefail
driver="$1"
out="$2"
mkdir -p "$out"
"$driver" "$out"
checked=0
for link in "$out"/*.link; do
  [ -e "$link" ] || continue
  picture="${link%.link}.png"
  # --raw prints the decoded text alone; -q keeps zbarimg's summary out of it.
  decoded="$(zbarimg -q --raw "$picture" || true)"
  if [ "$decoded" != "$(cat "$link")" ]; then
    echo "QR code of $(basename "$picture") does not decode to its setup link" >&2
    echo "  decoded:  ${decoded:-<nothing>}" >&2
    exit 1
  fi
  checked=$((checked + 1))
done
if [ "$checked" -eq 0 ]; then
  echo "no picture with a setup link was made" >&2
  exit 1
fi
echo "QR codes read back from $checked pictures"
