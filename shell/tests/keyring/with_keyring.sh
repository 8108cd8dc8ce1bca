#!/usr/bin/env bash
# Runs a command beside a private, unlocked Secret Service: gnome-keyring on
# the session bus that dbus-run-session started, in a throw-away home (or,
# with KEYRING_KEEP_HOME=1, in the caller's own private HOME and XDG folders,
# which are kept).
#
#   dbus-run-session -- bash with_keyring.sh COMMAND [ARG...]
set -euo pipefail
home=""
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  if [ -n "$home" ]; then rm -rf "$home"; fi
}
trap cleanup EXIT
if [ -z "${KEYRING_KEEP_HOME:-}" ]; then
  home="$(mktemp -d)"
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
fi
mkdir -p "${XDG_DATA_HOME:-$HOME/.local/share}" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A new login keyring, created and unlocked with this password.
printf 'keyring-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
daemon=$!
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    break
  fi
  sleep 0.05
done
"$@"
