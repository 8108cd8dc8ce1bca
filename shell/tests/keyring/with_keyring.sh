#!/usr/bin/env bash
# Runs a command beside a private, unlocked Secret Service: gnome-keyring on
# the session bus that dbus-run-session started, in a throw-away home.
#
#   dbus-run-session -- bash with_keyring.sh COMMAND [ARG...]
set -euo pipefail
home="$(mktemp -d)"
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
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
