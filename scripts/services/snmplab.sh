#!/usr/bin/env bash
# Test service: a small network of SNMP agents in network namespaces. Five
# "devices", each a namespace with its own host name (a UTS namespace), an
# snmpd and an lldpd attached to it as an AgentX sub-agent (so the agent
# serves the LLDP-MIB), joined by veth pairs as cables:
#
#   lab-sw1 swp1 ==== swp1 lab-sw2      (two cables: a bundle)
#   lab-sw1 swp2 ==== swp2 lab-sw2
#   lab-sw1 swp3 ---- eth0 lab-srv1
#   lab-sw2 swp3 ---- eth0 lab-srv2
#   lab-hostile       (no cables: pass_persist answers that break the rules)
#
# Each device has one management veth from the root namespace
# (10.235.35.0/24, a /30 per device; nothing of it exists outside the lab).
# lab-sw1, lab-srv1, lab-srv2 and lab-hostile answer SNMPv2c, each with a
# community of its own (none is "public"); lab-sw2 answers SNMPv3 only, to the
# authPriv users kstlab (SHA, AES-128) and kstlab256 (SHA-256, AES-128).
# lldpd sends every second, so neighbours show within a few seconds.
#
# Usage: scripts/services/snmplab.sh start|stop|status
# `start` is idempotent and writes build/test-env/snmplab.env; `stop` removes
# every namespace, veth, process and file the lab made. Must run as root.
set -euo pipefail
. "$(dirname "$0")/wait.sh"

root_dir=$(cd "$(dirname "$0")/../.." && pwd)
state=${KESTRUNE_SNMPLAB_DIR:-${TMPDIR:-/tmp}/kestrune-snmplab}
env_file=$root_dir/build/test-env/snmplab.env
net=10.235.35
# The checks below ask numeric OIDs only: no MIB files to read.
export MIBS="" MIBDIRS=""
cable_net=10.235.36

# name  host-name    index kind    cable interfaces
devices=(
  "sw1 lab-sw1 0 switch swp*"
  "sw2 lab-sw2 1 switch swp*"
  "srv1 lab-srv1 2 server eth*"
  "srv2 lab-srv2 3 server eth*"
  "bad lab-hostile 4 server eth*"
)
# a-device a-port b-device b-port
cables=(
  "sw1 swp1 sw2 swp1"
  "sw1 swp2 sw2 swp2"
  "sw1 swp3 srv1 eth0"
  "sw2 swp3 srv2 eth0"
)

ns_of() { echo "kstlab-$1"; }
root_if_of() { echo "kstlab-$1"; }
mgmt_ip() { echo "$net.$((4 * $2 + 2))"; }
root_ip() { echo "$net.$((4 * $2 + 1))"; }

secret() {
  # One random secret per name, kept for the lab's life.
  local file=$state/secret-$1
  if [ ! -s "$file" ]; then
    (umask 077; printf 'kst-%s' "$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$file")
  fi
  cat "$file"
}

