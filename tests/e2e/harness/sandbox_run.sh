#!/bin/sh
# Runs one command on a throw-away copy of this host: called inside a private mount namespace
# (unshare --mount), it puts copy-on-write layers over the system trees and empty file systems over
# the paths the tool manages, so the command sees a fresh host and the real one stays untouched.
#   sandbox_run.sh WORK STAGE CWD -- command args...
# Exit status 125 with a "sandbox:" message means the sandbox itself could not be made.
set -u
work=$1; stage=$2; cwd=$3; shift 4

die() { echo "sandbox: $*" >&2; exit 125; }

mount --make-rprivate / 2>/dev/null || die "cannot make mounts private"
mkdir -p "$work/layers" || die "cannot create $work/layers"
mount -t tmpfs -o mode=0700 sablewire-sandbox "$work/layers" || die "cannot mount tmpfs on $work/layers"
for tree in /etc /var /opt /run /usr; do
  name=$(echo "$tree" | tr / _)
  mkdir -p "$work/layers/$name.up" "$work/layers/$name.work"
  mount -t overlay overlay -o "lowerdir=$tree,upperdir=$work/layers/$name.up,workdir=$work/layers/$name.work" "$tree" \
    || die "cannot put a copy-on-write layer over $tree"
done
for p in /etc/rancher /etc/sablewire /etc/systemd/system /etc/runit /var/lib/rancher /var/lib/kubelet \
         /var/oskava /usr/local/bin /opt/sablewire /opt/oskava /run/k3s /run/cloud-init; do
  mkdir -p "$p" && mount -t tmpfs -o mode=0755 sablewire-fresh "$p" || die "cannot mount an empty file system on $p"
done
# Files the test placed on the host; the harness only stages paths under the layered trees.
if [ -d "$stage" ] && [ -n "$(ls -A "$stage" 2>/dev/null)" ]; then
  cp -a "$stage/." / || die "cannot place the staged files"
fi
if [ -n "${SW_SANDBOX_REMOVE:-}" ]; then
  for p in $SW_SANDBOX_REMOVE; do rm -rf "$p"; done
fi
cd "$cwd" || die "cannot enter $cwd"
if [ -d "$work/out" ]; then
  "$@" <"$work/out/stdin" >"$work/out/stdout" 2>"$work/out/stderr"
  status=$?
else
  # No capture directory: an interactive run (the demo) that shows its output as it goes.
  "$@"
  status=$?
fi
if [ -n "${SW_SANDBOX_AFTER:-}" ]; then
  sh -c "$SW_SANDBOX_AFTER" >"$work/out/after" 2>&1
fi
exit $status
