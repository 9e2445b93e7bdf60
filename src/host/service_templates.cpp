// The service definitions written to the host: the rke2-server systemd unit and the runit scripts.
#include "host/runit_service.h"
#include "host/systemd_service.h"

namespace sw {

// A '-' after '=' lets a missing environment file or a failing command pass. The first
// ExecStartPre has none, so the unit refuses to start while nm-cloud-setup.service is enabled.
// Type=notify makes systemd wait until the server reports itself ready, and TimeoutStartSec=0 sets
// no limit on that wait. KillMode=process ends only the main process, so ExecStopPost looks for
// containerd and kubelet left in the unit's control group and kills them.
const char* const kRKE2UnitTemplate = R"unit([Unit]
Description=Rancher Kubernetes Engine v2 (server)
Documentation=https://docs.rke2.io
Wants=network-online.target
After=network-online.target
Conflicts=rke2-agent.service

[Install]
WantedBy=multi-user.target

[Service]
Type=notify
EnvironmentFile=-/etc/default/%N
EnvironmentFile=-/etc/sysconfig/%N
EnvironmentFile=-/usr/local/lib/systemd/system/%N.env
KillMode=process
Delegate=yes
LimitNOFILE=1048576
LimitNPROC=infinity
LimitCORE=infinity
TasksMax=infinity
TimeoutStartSec=0
Restart=always
RestartSec=5s
ExecStartPre=/bin/sh -xc '! /usr/bin/systemctl is-enabled --quiet nm-cloud-setup.service'
ExecStartPre=-/sbin/modprobe br_netfilter
ExecStartPre=-/sbin/modprobe overlay
ExecStartPre=-/bin/rm -f {{.DataDir}}/server/cred/passwd
ExecStart={{.Command}} server
ExecStopPost=-/bin/sh -c "systemd-cgls /system.slice/%n | grep -Eo '[0-9]+ (containerd|kubelet)' | awk '{print $1}' | xargs -r kill"

)unit";

// The service itself: prepares the capture card, the monitoring link and the kubelet root directory
// from the appliance's settings, then becomes the distribution's server.
const char* const kRunitRunTemplate = R"run(#!/bin/sh
set -eux
exec 2>&1

runit-service-start

K3S_ENABLE="$(cat /var/oskava/config/k3s/enable)"
SENSOR_ENABLE="$(cat /var/oskava/config/k3s/sensor/enable)"
MONITOR_IFACE="$(cat /var/oskava/config/bro/run/iface)"

NAPATECH_LOAD=/opt/napatech3/bin/ntload.sh
if [ "${MONITOR_IFACE}" = "napatech" ] && [ "${K3S_ENABLE}" = "1" ] && [ "${SENSOR_ENABLE}" = "1" ]; then
  if [ ! -x "${NAPATECH_LOAD}" ]; then
    echo "Error, Napatech load commnd ${NAPATECH_LOAD} is not available." >&2
    exit 1
  fi
  if [ "$(lsmod | grep -c nt3gd)" -lt 2 ]; then
    "${NAPATECH_LOAD}" >&2
    if [ "$(lsmod | grep -c nt3gd)" -lt 2 ]; then
      echo "Error, unable to load Napatech kernel modules." >&2
      exit 1
    fi
  fi
fi

if [ "${K3S_ENABLE}" = "1" ] && [ "${SENSOR_ENABLE}" = "1" ] && [ "${MONITOR_IFACE}" != "napatech" ]; then
  case "${MONITOR_IFACE}" in
    anic::*) ;;
    *)
      echo "Setting link promisc on up on ${MONITOR_IFACE}"
      ip link set "${MONITOR_IFACE}" promisc on up
      ;;
  esac
fi

KUBELET_ROOT_DIR=/data/kubelet
if [ ! -e "${KUBELET_ROOT_DIR}" ]; then
  mkdir -p "${KUBELET_ROOT_DIR}"
  chown root:root "${KUBELET_ROOT_DIR}"
  chmod 0750 "${KUBELET_ROOT_DIR}"
fi
if [ -n "$(ls -A /var/lib/kubelet 2>/dev/null)" ]; then
  echo "Default kubelet root directory contents detected."
  echo "Migrating data from /var/lib/kubelet to ${KUBELET_ROOT_DIR}."
  for m in $(awk '$2 ~ "^/var/lib/kubelet/pods/" { print $2 }' /proc/self/mounts | sort -r); do
    umount "$m"
  done
  find /var/lib/kubelet -mindepth 1 -maxdepth 1 -exec mv -t "${KUBELET_ROOT_DIR}" {} +
fi

export SSL_CERT_FILE=/etc/ssl-default-bundle/ca-bundle.crt

# Left over from an earlier installation it no longer matches, and regenerated on every start.
rm -f "{{.DataDir}}/server/cred/passwd"

exec "{{.Command}}" server
)run";

// Readiness for the supervisor: every node Ready, polled once a second for at most 3 minutes.
const char* const kRunitCheckScript = R"check(#!/bin/sh
set -e
timeout --preserve-status 3m bash -c 'until kubectl wait --for=condition=Ready nodes --all --timeout=1s; do sleep 1; done'
)check";

// runit runs a finish script each time the run script exits. There is no `set -e` here, so
// runit-service-finish is called even when stopping the cluster fails, and its exit code becomes
// the script's.
const char* const kRunitFinishScript = R"finish(#!/bin/sh
# @@NOTSTANDARD@@
/opt/oskava/bin/stop-k3s-sensor-cluster.sh
runit-service-finish
)finish";

// Reads the service's output on standard input and sends it to the system log under the tag k3s.
// The run script's `exec 2>&1` is what brings error output here as well. With exec, logger takes
// the shell's place, so the supervisor watches and signals logger directly.
const char* const kRunitLogScript = R"log(#!/bin/sh
exec logger -t k3s
)log";

}  // namespace sw