write_hostile_script() {
  cat >"$state/hostile.py" <<'EOF'
#!/usr/bin/env python3
# snmpd pass_persist answers that break the rules, under
# NET-SNMP-MIB::netSnmpPlaypen.9999:
#   .1  a walk that loops (GETNEXT goes back to where it started)
#   .2  counters that arrive as text
#   .3  100,000 rows
# and ifHCInOctets of every interface as text.
import sys

BASE = (1, 3, 6, 1, 4, 1, 8072, 9999, 9999)
HC_IN = (1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6)
ROWS = 100000


def parse(text):
    return tuple(int(x) for x in text.strip().strip(".").split(".") if x)


def show(oid):
    return "." + ".".join(str(x) for x in oid)


def answer(oid, kind, value):
    sys.stdout.write("%s\n%s\n%s\n" % (show(oid), kind, value))


def get(oid):
    if oid[: len(BASE)] == BASE:
        rest = oid[len(BASE):]
        if rest in ((1, 1), (1, 2)):
            return oid, "counter", "1"
        if len(rest) == 2 and rest[0] == 2 and 1 <= rest[1] <= 5:
            return oid, "string", "not a counter"
        if len(rest) == 2 and rest[0] == 3 and 1 <= rest[1] <= ROWS:
            return oid, "integer", str(rest[1])
    if oid[: len(HC_IN)] == HC_IN and len(oid) == len(HC_IN) + 1 and 1 <= oid[-1] <= 8:
        return oid, "string", "many"
    return None


def getnext(oid):
    if oid[: len(HC_IN)] == HC_IN or oid < HC_IN:
        index = oid[len(HC_IN)] if len(oid) > len(HC_IN) and oid[: len(HC_IN)] == HC_IN else 0
        if index < 8:
            return HC_IN + (index + 1,), "string", "many"
        return None
    if oid < BASE + (1, 1):
        return BASE + (1, 1), "counter", "1"
    if oid[: len(BASE) + 1] == BASE + (1,):
        # .1.1 -> .1.2 -> .1.1 -> ...
        return (BASE + (1, 2) if oid < BASE + (1, 2) else BASE + (1, 1)), "counter", "1"
    if oid < BASE + (2, 5):
        n = oid[len(BASE) + 1] if oid[: len(BASE) + 1] == BASE + (2,) and len(oid) > len(BASE) + 1 else 0
        return BASE + (2, n + 1), "string", "not a counter"
    if oid < BASE + (3, ROWS):
        n = oid[len(BASE) + 1] if oid[: len(BASE) + 1] == BASE + (3,) and len(oid) > len(BASE) + 1 else 0
        return BASE + (3, n + 1), "integer", str(n + 1)
    return None


def main():
    while True:
        line = sys.stdin.readline()
        if not line:
            return
        command = line.strip().lower()
        if command == "ping":
            sys.stdout.write("PONG\n")
        elif command in ("get", "getnext"):
            oid = parse(sys.stdin.readline())
            found = get(oid) if command == "get" else getnext(oid)
            if found:
                answer(*found)
            else:
                sys.stdout.write("NONE\n")
        elif command == "set":
            sys.stdin.readline()
            sys.stdin.readline()
            sys.stdout.write("not-writable\n")
        sys.stdout.flush()


main()
EOF
  chmod 0755 "$state/hostile.py"
}

write_snmpd_conf() {
  local name=$1 index=$2 dir=$state/$1
  {
    echo "agentAddress udp:$(mgmt_ip "$name" "$index"):161"
    echo "master agentx"
    echo "agentXSocket $dir/agentx.sock"
    echo "sysLocation Kestrune lab, rack $((index + 1))"
    echo "sysContact lab-admin@kestrune.invalid"
    echo "sysServices 78"
    echo "dontLogTCPWrappersConnects yes"
    case $name in
      sw2)
        echo "createUser kstlab SHA \"$(secret v3)\" AES \"$(secret v3)\""
        echo "createUser kstlab256 SHA-256 \"$(secret v3-256)\" AES \"$(secret v3-256)\""
        echo "rouser kstlab authpriv"
        echo "rouser kstlab256 authpriv"
        ;;
      *)
        echo "rocommunity $(secret "community-$name") default"
        ;;
    esac
    if [ "$name" = bad ]; then
      echo "pass_persist .1.3.6.1.4.1.8072.9999.9999 $state/hostile.py"
      echo "pass_persist .1.3.6.1.2.1.31.1.1.1.6 $state/hostile.py"
    fi
  } >"$dir/snmpd.conf"
  chmod 0600 "$dir/snmpd.conf"
}

write_lldpd_conf() {
  local name=$1 host=$2 index=$3 kind=$4 dir=$state/$1
  {
    echo "configure lldp tx-interval 1"
    echo "configure lldp tx-hold 3"
    echo "configure lldp portidsubtype ifname"
    echo "configure system hostname $host"
    echo "configure system ip management pattern $(mgmt_ip "$name" "$index")"
    if [ "$kind" = switch ]; then
      echo "configure system description \"Kestrune lab switch $host\""
      echo "configure system capabilities enabled bridge"
    else
      echo "configure system description \"Kestrune lab server $host\""
    fi
  } >"$dir/lldpd.conf"
}

