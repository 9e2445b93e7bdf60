#!/usr/bin/env bash
# Builds sablewirectl and runs its main job on a sandboxed demo host: private mount and PID namespaces
# with copy-on-write system trees, so nothing on this machine changes and the demo's servers end with it.
# Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "run the demo as root (sudo $0): it sandboxes the tool in a private mount namespace" >&2
  exit 1
fi
bash scripts/build.sh >/dev/null
work=$(mktemp -d /tmp/sablewire-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/stage" "$work/cwd"
# The checkout stays visible inside, read-only, under its own name.
src=$(realpath .)
# Its own network too: the stand-in cluster's containerd and API server listen on loopback ports.
SW_SANDBOX_NET=1 SW_SANDBOX_KEEP_RO=$src unshare --mount --propagation private --pid --fork --kill-child \
  --mount-proc --net -- \
  /bin/sh "$src/tests/e2e/harness/sandbox_run.sh" "$work" "$work/stage" "$work/cwd" -- \
  bash "$src/scripts/demo_steps.sh" "$src/build/sablewirectl" "$src"
