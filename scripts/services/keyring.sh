#!/usr/bin/env bash
# Test service: a Secret Service (gnome-keyring, secrets component only) on a
# private D-Bus session bus, with an unlocked default keyring, for the tests
# of the remembered sync token. Nothing touches the user's own session bus or
# keyrings: the bus, the keyring files and the daemons live in
# $KESTRUNE_KEYRING_DIR.
#
# Usage: scripts/services/keyring.sh start|stop|status
# `start` is idempotent; it writes build/test-env/keyring.env
# (DBUS_SESSION_BUS_ADDRESS) for the tests.
set -euo pipefail
. "$(dirname "$0")/wait.sh"

root_dir=$(cd "$(dirname "$0")/../.." && pwd)
state=${KESTRUNE_KEYRING_DIR:-${TMPDIR:-/tmp}/kestrune-keyring}
env_file=$root_dir/build/test-env/keyring.env

pid_alive() {
  local file=$1 name=$2 pid
  [ -f "$file" ] || return 1
  pid=$(cat "$file" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  grep -q "$name" "/proc/$pid/cmdline" 2>/dev/null || return 1
  echo "$pid"
}

secret_service_answers() {
  DBUS_SESSION_BUS_ADDRESS=$(cat "$state/bus.address") \
    dbus-send --session --print-reply --dest=org.freedesktop.secrets \
      /org/freedesktop/secrets org.freedesktop.DBus.Properties.Get \
      string:org.freedesktop.Secret.Service string:Collections >/dev/null 2>&1
}

write_env() {
  mkdir -p "$(dirname "$env_file")"
  printf 'DBUS_SESSION_BUS_ADDRESS=%q\n' "$(cat "$state/bus.address")" >"$env_file"
}

start() {
  mkdir -p "$state/home/.local/share/keyrings"
  chmod 0700 "$state"
  if ! pid_alive "$state/bus.pid" dbus-daemon >/dev/null; then
    rm -f "$state/bus.address" "$state/keyring.pid"
    dbus-daemon --session --fork --nosyslog --print-address=3 --print-pid=4 \
      3>"$state/bus.address" 4>"$state/bus.pid"
    sed -i '/^$/d' "$state/bus.address"
  fi
  if ! pid_alive "$state/keyring.pid" gnome-keyring >/dev/null; then
    # A fresh, empty keyring unlocked with a throwaway password: the first
    # item written creates the default "login" collection without a prompt.
    rm -rf "$state/home/.local/share/keyrings"/*
    (
      export DBUS_SESSION_BUS_ADDRESS
      DBUS_SESSION_BUS_ADDRESS=$(cat "$state/bus.address")
      export HOME=$state/home XDG_DATA_HOME=$state/home/.local/share
      unset XDG_RUNTIME_DIR
      head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' |
        gnome-keyring-daemon --daemonize --unlock --components=secrets >"$state/keyring.out"
    )
    # The daemon prints GNOME_KEYRING_CONTROL=...; find its pid on the bus.
    wait_for 60 "" secret_service_answers || { echo "gnome-keyring did not answer on the test bus" >&2; exit 1; }
    DBUS_SESSION_BUS_ADDRESS=$(cat "$state/bus.address") dbus-send --session --print-reply \
      --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetConnectionUnixProcessID \
      string:org.freedesktop.secrets | awk '/uint32/ {print $2}' >"$state/keyring.pid"
  fi
  write_env
  echo "keyring test service: Secret Service on $(cat "$state/bus.address")"
}

stop() {
  local pid
  for name in keyring:gnome-keyring bus:dbus-daemon; do
    if pid=$(pid_alive "$state/${name%%:*}.pid" "${name#*:}"); then
      kill "$pid" 2>/dev/null || true
    fi
    rm -f "$state/${name%%:*}.pid"
  done
  rm -f "$state/bus.address" "$env_file"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) if pid_alive "$state/keyring.pid" gnome-keyring >/dev/null && secret_service_answers; then
            echo "running"; else echo "stopped"; exit 1; fi ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