pid_alive() {
  local file=$1 pid
  [ -f "$file" ] || return 1
  pid=$(cat "$file" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

device_running() {
  local name=$1 dir=$state/$1
  ip netns list 2>/dev/null | grep -qw "$(ns_of "$name")" &&
    pid_alive "$dir/snmpd.pid" && pid_alive "$dir/lldpd.pid"
}

all_running() {
  local d name
  for d in "${devices[@]}"; do
    read -r name _ <<<"$d"
    device_running "$name" || return 1
  done
}

make_network() {
  # Two rounds of `ip -batch` (one in the root namespace, one per device):
  # a separate `ip` per step costs seconds on a busy machine.
  local d name index ns c a ap b bp i
  {
    for d in "${devices[@]}"; do
      read -r name _ index _ <<<"$d"
      echo "netns add $(ns_of "$name")"
    done
    # Should a management cable go while a test still asks the lab, its
    # packets meet this route instead of leaving by the default one.
    echo "route replace unreachable $net.0/24 metric 1000"
    for d in "${devices[@]}"; do
      read -r name _ index _ <<<"$d"
      echo "link add $(root_if_of "$name") type veth peer name mgmt0 netns $(ns_of "$name")"
      echo "addr add $(root_ip "$name" "$index")/30 dev $(root_if_of "$name")"
      echo "link set $(root_if_of "$name") up"
    done
    for c in "${cables[@]}"; do
      read -r a ap b bp <<<"$c"
      echo "link add $ap netns $(ns_of "$a") type veth peer name $bp netns $(ns_of "$b")"
    done
  } | ip -batch -
  for d in "${devices[@]}"; do
    read -r name _ index _ <<<"$d"
    {
      echo "link set lo up"
      echo "addr add $(mgmt_ip "$name" "$index")/30 dev mgmt0"
      echo "link set mgmt0 up"
      i=0
      for c in "${cables[@]}"; do
        read -r a ap b bp <<<"$c"
        if [ "$a" = "$name" ]; then
          echo "link set $ap alias \"to lab-$b $bp\""
          echo "addr add $cable_net.$((4 * i + 1))/30 dev $ap"
          echo "link set $ap up"
        elif [ "$b" = "$name" ]; then
          echo "link set $bp alias \"to lab-$a $ap\""
          echo "addr add $cable_net.$((4 * i + 2))/30 dev $bp"
          echo "link set $bp up"
        fi
        i=$((i + 1))
      done
    } | ip -n "$(ns_of "$name")" -batch -
  done
}

start_device() {
  local name=$1 host=$2 index=$3 kind=$4 ifs=$5 dir=$state/$1
  mkdir -p "$dir/persist"
  # lldpd runs its start-up commands (lldpcli) as its own user: the
  # folder must let it reach the control socket. Files with secrets are 0600.
  chmod 0711 "$dir"
  chmod 0700 "$dir/persist"
  write_snmpd_conf "$name" "$index"
  write_lldpd_conf "$name" "$host" "$index" "$kind"
  # Both daemons share one UTS namespace, so both see the device's name.
  ip netns exec "$(ns_of "$name")" unshare --uts /bin/sh -c '
    hostname "$1"
    SNMP_PERSISTENT_DIR="$2/persist" MIBS="" MIBDIRS="" \
      snmpd -C -c "$2/snmpd.conf" -p "$2/snmpd.pid" -Lf "$2/snmpd.log" -r
    lldpd -u "$2/lldpd.ctl" -p "$2/lldpd.pid" -X "$2/agentx.sock" -I "$3" -O "$2/lldpd.conf"
  ' sh "$host" "$dir" "$ifs"
}

agent_answers() {
  local name=$1 index=$2 ip
  ip=$(mgmt_ip "$name" "$index")
  case $name in
    sw2) snmpget -On -r 0 -t 1 -v3 -l authPriv -u kstlab -a SHA -A "$(secret v3)" -x AES -X "$(secret v3)" \
           "$ip" .1.3.6.1.2.1.1.5.0 >/dev/null 2>&1 ;;
    *) snmpget -On -r 0 -t 1 -v2c -c "$(secret "community-$name")" "$ip" .1.3.6.1.2.1.1.5.0 >/dev/null 2>&1 ;;
  esac
}

# lldpd joined the agent: the LLDP-MIB's local chassis id answers.
lldp_served() {
  local name=$1 index=$2 ip out
  ip=$(mgmt_ip "$name" "$index")
  case $name in
    sw2) out=$(snmpget -On -r 0 -t 1 -v3 -l authPriv -u kstlab -a SHA -A "$(secret v3)" -x AES -X "$(secret v3)" \
                 "$ip" .1.0.8802.1.1.2.1.3.2.0 2>/dev/null) ;;
    *) out=$(snmpget -On -r 0 -t 1 -v2c -c "$(secret "community-$name")" "$ip" .1.0.8802.1.1.2.1.3.2.0 2>/dev/null) ;;
  esac
  [[ $out == *Hex-STRING* || $out == *STRING* ]]
}

