#!/usr/bin/env bash
# The demo's steps, run inside the sandbox by scripts/demo.sh. The Sensor's HTTP API and the cluster's
# API server are the test stand-ins from tests/e2e/fixtures, started here on loopback.
set -uo pipefail
tool=$1; src=$2
fixtures=$src/tests/e2e/fixtures
step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@"; echo "(exit status $?)"; }
wait_for() { for _ in $(seq 1 600); do [ -s "$1" ] && return 0; sleep 0.1; done; echo "stand-in did not start: $1" >&2; exit 1; }

step "$tool" version -s
step "$tool" init
step cat sablewirectl.yaml
step "$tool" sensor status   # no settings on this fresh host yet: refused with status 1

# Act 1: K3s brought up from the tool's own payloads (this build carries the development stand-in for
# the K3s executable, which runs Debian's real containerd), the images loaded from offline archives.
export PATH=$src/tests/e2e/standin/bin:$PATH   # systemctl and sv stand-ins that run the service
mkdir -p /opt/sablewire /etc/sablewire
cp "$src/build/tests/images/images.tar.zst" /opt/sablewire/images.tar.zst
cp "$src/build/tests/images/k3s-airgap-images.tar.zst" /opt/sablewire/k3s-airgap-images.tar.zst
cat > /etc/sablewire/sablewirectl.yaml <<YAML
sensor:
  api:
    password: demo-password
  kubernetes:
    distro: k3s
    install: true
    node_name: demo-sensor
YAML
chmod 600 /etc/sablewire/sablewirectl.yaml
step "$tool" sensor bootstrap
step cat /etc/rancher/k3s/config.yaml
step cat /etc/rancher/k3s/registries.yaml
step ls -l /var/lib/rancher/k3s/agent/images
step /usr/local/bin/k3s kubectl get nodes
echo '$ k3s ctr images ls -q | grep -v sha256 | head -5'
/usr/local/bin/k3s ctr images ls -q | grep -v '^sha256' | head -5
echo "... $(/usr/local/bin/k3s ctr images ls -q | grep -vc '^sha256') images in containerd's k8s.io namespace"
step "$tool" sensor bootstrap 2>&1 | tail -3   # again on the installed host: rewrites, restarts, finds the images

# Act 2: status, configuration and logs against the Sensor API and cluster stand-ins.

run=$(mktemp -d /run/sablewire-demo-XXXXXX)
mkdir -p "$run/sapi" "$run/kube"
python3 "$fixtures/sensor_api/sensor_api_server.py" --work-dir "$run/sapi" --ready-file "$run/sapi.ready" \
  --password demo-password >/dev/null 2>&1 &
python3 "$fixtures/kube_api/kube_api_server.py" --workdir "$run/kube" --ready-file "$run/kube.ready" >/dev/null 2>&1 &
trap 'kill $(jobs -p) 2>/dev/null' EXIT
wait_for "$run/sapi.ready"; wait_for "$run/kube.ready"
sapi_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$run/sapi.ready")
kube_port=$(head -1 "$run/kube.ready")

mkdir -p /etc/sablewire
cat > /etc/sablewire/sablewirectl.yaml <<YAML
sensor:
  api:
    password: demo-password
    endpoint: https://127.0.0.1:$sapi_port
  kubernetes:
    distro: k3s
  management_interface:
    name: lo
YAML
chmod 600 /etc/sablewire/sablewirectl.yaml

step "$tool" sensor status
step "$tool" sensor status -o yaml
echo '{"Site::log_level": "info"}' > site.json
step "$tool" sensor configuration put -f site.json
step "$tool" sensor cfg get -o yaml

# A Sensor pod with a log in the stand-in cluster, then its log through the tool.
kcurl() { curl -sk --cert "$run/kube/client.crt" --key "$run/kube/client.key" -H 'Content-Type: application/json' \
  "https://127.0.0.1:$kube_port$1" -d "$2" >/dev/null; }
kcurl /_fixture/objects '{"apiVersion":"v1","kind":"Namespace","metadata":{"name":"sablewire-sensor"}}'
kcurl /_fixture/objects '{"apiVersion":"v1","kind":"Pod","metadata":{"name":"sensor-api-0","namespace":"sablewire-sensor","labels":{"sablewire/app":"sensor-api"}},"spec":{"containers":[{"name":"api","image":"x"}]},"status":{"phase":"Running"}}'
kcurl /_fixture/logs '{"namespace":"sablewire-sensor","pod":"sensor-api-0","container":"api","text":"listening on :8443\nready\n"}'
export KUBECONFIG=$run/kube/kubeconfig.yaml
step "$tool" sensor logs sensor-api
echo
step "$tool" -v sensor deploy --dry-run   # refused: --dry-run needs -s
