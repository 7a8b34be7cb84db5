#!/usr/bin/env bash
# Installs the Debian 12 packages the agent and Wendloft Host need to build, run and be tested. Does nothing
# when they are all present already, so it is cheap to call before every build.
set -euo pipefail

packages=(
  g++ clang cmake ninja-build ccache pkg-config git ripgrep
  # Release builds link with lld, which places the code an idle agent runs together.
  lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libre2-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-websockets python3-cryptography
  iproute2 util-linux
  # Debian packages (tools/package-deb.sh): CPack finds library dependencies with
  # dpkg-shlibdeps and executables with file; its test checks the desktop file.
  dpkg-dev file desktop-file-utils
  # The bash language server reports what shellcheck finds.
  shellcheck
  # Wendloft Host: Qt 6 and QtKeychain; its tests talk to a real Secret Service (gnome-keyring
  # on a private D-Bus session, libsecret underneath QtKeychain) and run on the offscreen or
  # a virtual X display.
  qt6-base-dev qtkeychain-qt6-dev libsecret-1-0 libsecret-tools gnome-keyring dbus dbus-x11
  xvfb xauth
  # The QR code of the host window's screenshots is read back with zbarimg.
  zbar-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The end-to-end tests install the real Codex and language servers with npm (the bash server
# reports what shellcheck finds); any Node.js with npm will do.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
