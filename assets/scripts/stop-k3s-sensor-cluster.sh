#!/bin/bash
# sablewirectl's own appliance stop script: run by runit's finish script after K3s has exited.
# It kills the containers' shims with everything below them, unmounts what the cluster left mounted
# and clears the Kubernetes containers and images of a docker daemon when one answers.

if [ "$(id -u)" -ne 0 ]; then
    echo "This command must be run as root." >&2
    exit 1
fi

# The process ids below the given ones, depth first, followed by the given ones.
pstree() {
    local pid child
    for pid in "$@"; do
        for child in $(ps -e -o pid= -o ppid= | awk -v p="$pid" '$2 == p { print $1 }'); do
            pstree "$child"
        done
        echo "$pid"
    done
}

killtree() {
    local pids
    pids=$(pstree "$@")
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
}

shims=$(ps -e -o pid= -o args= | sed -e 's/^ *//; s/\s\s*/\t/;' | grep -Ew 'k3s/data/[^/]+/bin/containerd-shim' | cut -f1)
if [ -n "$shims" ]; then
    killtree $shims
fi

for prefix in /run/k3s /run/netns/cni-; do
    awk -v prefix="$prefix" 'index($2, prefix) == 1 { print $2 }' /proc/self/mounts | sort -r |
        while read -r mountpoint; do
            umount "$mountpoint" && rm -rf "$mountpoint"
        done
done

if docker info >/dev/null 2>&1; then
    containers=$(docker ps -q --filter name=k8s_)
    [ -n "$containers" ] && docker stop $containers
    docker container prune -f
    docker image prune -af
fi
exit 0
