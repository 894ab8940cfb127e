#!/usr/bin/env bash
# Test service: an OpenSSH server on 127.0.0.2:22 for the mass-run tests and
# the SSH benchmarks (also on 127.0.22.1-4:22, standing for more hosts: a
# benchmark that opens hundreds of sessions at once spreads them over these,
# as they would be over many servers, instead of filling one listen queue),
# with a dedicated password account, sudo for it (password
# required) and stub `powershell`, `cmd.exe` and `python` programs first on
# its PATH. Two more password accounts show sudo that does not ask: one with a
# NOPASSWD sudo rule, and one with user id 0 (a root login; it shares root's
# id but not root's password). Everything but the accounts lives in
# $KESTRUNE_SSHD_DIR.
#
# Usage: scripts/services/sshd.sh start|stop|status
# `start` is idempotent; it writes build/test-env/sshd.env for the tests.
# Must run as root (or through sudo).
set -euo pipefail
. "$(dirname "$0")/wait.sh"

root_dir=$(cd "$(dirname "$0")/../.." && pwd)
state=${KESTRUNE_SSHD_DIR:-${TMPDIR:-/tmp}/kestrune-sshd}
env_file=$root_dir/build/test-env/sshd.env
host=127.0.0.2
bulk_hosts="127.0.22.1 127.0.22.2 127.0.22.3 127.0.22.4"
account=kestrune-ssh
home=/home/$account
stubs=$home/stubs
nopw_account=kestrune-nopw
root_account=kestrune-root

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

