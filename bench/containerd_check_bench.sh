#!/usr/bin/env bash
# One image check of ours (a process that connects to containerd, lists the k8s.io images and looks up
# the 47 required references) beside one `ctr -n k8s.io images ls -q`, against the same real
# containerd holding those 47 images, in the same hyperfine run; then the same attempt repeated inside
# one process, which is what the installer's retry loop does. Needs root (containerd).
#
#   bench/containerd_check_bench.sh [BUILD_DIR]      (default: ./build; needs BUILD_DIR/bench/sw_containerd_check_bench)
#   RUNS=100 bench/containerd_check_bench.sh
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
RUNS=${RUNS:-200}
DRIVER=$BUILD/bench/sw_containerd_check_bench
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build the sw_containerd_check_bench target first" >&2; exit 1; }
for t in containerd ctr hyperfine python3; do
  command -v "$t" >/dev/null || { echo "$t not found (scripts/setup.sh installs it)" >&2; exit 1; }
done

TMP=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

SOCK=$TMP/containerd.sock
cat >"$TMP/config.toml" <<TOML
version = 2
root = "$TMP/root"
state = "$TMP/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$SOCK"
[ttrpc]
  address = "$SOCK.ttrpc"
[debug]
  address = ""
[metrics]
  address = ""
[plugins."io.containerd.internal.v1.opt"]
  path = "$TMP/opt"
TOML
containerd --config "$TMP/config.toml" >"$TMP/containerd.log" 2>&1 &
PID=$!
for _ in $(seq 600); do [ -S "$SOCK" ] && ctr -a "$SOCK" version >/dev/null 2>&1 && break; sleep 0.05; done
ctr -a "$SOCK" version >/dev/null || { cat "$TMP/containerd.log" >&2; exit 1; }

"$DRIVER" --print-required >"$TMP/required.txt"
python3 "$ROOT/tests/e2e/fixtures/containerd/make_image_archive.py" "$TMP/required.tar" --from "$TMP/required.txt"
ctr -a "$SOCK" -n k8s.io images import "$TMP/required.tar" >/dev/null
echo "images in k8s.io: $(ctr -a "$SOCK" -n k8s.io images ls -q | wc -l)"
"$DRIVER" "$SOCK" || { echo "the check does not find every required image" >&2; exit 1; }

hyperfine -N --warmup 10 --runs "$RUNS" --export-json "$TMP/h.json" \
  -n "ours: one attempt (process)" "$DRIVER $SOCK" \
  -n "ctr images ls -q" "ctr -a $SOCK -n k8s.io images ls -q"
python3 - "$TMP/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
m = [x["median"] * 1000 for x in r]
print(f"median: ours {m[0]:.2f} ms, ctr {m[1]:.2f} ms, ours/ctr = {m[0] / m[1]:.2f}")
PY
echo "in one process, as the retry loop runs it:"
"$DRIVER" "$SOCK" 500
