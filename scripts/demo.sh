#!/usr/bin/env bash
# Builds sablewirectl and runs its main job on a sandboxed demo host: a private mount namespace with
# copy-on-write system trees, so nothing on this machine changes. Run as root.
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
unshare --mount --propagation private -- /bin/sh tests/e2e/harness/sandbox_run.sh \
  "$work" "$work/stage" "$work/cwd" -- bash "$PWD/scripts/demo_steps.sh" "$PWD/build/sablewirectl" "$PWD"
