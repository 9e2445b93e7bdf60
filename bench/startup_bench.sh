#!/usr/bin/env bash
# Start-up cost of the containerd client: `version` of the tool beside `version` of the same tool built
# with the client stubbed out (no gRPC), in one hyperfine run, plus the stripped sizes and the number
# of shared libraries each loads.
#
#   bench/startup_bench.sh [BUILD_DIR]      (default: ./build)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build}" && pwd)
RUNS=${RUNS:-500}
A=$BUILD/bench/sw_version_without_containerd
B=$BUILD/sablewirectl
for f in "$A" "$B"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
strip -o "$TMP/without" "$A"
strip -o "$TMP/tool" "$B"
echo "stripped size: without the client $(stat -c %s "$TMP/without") B, tool $(stat -c %s "$TMP/tool") B"
echo "shared libraries loaded: without the client $(ldd "$TMP/without" | wc -l), tool $(ldd "$TMP/tool" | wc -l)"
hyperfine -N --warmup 20 --runs "$RUNS" --export-json "$TMP/h.json" \
  -n "without the client" "$TMP/without version" -n tool "$TMP/tool version"
python3 - "$TMP/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
m = [x["median"] * 1000 for x in r]
print(f"median: without the client {m[0]:.2f} ms, tool {m[1]:.2f} ms, ratio {m[1] / m[0]:.2f}")
PY
