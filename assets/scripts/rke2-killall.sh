#!/bin/bash
# sablewirectl's own kill-all script for RKE2: stops the RKE2 services, kills the containers they left
# running and tidies the mounts, network interfaces and packet-filter rules of the cluster.
set -u

if [ "$(id -u)" -ne 0 ]; then
  echo "This script must be run as root." >&2
  exit 1
fi

for service in rke2-server rke2-agent; do
  if command -v systemctl >/dev/null 2>&1; then
    systemctl stop "$service" 2>/dev/null || true
  fi
done

# Every process below a container shim of RKE2's containerd, then the shims themselves.
descendants() {
  local pid child
  for pid in "$@"; do
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
      descendants "$child"
      echo "$child"
    done
  done
}
shims=$(ps -e -o pid= -o args= 2>/dev/null | awk '$0 ~ /rke2\/data\/[^\/]*\/bin\/containerd-shim/ { print $1 }')
if [ -n "$shims" ]; then
  kill -9 $(descendants $shims) $shims 2>/dev/null || true
fi

# Mounts whose path starts with the prefix, deepest first. A directory's prefix ends in "/", so that a
# neighbour such as /var/lib/rancher/rke2-other is left alone; /run/netns/cni- is a name prefix.
unmount_below() {
  local prefix=$1 m
  for m in $(awk -v p="$prefix" 'index($2, p) == 1 { print $2 }' /proc/self/mounts | sort -r); do
    umount "$m" 2>/dev/null && rm -rf --one-file-system "$m"
  done
}
# The kubelet's root directory, which holds the pods' volume mounts: the last root-dir entry of the
# kubelet-arg list in the configuration sablewirectl writes, else the kubelet's default.
kubelet_root() {
  local root
  root=$(awk '
    /^[^[:space:]#-]/ { inlist = ($0 ~ /^kubelet-arg:/); next }
    inlist && /^[[:space:]]*-[[:space:]]/ {
      v = $0
      sub(/^[[:space:]]*-[[:space:]]*/, "", v)
      sub(/[[:space:]]+$/, "", v)
      if (v ~ /^["\047].*["\047]$/) v = substr(v, 2, length(v) - 2)
      sub(/^-+/, "", v)
      if (index(v, "root-dir=") == 1) r = substr(v, 10)
    }
    END { print r }' /etc/rancher/rke2/config.yaml 2>/dev/null)
  case "$root" in
    /?*/*) ;;
    *) root=/var/lib/kubelet ;;
  esac
  echo "${root%/}"
}

unmount_below /run/k3s/
unmount_below /var/lib/rancher/rke2/
unmount_below /var/lib/kubelet/pods/
unmount_below /var/lib/kubelet/plugins/
kubelet=$(kubelet_root)
if [ "$kubelet" != /var/lib/kubelet ]; then
  unmount_below "$kubelet/pods/"
  unmount_below "$kubelet/plugins/"
fi
unmount_below /run/netns/cni-

# The network plug-ins' interfaces.
for link in $(ip -o link show 2>/dev/null | awk -F': ' '{ print $2 }' | cut -d@ -f1); do
  case "$link" in
    cni0 | flannel.1 | flannel-v6.1 | flannel-wg | flannel-wg-v6 | vxlan.calico | vxlan-v6.calico | tunl0 | cali*)
      ip link delete "$link" 2>/dev/null || true
      ;;
  esac
done
rm -rf /var/lib/cni/

# The cluster's and the plug-ins' packet-filter rules; everything else stays.
for save in iptables-save ip6tables-save; do
  restore=${save%-save}-restore
  if command -v "$save" >/dev/null 2>&1 && command -v "$restore" >/dev/null 2>&1; then
    "$save" | grep -v -E 'KUBE-|CNI-|cali-|cali:|flannel|FLANNEL' | "$restore" || true
  fi
done
exit 0
