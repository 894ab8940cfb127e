#!/usr/bin/env bash
# Runs bench_monitor's prober mode as an ordinary user (nobody, with no
# capabilities; fping, the reference, keeps the one its file grants) and the
# socket buffers such a user gets on a system with the default limits
# (212,992 bytes), in a private network namespace made here:
# loopback up, an empty veth pair for 10.77.0.0/16 where nothing answers, the
# datagram ICMP socket open to every group. Needs root to make the namespace.
# Usage: bench/run_bench_monitor_unprivileged.sh [build dir=build/release]
#        [seconds=60] [nodes=10000] [silent=1000]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
bench=$(realpath "$dir/bench/bench_monitor")
exec unshare -n sh -c '
  ip link set lo up && ip link add kbv0 type veth peer name kbv1 &&
  ip addr add 10.77.0.1/16 dev kbv0 && ip link set kbv0 up && ip link set kbv1 up &&
  echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range &&
  cd / && exec setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
    "$0" icmp "$1" "$2" "$3" datagram 212992' \
  "$bench" "${2:-60}" "${3:-10000}" "${4:-1000}"
