#!/usr/bin/env bash
# The split-DNS server's fake answers beside dnsmasq answering the same 10,000 names from its own local
# records, in one run, in a private network namespace: each server pinned to CPU 0, the load generator
# (bench/dns_load) to CPU 1. Prints answers per second and latency percentiles, the median of three runs
# each. Usage: bench/split_dns_vs_dnsmasq.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
if [[ -z "${ZELP_IN_PRIVATE_NETNS:-}" ]]; then
  exec unshare -n env ZELP_IN_PRIVATE_NETNS=1 "$0" "$build" "$seconds"
fi
ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

for i in $(seq 0 9999); do
  echo "host$i.bench.test" >>"$work/names"
  echo "198.51.$((i / 250)).$((i % 250 + 1)) host$i.bench.test" >>"$work/hosts"
done

taskset -c 0 dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$work/hosts" \
  --listen-address=127.0.0.1 --bind-interfaces --port=5400 --local=/test/ --user=root --group=root \
  --pid-file= 2>"$work/dnsmasq.log" &
pids+=($!)
taskset -c 0 "$build/bench/split_dns_serve" --listen 127.0.0.1:5300 --threads 1 2>"$work/ours.log" &
pids+=($!)
sleep 1

run() {  # name port -> "qps p50 p99" of the median run by qps
  for r in 1 2 3; do
    taskset -c 1 "$build/bench/dns_load" --server "127.0.0.1:$2" --names "$work/names" --seconds "$seconds" --window 64
  done | sed -E 's/.*qps=([0-9.]+) p50_us=([0-9.]+) p99_us=([0-9.]+) lost=([0-9]+)/\1 \2 \3 \4/' | sort -n | sed -n 2p
}
read -r ours_qps ours_p50 ours_p99 ours_lost < <(run ours 5300)
read -r dm_qps dm_p50 dm_p99 dm_lost < <(run dnsmasq 5400)
printf '%-28s %12s %10s %10s %6s\n' server answers/s p50_us p99_us lost
printf '%-28s %12s %10s %10s %6s\n' "split DNS (fake answers)" "$ours_qps" "$ours_p50" "$ours_p99" "$ours_lost"
printf '%-28s %12s %10s %10s %6s\n' "dnsmasq (local records)" "$dm_qps" "$dm_p50" "$dm_p99" "$dm_lost"
awk -v a="$ours_qps" -v b="$dm_qps" 'BEGIN { printf "ratio (answers/s, ours / dnsmasq): %.2f\n", a / b }'
