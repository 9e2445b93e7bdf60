#!/usr/bin/env bash
# Start-up of the K3s development stand-in: `systemctl restart k3s` through the stand-in systemctl,
# which returns when the server has announced READY=1 (containerd serving, images imported, API
# stand-in answering, kubeconfig written, node registered and Ready), beside the host's bare
# containerd started to its socket, in the same run; reports both medians and their ratio.
# Runs as root in throw-away mount, network and PID namespaces over empty tool paths.
#
#   bench/k3s_standin_startup.sh [BUILD_DIR]      (default: ./build; needs the sw_k3s_standin target)
#   RUNS=20 bench/k3s_standin_startup.sh
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
RUNS=${RUNS:-10}
STANDIN=$BUILD/assets/standin/k3s/k3s
[ -x "$STANDIN" ] || { echo "missing $STANDIN: build the sw_k3s_standin target first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine not found" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (namespaces, mounts)" >&2; exit 1; }

if [ "${SW_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --mount --net --pid --fork --mount-proc --propagation private -- \
    env SW_BENCH_INSIDE=1 RUNS="$RUNS" bash "$0" "$BUILD"
fi

ip link set lo up
for p in /etc/rancher /etc/systemd/system /var/lib/rancher /usr/local/bin /run/k3s /run/sw-standin; do
  mkdir -p "$p" && mount -t tmpfs sablewire-bench "$p"
done
TMP=$(mktemp -d -p /run/sw-standin)
cp "$STANDIN" /usr/local/bin/k3s
mkdir -p /etc/rancher/k3s && printf 'node-name: bench\n' >/etc/rancher/k3s/config.yaml
SYSTEMCTL=$ROOT/standin/host/bin/systemctl
export SW_STANDIN_LOG=$TMP/calls.log
# The first start makes the certificates; the measured ones reuse them, as a restarted K3s does.
"$SYSTEMCTL" restart k3s
"$SYSTEMCTL" stop k3s

cat >"$TMP/containerd.toml" <<EOF
version = 2
root = "$TMP/cd-root"
state = "$TMP/cd-state"
[grpc]
  address = "$TMP/cd.sock"
EOF

hyperfine --runs "$RUNS" --export-json "$TMP/result.json" \
  --prepare "$SYSTEMCTL stop k3s" -n "stand-in: systemctl restart k3s to READY" "$SYSTEMCTL restart k3s" \
  --prepare "rm -f $TMP/cd.sock" -n "containerd alone to its socket" \
  "sh -c 'containerd -c $TMP/containerd.toml >/dev/null 2>&1 & until [ -S $TMP/cd.sock ]; do sleep 0.005; done; kill \$!; wait'"
"$SYSTEMCTL" stop k3s

python3 - "$TMP/result.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["median"], r[1]["median"]
print(f"median stand-in {a:.3f} s, containerd alone {b:.3f} s, ratio {a / b:.1f}")
EOF
