#!/usr/bin/env bash
# Test service: a TigerVNC server (Xtigervnc) listening on 127.0.0.1 only,
# with VNC password authentication, for the tests that start vncviewer.
# Its log shows each connection and whether it authenticated.
#
# Usage: scripts/services/vnc.sh start|stop|status
# `start` is idempotent; it writes build/test-env/vnc.env for the tests.
set -euo pipefail
. "$(dirname "$0")/wait.sh"

root_dir=$(cd "$(dirname "$0")/../.." && pwd)
state=${KESTRUNE_VNC_DIR:-${TMPDIR:-/tmp}/kestrune-vnc}
env_file=$root_dir/build/test-env/vnc.env
host=127.0.0.1

running_pid() {
  local pid
  [ -f "$state/vnc.pid" ] || return 1
  pid=$(cat "$state/vnc.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  grep -q Xtigervnc "/proc/$pid/cmdline" 2>/dev/null || return 1
  echo "$pid"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

write_env() {
  mkdir -p "$(dirname "$env_file")"
  (
    umask 077
    {
      printf 'KESTRUNE_VNC_TARGET=%q\n' "$host::$(cat "$state/port")"
      printf 'KESTRUNE_VNC_PASSWORD=%q\n' "$(cat "$state/password")"
      printf 'KESTRUNE_VNC_LOG=%q\n' "$state/vnc.log"
    } >"$env_file"
  )
}

start() {
  mkdir -p "$state"
  chmod 0700 "$state"
  if [ ! -s "$state/password" ]; then
    # VNC authentication uses the first 8 characters only.
    (umask 077; printf 'V%s' "$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 7)" >"$state/password")
  fi
  if ! running_pid >/dev/null; then
    (umask 077; vncpasswd -f <"$state/password" >"$state/passwd")
    free_port >"$state/port"
    rm -f "$state/display"
    setsid Xtigervnc -displayfd 3 -rfbport "$(cat "$state/port")" -interface "$host" -localhost \
      -SecurityTypes VncAuth -PasswordFile "$state/passwd" -geometry 800x600 -depth 24 -nolisten tcp \
      -desktop kestrune-test 3>"$state/display" </dev/null >"$state/vnc.log" 2>&1 &
    echo $! >"$state/vnc.pid"
    if ! wait_for 90 "$(cat "$state/vnc.pid")" grep -q 'Listening for VNC connections' "$state/vnc.log"; then
      echo "Xtigervnc did not start; log:" >&2
      cat "$state/vnc.log" >&2 || true
      exit 1
    fi
  fi
  write_env
  echo "vnc test service: $host::$(cat "$state/port")"
}

stop() {
  local pid
  if pid=$(running_pid); then
    kill "$pid"
    wait_for 10 "" process_gone "$pid" || true
  fi
  rm -f "$state/vnc.pid" "$state/display" "$env_file"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) if pid=$(running_pid); then echo "running (pid $pid, $host::$(cat "$state/port"))"; else echo "stopped"; exit 1; fi ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
