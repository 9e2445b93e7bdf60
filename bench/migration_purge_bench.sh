#!/usr/bin/env bash
# The K3s-to-RKE2 migration and the purge, on a sandboxed host with the development stand-ins:
#  - the migration's wall time (`sensor bootstrap` with distro rke2 on a running K3s holding a few
#    objects) and the requests both API servers received meanwhile (their request logs; the stand-ins'
#    own node and manifest requests are among them);
#  - `sensor purge` of RKE2 with FILES small files (default 100000) under the Sensor's host-path volume,
#    beside `rm -rf` of an identical tree in the same run.
# Run as root; nothing outside the sandbox changes.
#
#   bench/migration_purge_bench.sh [BUILD_DIR]      (default: ./build)
#   FILES=20000 bench/migration_purge_bench.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
FILES=${FILES:-100000}
[ "$(id -u)" -eq 0 ] || { echo "run as root (namespaces, mounts)" >&2; exit 1; }
[ -x "$BUILD/sablewirectl" ] || { echo "missing $BUILD/sablewirectl: build first" >&2; exit 1; }

if [ "${SW_BENCH_INSIDE:-}" != 1 ]; then
  work=$(mktemp -d /tmp/sablewire-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/stage" "$work/cwd"
  SW_SANDBOX_NET=1 SW_SANDBOX_KEEP_RO="$ROOT
$BUILD" unshare --mount --propagation private --pid --fork --kill-child --mount-proc --net -- \
    /bin/sh "$ROOT/tests/e2e/harness/sandbox_run.sh" "$work" "$work/stage" "$work/cwd" -- \
    env SW_BENCH_INSIDE=1 FILES="$FILES" bash "$ROOT/bench/migration_purge_bench.sh" "$BUILD"
  exit $?
fi

tool=$BUILD/sablewirectl
kubectl=$BUILD/tools/kubernetes-client/usr/bin/kubectl
export PATH=/usr/local/bin:$ROOT/standin/host/bin:/usr/sbin:/usr/bin:/sbin:/bin
mkdir -p /opt/sablewire /etc/sablewire
for n in images k3s-airgap-images rke2-images-core rke2-images-canal; do
  cp "$BUILD/tests/images/$n.tar.zst" /opt/sablewire/
done
settings() {
  printf 'sensor:\n  api:\n    password: bench-pass\n  kubernetes:\n    distro: %s\n    install: true\n    node_name: bench\n' \
    "$1" >/etc/sablewire/sablewirectl.yaml
  chmod 600 /etc/sablewire/sablewirectl.yaml
}
now() { date +%s.%N; }
requests() { cat "$@" 2>/dev/null | grep -c '"[A-Z]* /' || true; }
k3slog=/var/lib/rancher/k3s/server/tls/kube_api_server.log
rke2log=/var/lib/rancher/rke2/server/tls/kube_api_server.log

settings k3s
"$tool" sensor bootstrap 2>/dev/null
cat > /tmp/objects.yaml <<YAML
apiVersion: v1
kind: Namespace
metadata: {name: sablewire-sensor}
---
apiVersion: v1
kind: Pod
metadata: {name: sensor-core-0, namespace: sablewire-sensor}
spec:
  containers: [{name: core, image: example.invalid/core:1}]
  volumes: [{name: pcap, hostPath: {path: /data/sensor/pcap}}]
---
apiVersion: v1
kind: ConfigMap
metadata: {name: sensor-settings, namespace: sablewire-sensor}
data: {mode: inline}
YAML
"$kubectl" --kubeconfig=/etc/rancher/k3s/k3s.yaml apply -f /tmp/objects.yaml >/dev/null
before=$(requests "$k3slog")
settings rke2
t0=$(now)
"$tool" sensor bootstrap 2>/tmp/migration.log || { tail -20 /tmp/migration.log; exit 1; }
t1=$(now)
k3s_requests=$(($(requests "$k3slog") - before))
rke2_requests=$(requests "$rke2log")
printf 'migration: %.1f s wall; API requests: %d to K3s, %d to RKE2 (all clients)\n' \
  "$(echo "$t1 - $t0" | bc)" "$k3s_requests" "$rke2_requests"

# FILES small files in 100 directories.
fill() {
  mkdir -p "$1"
  (cd "$1" && for d in $(seq 1 100); do
    mkdir "d$d" && (cd "d$d" && seq 1 $((FILES / 100)) | xargs touch)
  done)
}
fill /data/sensor/pcap
fill /data/copy
sync
t0=$(now)
"$tool" sensor purge 2>/tmp/purge.log || { tail -20 /tmp/purge.log; exit 1; }
t1=$(now)
rm_start=$(now)
rm -rf /data/copy
rm_end=$(now)
printf 'purge with %d files: %.2f s (whole purge: stop, removals, volumes); rm -rf of the same tree: %.2f s\n' \
  "$FILES" "$(echo "$t1 - $t0" | bc)" "$(echo "$rm_end - $rm_start" | bc)"
