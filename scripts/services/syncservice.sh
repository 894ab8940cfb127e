#!/usr/bin/env bash
# Test service: the project's own kestrune-sync-service on 127.0.0.1 with a
# throwaway self-signed certificate and one token, for the sync client and
# sync dialog tests. Everything lives in $KESTRUNE_SYNCSERVICE_DIR.
#
# Usage: scripts/services/syncservice.sh start|stop|status
# `start` is idempotent (it builds the service if it is missing); it writes
# build/test-env/syncservice.env for the tests.
set -euo pipefail
. "$(dirname "$0")/wait.sh"

root_dir=$(cd "$(dirname "$0")/../.." && pwd)
state=${KESTRUNE_SYNCSERVICE_DIR:-${TMPDIR:-/tmp}/kestrune-syncservice}
env_file=$root_dir/build/test-env/syncservice.env
binary=${KESTRUNE_SYNCSERVICE_BIN:-$root_dir/build/release/kestrune-sync-service}
host=127.0.0.1

running_pid() {
  local pid
  [ -f "$state/service.pid" ] || return 1
  pid=$(cat "$state/service.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  grep -q kestrune-sync-service "/proc/$pid/cmdline" 2>/dev/null || return 1
  echo "$pid"
}

port_open() {
  python3 - "$host" "$1" <<'PY'
import socket, sys
s = socket.socket()
s.settimeout(0.5)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    sys.exit(0)
except OSError:
    sys.exit(1)
PY
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_cert() {
  # name: file stem; a second certificate lets tests see a changed one refused.
  local name=$1
  [ -f "$state/$name.pem" ] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=$host" -addext "subjectAltName=IP:$host,DNS:localhost" \
    -keyout "$state/$name.key" -out "$state/$name.pem" 2>/dev/null
  chmod 0600 "$state/$name.key"
}

write_env() {
  mkdir -p "$(dirname "$env_file")"
  (
    umask 077
    {
      printf 'KESTRUNE_SYNC_URL=%q\n' "https://$host:$(cat "$state/port")"
      printf 'KESTRUNE_SYNC_TOKEN=%q\n' "$(cat "$state/token")"
      printf 'KESTRUNE_SYNC_CERT=%q\n' "$state/service.pem"
      printf 'KESTRUNE_SYNC_KEY=%q\n' "$state/service.key"
      printf 'KESTRUNE_SYNC_OTHER_CERT=%q\n' "$state/other.pem"
      printf 'KESTRUNE_SYNC_OTHER_KEY=%q\n' "$state/other.key"
      printf 'KESTRUNE_SYNC_DATA=%q\n' "$state/data"
      printf 'KESTRUNE_SYNC_SERVICE_BIN=%q\n' "$binary"
    } >"$env_file"
  )
}

start() {
  mkdir -p "$state/data"
  chmod 0700 "$state"
  if [ ! -x "$binary" ]; then
    "$root_dir/scripts/build.sh" release kestrune-sync-service
  fi
  make_cert service
  make_cert other
  if [ ! -s "$state/token" ]; then
    (umask 077; "$binary" --data "$state/data" --add-token >"$state/token")
  fi
  if ! running_pid >/dev/null; then
    free_port >"$state/port"
    local port
    port=$(cat "$state/port")
    nohup "$binary" --listen "$host:$port" --data "$state/data" \
      --cert "$state/service.pem" --key "$state/service.key" >"$state/service.log" 2>&1 &
    echo $! >"$state/service.pid"
    if ! wait_for 60 "$(cat "$state/service.pid")" port_open "$port"; then
      echo "kestrune-sync-service did not start listening on $host:$port; log:" >&2
      cat "$state/service.log" >&2 || true
      exit 1
    fi
  fi
  write_env
  echo "sync test service: https://$host:$(cat "$state/port") (state $state)"
}

stop() {
  local pid
  if pid=$(running_pid); then
    kill "$pid"
    wait_for 10 "" process_gone "$pid" || true
  fi
  rm -f "$state/service.pid" "$env_file"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) if pid=$(running_pid); then echo "running (pid $pid)"; else echo "stopped"; exit 1; fi ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
