#!/usr/bin/env bash
# Runs a command against a throw-away Secret Service: a private D-Bus session bus with its own
# gnome-keyring-daemon, unlocked with a test password, keeping its keyring under a temporary
# home. The user's own bus and keyring are never reached.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/wendloft-keyring.XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT
  mkdir -m 700 "$scratch/run"
  # Nothing of the caller's session may leak in: the private bus replaces it.
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
    HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
    XDG_RUNTIME_DIR="$scratch/run" WENDLOFT_TEST_KEYRING_HOME="$scratch/home" \
    dbus-run-session -- "$0" --inside "$@"
  exit $?
fi
shift
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
# --unlock reads the password on standard input and creates the login keyring with it, which
# becomes the default collection.
printf 'wendloft-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >/dev/null 2>&1 &
daemon_pid=$!
ready=""
for _ in $(seq 300); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; then
    ready=1
    break
  fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "with-test-keyring: gnome-keyring-daemon did not offer the Secret Service" >&2
  kill "$daemon_pid" 2>/dev/null || true
  exit 1
fi
export WENDLOFT_TEST_KEYRING=1
status=0
"$@" || status=$?
# The daemon outlives the bus otherwise; end exactly the one started above.
kill "$daemon_pid" 2>/dev/null || true
wait "$daemon_pid" 2>/dev/null || true
exit $status
