#!/usr/bin/env bash
# Side by side with the peers: shadowsocks-libev, trojan, stunnel and v2ray, then zelp-client through
# zelp-peer, all measured by the shared peer harness with the same sink, load tool and CPU pinning, in
# one run, ending in one table. Everything runs inside a private network namespace.
# Usage: bench/peers.sh [build-dir] [peer-name ...]   (RUNS=, BULK_BYTES=, IDLE_CONNS= pass through)
# Besides the harness's own "zelp" run (default settings), "zelp_zrtt0" runs the client with
# zero_rtt_max = 0: by default a proxied CONNECT waits up to 50 ms for the application's first bytes to
# carry them in the stream-open request, and clients that wait for the SOCKS5 reply first pay that wait.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
peers=${PEER_BENCH:-$root/../shared/peer-bench}
[[ -x "$peers/run_all.sh" ]] || { echo "peers.sh: no peer harness at $peers (set PEER_BENCH)" >&2; exit 2; }
names=("$@")
[[ ${#names[@]} -gt 0 ]] || names=(openssl_speed direct ss trojan stunnel v2ray zelp zelp_zrtt0)

# The peers come from Debian; none of their services is started.
missing=()
for p in shadowsocks-libev trojan stunnel4 iperf3 v2ray; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

"$root/scripts/build" default zelp-client zelp-peer
results="$build/peer-bench"
mkdir -p "$results"
rm -f "$results"/*.raw "$results"/*.summary
# A private copy of the harness, with the zero_rtt_max = 0 variant of the client's run beside the others.
harness="$build/peer-bench-harness"
mkdir -p "$harness"
cp -a "$peers"/. "$harness"/
sed -e 's/^pool_min_size = .*/&\nzero_rtt_max = 0/' -e 's/LABEL=${LABEL:-zelp}/LABEL=${LABEL:-zelp-zero-rtt-0}/' \
  "$harness/run_zelp.sh" >"$harness/run_zelp_zrtt0.sh"
chmod +x "$harness/run_zelp_zrtt0.sh"
grep -q '^zero_rtt_max = 0' "$harness/run_zelp_zrtt0.sh" || { echo "peers.sh: could not make the zero_rtt_max variant" >&2; exit 2; }
peers="$harness"
# A private namespace with only loopback: nothing measured here can reach another machine.
exec unshare -n bash -c '
  ip link set lo up
  RESULTS_DIR="$1" ZELP_BUILD="$2" "$3/run_all.sh" "${@:4}"
' peers "$results" "$build" "$peers" "${names[@]}"