write_env() {
  mkdir -p "$(dirname "$env_file")"
  (
    umask 077
    {
      local d name host index kind
      for d in "${devices[@]}"; do
        read -r name host index kind _ <<<"$d"
        local key=${name^^}
        printf 'KESTRUNE_LAB_%s_IP=%q\n' "$key" "$(mgmt_ip "$name" "$index")"
        printf 'KESTRUNE_LAB_%s_NAME=%q\n' "$key" "$host"
        printf 'KESTRUNE_LAB_%s_NS=%q\n' "$key" "$(ns_of "$name")"
        [ "$name" = sw2 ] || printf 'KESTRUNE_LAB_%s_COMMUNITY=%q\n' "$key" "$(secret "community-$name")"
      done
      printf 'KESTRUNE_LAB_SW2_USER=%q\n' kstlab
      printf 'KESTRUNE_LAB_SW2_PASSPHRASE=%q\n' "$(secret v3)"
      printf 'KESTRUNE_LAB_SW2_USER256=%q\n' kstlab256
      printf 'KESTRUNE_LAB_SW2_PASSPHRASE256=%q\n' "$(secret v3-256)"
      printf 'KESTRUNE_LAB_NET=%q\n' "$net.0/24"
      printf 'KESTRUNE_LAB_HOSTILE_OID=%q\n' .1.3.6.1.4.1.8072.9999.9999
    } >"$env_file"
  )
}

all_gone() {
  local pid
  for pid in "$@"; do
    kill -0 "$pid" 2>/dev/null && return 1
  done
  return 0
}

stop() {
  local d name f pids=()
  # Every daemon at once: each takes a second or two to say goodbye.
  for d in "${devices[@]}"; do
    read -r name _ <<<"$d"
    for f in lldpd snmpd; do
      if pid_alive "$state/$name/$f.pid"; then
        pids+=("$(cat "$state/$name/$f.pid")")
      fi
    done
  done
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    wait_for 5 "" all_gone "${pids[@]}" || kill -9 "${pids[@]}" 2>/dev/null || true
  fi
  for d in "${devices[@]}"; do
    read -r name _ <<<"$d"
    # pass_persist helpers end with their snmpd; anything still inside the
    # namespace goes with it.
    local ns left
    ns=$(ns_of "$name")
    if ip netns list 2>/dev/null | grep -qw "$ns"; then
      left=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$left" ] || kill -9 $left 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
    ip link del "$(root_if_of "$name")" 2>/dev/null || true
  done
  ip route del unreachable "$net.0/24" metric 1000 2>/dev/null || true
  if [ -f "$state/made-run-lldpd" ]; then
    rm -rf /run/lldpd
  fi
  rm -rf "$state"
  rm -f "$env_file"
}

start() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "snmplab: needs root (network namespaces)" >&2
    exit 1
  fi
  if all_running && [ -f "$state/ready" ]; then
    write_env
    echo "SNMP lab: already running ($net.0/24)"
    return 0
  fi
  # Whatever is left of an earlier lab goes first: a lab is made whole.
  local keep_secrets=""
  if [ -d "$state" ]; then
    keep_secrets=$(mktemp -d)
    cp -p "$state"/secret-* "$keep_secrets"/ 2>/dev/null || true
  fi
  stop
  mkdir -p "$state"
  chmod 0711 "$state"
  if [ -n "$keep_secrets" ]; then
    cp -p "$keep_secrets"/secret-* "$state"/ 2>/dev/null || true
    rm -rf "$keep_secrets"
  fi
  # lldpd's privilege separation chroots into /run/lldpd; made here (and
  # removed by `stop`) only when the machine's own lldpd has not made it.
  if [ ! -d /run/lldpd ]; then
    mkdir -p /run/lldpd
    touch "$state/made-run-lldpd"
  fi
  write_hostile_script
  make_network
  local d name host index kind ifs
  for d in "${devices[@]}"; do
    read -r name host index kind ifs <<<"$d"
    start_device "$name" "$host" "$index" "$kind" "$ifs" &
  done
  wait
  for d in "${devices[@]}"; do
    read -r name host index _ <<<"$d"
    if ! wait_for 30 "" agent_answers "$name" "$index"; then
      echo "snmplab: the agent of $host does not answer; its log:" >&2
      cat "$state/$name/snmpd.log" >&2 || true
      exit 1
    fi
    if ! wait_for 30 "" lldp_served "$name" "$index"; then
      echo "snmplab: lldpd did not join the agent of $host; its log:" >&2
      cat "$state/$name/snmpd.log" >&2 || true
      exit 1
    fi
  done
  touch "$state/ready"
  write_env
  echo "SNMP lab: 5 devices on $net.0/24 (state $state)"
}

status() {
  if all_running; then
    echo "running"
  else
    echo "stopped"
    return 1
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
