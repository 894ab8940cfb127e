#!/usr/bin/env bash
# Test service: an Xvfb display for the tests that start real session
# clients (xterm, vncviewer, xfreerdp). The display number is picked by the
# server itself, so it never collides with another display on the machine.
#
# Usage: scripts/services/xvfb.sh start|stop|status
# `start` is idempotent; it writes build/test-env/xvfb.env for the tests.
set -euo pipefail
. "$(dirname "$0")/wait.sh"

root_dir=$(cd "$(dirname "$0")/../.." && pwd)
state=${KESTRUNE_XVFB_DIR:-${TMPDIR:-/tmp}/kestrune-xvfb}
env_file=$root_dir/build/test-env/xvfb.env

running_pid() {
  local pid
  [ -f "$state/xvfb.pid" ] || return 1
  pid=$(cat "$state/xvfb.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  grep -q Xvfb "/proc/$pid/cmdline" 2>/dev/null || return 1
  echo "$pid"
}

write_env() {
  mkdir -p "$(dirname "$env_file")"
  printf 'KESTRUNE_XVFB_DISPLAY=%q\n' ":$(cat "$state/display")" >"$env_file"
}

start() {
  mkdir -p "$state"
  if ! running_pid >/dev/null; then
    rm -f "$state/display"
    # -displayfd: the server writes its display number once it accepts clients.
    setsid Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp \
      3>"$state/display" </dev/null >"$state/xvfb.log" 2>&1 &
    echo $! >"$state/xvfb.pid"
    if ! wait_for 90 "$(cat "$state/xvfb.pid")" test -s "$state/display"; then
      echo "Xvfb did not start; log:" >&2
      cat "$state/xvfb.log" >&2 || true
      exit 1
    fi
    tr -d '\n' <"$state/display" >"$state/display.tmp" && mv "$state/display.tmp" "$state/display"
  fi
  write_env
  echo "xvfb test service: display :$(cat "$state/display")"
}

stop() {
  local pid
  if pid=$(running_pid); then
    kill "$pid"
    wait_for 10 "" process_gone "$pid" || true
  fi
  rm -f "$state/xvfb.pid" "$state/display" "$env_file"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) if pid=$(running_pid); then echo "running (pid $pid, display :$(cat "$state/display"))"; else echo "stopped"; exit 1; fi ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
