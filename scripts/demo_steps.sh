#!/usr/bin/env bash
# The demo's steps, run inside the sandbox by scripts/demo.sh. The Sensor's HTTP API and the cluster's
# API server are the stand-ins from standin/, started here on loopback.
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
export PATH=$src/standin/host/bin:$PATH   # systemctl and sv stand-ins that run the service
# The cluster stand-in runs the Sensor API stand-in here once the deployed sensor-api is ready, and
# establishes custom resource definitions at once.
export SW_KUBE_API_SENSOR_API=https://127.0.0.1:18443 SW_KUBE_API_ESTABLISH_DELAY=0
mkdir -p /opt/sablewire /etc/sablewire
cp "$src/build/tests/images/images.tar.zst" /opt/sablewire/images.tar.zst
cp "$src/build/tests/images/k3s-airgap-images.tar.zst" /opt/sablewire/k3s-airgap-images.tar.zst
cat > /etc/sablewire/sablewirectl.yaml <<YAML
sensor:
  api:
    password: demo-password
    endpoint: https://127.0.0.1:18443
  monitoring_interface:
    name: lo
  management_interface:
    name: lo
  kubernetes:
    distro: k3s
    install: true
    node_name: demo-sensor
YAML
chmod 600 /etc/sablewire/sablewirectl.yaml
step "$tool" preflight   # what the bootstrap checks first; a warning (a module the sandbox lacks) does not stop it
# An archive is checked before it is linked: one that disagrees with the checksum file beside it is
# refused before the host changes.
printf '%064d  images.tar.zst\n' 0 >/opt/sablewire/images.tar.zst.sha256
step "$tool" sensor bootstrap   # refused: the archive does not match its checksum file
(cd /opt/sablewire && sha256sum images.tar.zst >images.tar.zst.sha256)
step "$tool" sensor bootstrap
step cat /etc/rancher/k3s/config.yaml
step cat /etc/rancher/k3s/registries.yaml
step ls -l /var/lib/rancher/k3s/agent/images
step /usr/local/bin/k3s kubectl get nodes
echo '$ k3s ctr images ls -q | grep -v sha256 | head -5'
/usr/local/bin/k3s ctr images ls -q | grep -v '^sha256' | head -5
echo "... $(/usr/local/bin/k3s ctr images ls -q | grep -vc '^sha256') images in containerd's k8s.io namespace"
step "$tool" sensor bootstrap 2>&1 | tail -3   # again on the installed host: rewrites, restarts, finds the images

# Act 2: the Sensor deployed on that cluster from the tool's manifest bundle, then configured through its
# API and deployed again: the upgrade carries the running configuration into the manifests.
kubectl() { /usr/local/bin/k3s kubectl "$@"; }
step "$tool" sensor deploy
step kubectl -n sablewire-sensor get deployments
step "$tool" sensor status
step "$tool" sensor support-bundle -o support.tar.gz
echo '$ tar tzf support.tar.gz | head -8'
tar tzf support.tar.gz | head -8
echo '{"Site::log_level": "debug", "bro.log.retention.days": "30"}' > site.json
step "$tool" sensor configuration put -f site.json
step "$tool" sensor cfg get -o yaml
step "$tool" sensor deploy --plan   # what the next deploy would change, asked of the cluster; nothing changes
step "$tool" sensor deploy
echo '$ kubectl -n sablewire-sensor get configmaps -o yaml | grep -m1 bro.log.retention.days'
kubectl -n sablewire-sensor get configmaps -o yaml | grep -m1 'bro.log.retention.days'
step "$tool" sensor logs sensor-api
step "$tool" -v sensor deploy --dry-run   # refused: --dry-run needs -s

# Act 3: the K3s deploy migrated to RKE2 (this build's RKE2 executable is the same development stand-in
# answering as RKE2): K3s's etcd snapshot restored into RKE2 with K3s's tokens, so the Sensor's objects
# survive. Then the Sensor is stopped and purged.
cp "$src/build/tests/images/rke2-images-core.tar.zst" "$src/build/tests/images/rke2-images-canal.tar.zst" /opt/sablewire/
sed -i 's/distro: k3s/distro: rke2/' /etc/sablewire/sablewirectl.yaml
# Cut short as a power cut would (SIGKILL) once K3s is retired and the restore of its snapshot begins:
# the marker records how far it got, and the next run finishes the migration from there.
"$tool" -v sensor bootstrap 2>"$PWD/migration.log" &
pid=$!
until grep -q 'loading snapshot into rke2' "$PWD/migration.log"; do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
echo '$ (the migration was killed as its restore began; the marker says how far it got) cat /opt/sablewire/etcd-snapshots/migration-in-progress'
sed 's/^image .*/image .../' /opt/sablewire/etcd-snapshots/migration-in-progress | uniq
step "$tool" sensor bootstrap   # K3s no longer runs: finishes the interrupted migration from its marker
step /usr/local/bin/kubectl get nodes   # RKE2's kubectl, through the wrapper script
step /usr/local/bin/kubectl -n sablewire-sensor get deployments
step /usr/local/bin/kubectl -n kube-system get daemonsets,services
step cat /etc/rancher/rke2/config.yaml | sed 's/token: .*/token: (hidden)/'
step "$tool" sensor stop
step "$tool" sensor purge       # refused: only a running cluster can say which directories are the Sensor's
step "$tool" sensor bootstrap   # RKE2 up again on its restored datastore
step "$tool" sensor purge
echo '$ what the purge leaves on purpose: K3s'"'"'s files, the snapshot, the kill-all and wrapper scripts'
ls -d /var/lib/rancher/k3s /usr/local/bin/k3s* /opt/sablewire/etcd-snapshots/rke-migration-* \
  /usr/local/bin/rke2-killall.sh /usr/local/bin/kubectl /usr/local/bin/ctr /usr/local/bin/crictl
echo '$ and what it removed'
for p in /etc/rancher /var/lib/rancher/rke2 /usr/local/bin/rke2; do [ -e "$p" ] && echo "still there: $p" || echo "gone: $p"; done
