#!/usr/bin/env bash
# Runs bench_discovery in a private network namespace: loopback up, and
# 10.255.0.0/24 routed into loopback, where nothing answers and nothing
# leaves the machine. Needs root (or unprivileged user namespaces).
# Usage: bench/run_bench_discovery.sh [build dir=build/release] [concurrency]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
shift || true
exec unshare -n sh -c 'ip link set lo up && ip route add 10.255.0.0/24 dev lo && KESTRUNE_BENCH_NETNS=1 exec "$0" "$@"' \
  "$dir/bench/bench_discovery" "$@"
