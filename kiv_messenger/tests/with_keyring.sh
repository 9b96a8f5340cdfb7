#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked Secret Service.
# Usage: dbus-run-session -- sh with_keyring.sh [--locked|--hung|--absent|--unowned] COMMAND...
#   --locked  the daemon runs without an unlocked keyring (nobody answers its prompts)
#   --hung    the daemon is stopped once it owns its name: calls are never answered
#   --absent  no Secret Service at all (not even a session bus to start one on)
#   --unowned a bus on which nobody owns the Secret Service's name and nothing can start it
#             (run it under dbus-run-session --config-file=bare_session_bus.conf)
# The mode reaches the command as QV_KEYRING_MODE.
set -eu
QV_KEYRING_MODE=unlocked
case "${1:-}" in
  --locked|--hung|--absent|--unowned) QV_KEYRING_MODE=${1#--}; shift ;;
esac
export QV_KEYRING_MODE
HOME=$(mktemp -d)
XDG_RUNTIME_DIR="$HOME/run"
export HOME XDG_RUNTIME_DIR
mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.local/share/keyrings"
chmod 700 "$XDG_RUNTIME_DIR"
if [ "$QV_KEYRING_MODE" = absent ] || [ "$QV_KEYRING_MODE" = unowned ]; then
  status=0
  if [ "$QV_KEYRING_MODE" = absent ]; then
    # No bus to reach, so nothing can be started on demand either.
    DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME/no-bus" "$@" || status=$?
  else
    "$@" || status=$?
  fi
  rm -rf "$HOME"
  exit $status
fi
if [ "$QV_KEYRING_MODE" = locked ]; then
  eval "$(gnome-keyring-daemon --components=secrets --daemonize </dev/null)"
else
  # The login keyring is created and unlocked with a throwaway password read from stdin.
  eval "$(printf 'throwaway' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
fi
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
# The daemon prints no pid: ask the bus who owns the Secret Service's name.
GNOME_KEYRING_PID=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ { print $2 }')
if [ "$QV_KEYRING_MODE" = hung ] && [ -n "${GNOME_KEYRING_PID:-}" ]; then
  kill -STOP "$GNOME_KEYRING_PID"
fi
status=0
"$@" || status=$?
# Never `kill 0`: that would signal our whole process group.
if [ -n "${GNOME_KEYRING_PID:-}" ]; then
  kill -CONT "$GNOME_KEYRING_PID" 2>/dev/null || true
  kill "$GNOME_KEYRING_PID" 2>/dev/null || true
fi
rm -rf "$HOME"
exit $status
