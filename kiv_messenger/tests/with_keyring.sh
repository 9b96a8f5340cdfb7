#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked Secret Service.
# Usage: dbus-run-session -- sh with_keyring.sh COMMAND...
set -eu
HOME=$(mktemp -d)
XDG_RUNTIME_DIR="$HOME/run"
export HOME XDG_RUNTIME_DIR
mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/keyrings"
chmod 700 "$XDG_RUNTIME_DIR"
# The login keyring is created and unlocked with a throwaway password read from stdin.
eval "$(printf 'throwaway' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null | grep -q org.freedesktop.secrets; do
  i=$((i + 1))
  if [ "$i" -gt 50 ]; then
    echo "Secret Service did not start" >&2
    exit 1
  fi
  sleep 0.1
done
status=0
"$@" || status=$?
# Never `kill 0`: that would signal our whole process group.
if [ -n "${GNOME_KEYRING_PID:-}" ]; then kill "$GNOME_KEYRING_PID" 2>/dev/null || true; fi
rm -rf "$HOME"
exit $status
