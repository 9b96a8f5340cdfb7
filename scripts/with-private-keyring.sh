#!/bin/sh
# Runs a command with an unlocked, throwaway Secret Service on the current session bus: the
# keyring lives in a private folder under a random password and both go when the command ends.
# Meant for a bus of its own:
#   dbus-run-session -- sh scripts/with-private-keyring.sh COMMAND...
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvale-keyring.XXXXXX")
chmod 700 "$dir"
mkdir -p "$dir/data" "$dir/run"
chmod 700 "$dir/run"
keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The login keyring is created and unlocked with a password nobody keeps; its files and control
# socket stay inside the private folder.
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s' "$password" | XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" \
  gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
password=""
owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ { print $2 }'
}
i=0
until keyring_pid=$(owner) && [ -n "$keyring_pid" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "private keyring: the Secret Service did not appear on the bus within 10 s" >&2
    exit 1
  fi
  sleep 0.1
done
status=0
"$@" || status=$?
exit $status