running_pid() {
  local pid
  [ -f "$state/sshd.pid" ] || return 1
  pid=$(cat "$state/sshd.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  grep -q sshd "/proc/$pid/cmdline" 2>/dev/null || return 1
  echo "$pid"
}

port_open() {
  python3 - "$host" <<'EOF'
import socket, sys
s = socket.socket()
s.settimeout(0.5)
try:
    s.connect((sys.argv[1], 22))
    sys.exit(0)
except OSError:
    sys.exit(1)
EOF
}

write_stub() {
  # Each stub prints and records its arguments and its whole standard input
  # (base64, so tests can compare bytes exactly), then exits 0.
  local name=$1
  $SUDO tee "$stubs/$name" >/dev/null <<EOF
#!/usr/bin/env python3
import base64, os, sys, time
data = sys.stdin.buffer.read()
args = sys.argv[1:]
print("STUB: $name")
print("ARGS: " + repr(args))
print("STDIN_B64: " + base64.b64encode(data).decode())
log = os.path.join(os.path.expanduser("~"), "stub-log")
os.makedirs(log, exist_ok=True)
stem = os.path.join(log, "%s-%d-%d" % ("$name", time.time_ns(), os.getpid()))
with open(stem + ".args", "w") as f:
    f.write("\n".join(args))
with open(stem + ".stdin", "wb") as f:
    f.write(data)
EOF
  $SUDO chmod 0755 "$stubs/$name"
}

setup_account() {
  if ! id "$account" >/dev/null 2>&1; then
    $SUDO useradd --create-home --home-dir "$home" --shell /bin/bash "$account"
  fi
  # SHA-512-crypt with 1000 rounds: the server's password check then costs
  # about what a key check costs, so benchmarks measure the clients.
  printf '%s:%s\n' "$account" "$password" | $SUDO chpasswd -c SHA512 -s 1000
  $SUDO mkdir -p "$stubs" "$home/.ssh"
  write_stub powershell
  write_stub cmd.exe
  write_stub python
  $SUDO cp "$state/client_ed25519.pub" "$home/.ssh/authorized_keys"
  $SUDO chown -R "$account:$account" "$home/.ssh"
  $SUDO chmod 0700 "$home/.ssh"
  $SUDO chmod 0600 "$home/.ssh/authorized_keys"
  # Password always asked: no lecture on stderr, no cached sudo ticket.
  printf '%s\n' \
    "Defaults:$account lecture=never, timestamp_timeout=0" \
    "$account ALL=(ALL:ALL) ALL" | $SUDO tee /etc/sudoers.d/kestrune-ssh-test >/dev/null
  $SUDO chmod 0440 /etc/sudoers.d/kestrune-ssh-test

  if ! id "$nopw_account" >/dev/null 2>&1; then
    $SUDO useradd --create-home --home-dir "/home/$nopw_account" --shell /bin/bash "$nopw_account"
  fi
  printf '%s:%s\n' "$nopw_account" "$nopw_password" | $SUDO chpasswd -c SHA512 -s 1000
  printf '%s\n' \
    "Defaults:$nopw_account lecture=never" \
    "$nopw_account ALL=(ALL:ALL) NOPASSWD: ALL" | $SUDO tee /etc/sudoers.d/kestrune-ssh-nopw >/dev/null
  $SUDO chmod 0440 /etc/sudoers.d/kestrune-ssh-nopw

  if ! id "$root_account" >/dev/null 2>&1; then
    $SUDO useradd --non-unique --uid 0 --gid 0 --create-home --home-dir "/home/$root_account" \
      --shell /bin/bash "$root_account"
  fi
  printf '%s:%s\n' "$root_account" "$root_password" | $SUDO chpasswd -c SHA512 -s 1000
}

write_config() {
  cat >"$state/sshd_config" <<EOF
ListenAddress $host:22
$(for h in $bulk_hosts; do echo "ListenAddress $h:22"; done)
HostKey $state/ssh_host_ed25519_key
PidFile $state/sshd.pid
AllowUsers $account $nopw_account $root_account
PermitRootLogin yes
PasswordAuthentication yes
PubkeyAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
MaxStartups 2000
MaxSessions 1000
MaxAuthTries 6
LoginGraceTime 600
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
PrintLastLog no
LogLevel ERROR
SetEnv PATH=$stubs:/usr/local/bin:/usr/bin:/bin
EOF
}

write_env() {
  mkdir -p "$(dirname "$env_file")"
  (
    umask 077
    {
      printf 'KESTRUNE_SSH_HOST=%q\n' "$host"
      printf 'KESTRUNE_SSH_BULK_HOSTS=%s\n' "${bulk_hosts// /,}"
      printf 'KESTRUNE_SSH_USER=%q\n' "$account"
      printf 'KESTRUNE_SSH_PASSWORD=%q\n' "$password"
      printf 'KESTRUNE_SSH_HOST_KEY_PUB=%q\n' "$state/ssh_host_ed25519_key.pub"
      printf 'KESTRUNE_SSH_OTHER_HOST_KEY_PUB=%q\n' "$state/other_host_ed25519_key.pub"
      printf 'KESTRUNE_SSH_CLIENT_KEY=%q\n' "$state/client_ed25519"
      printf 'KESTRUNE_SSH_STUB_LOG=%q\n' "$home/stub-log"
      printf 'KESTRUNE_SSH_NOPW_USER=%q\n' "$nopw_account"
      printf 'KESTRUNE_SSH_NOPW_PASSWORD=%q\n' "$nopw_password"
      printf 'KESTRUNE_SSH_ROOT_USER=%q\n' "$root_account"
      printf 'KESTRUNE_SSH_ROOT_PASSWORD=%q\n' "$root_password"
    } >"$env_file"
  )
}

start() {
  mkdir -p "$state"
  chmod 0700 "$state"
  for key in ssh_host_ed25519_key other_host_ed25519_key client_ed25519; do
    [ -f "$state/$key" ] || ssh-keygen -q -t ed25519 -N '' -C "kestrune-test" -f "$state/$key"
  done
  for file in password password-nopw password-root; do
    if [ ! -s "$state/$file" ]; then
      (umask 077; printf 'Kt-%s' "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$state/$file")
    fi
  done
  password=$(cat "$state/password")
  nopw_password=$(cat "$state/password-nopw")
  root_password=$(cat "$state/password-root")
  setup_account
  local old_config="" pid
  [ -f "$state/sshd_config" ] && old_config=$(cat "$state/sshd_config")
  write_config

  if pid=$(running_pid) && [ "$old_config" != "$(cat "$state/sshd_config")" ]; then
    # A running server takes a changed configuration on SIGHUP (it re-executes
    # itself); connections already open are not touched.
    $SUDO /usr/sbin/sshd -t -f "$state/sshd_config"
    $SUDO kill -HUP "$pid"
    sleep 0.5
    wait_for 60 "" port_open || true
  fi
  if ! running_pid >/dev/null; then
    $SUDO mkdir -p -m 0755 /run/sshd
    $SUDO /usr/sbin/sshd -t -f "$state/sshd_config"
    # -r: no re-exec of sshd per connection. With it, the listener falls
    # behind 200 simultaneous logins in this sandbox, its fixed listen queue
    # (128) overflows and connections are reset.
    $SUDO /usr/sbin/sshd -r -f "$state/sshd_config" -E "$state/sshd.log"
    if ! wait_for 60 "" port_open; then
      echo "sshd did not start listening on $host:22; log:" >&2
      cat "$state/sshd.log" >&2 || true
      exit 1
    fi
  fi
  write_env
  echo "sshd test service: $host:22 (account $account, state $state)"
}

stop() {
  local pid
  if pid=$(running_pid); then
    $SUDO kill "$pid"
    wait_for 10 "" process_gone "$pid" || true
  fi
  rm -f "$state/sshd.pid" "$env_file"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) if pid=$(running_pid); then echo "running (pid $pid)"; else echo "stopped"; exit 1; fi ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
