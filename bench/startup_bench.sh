#!/usr/bin/env bash
# Start-up cost of the containerd client: `version` of the tool beside `version` of the same tool built
# with the client (and gRPC) pulled in, in one hyperfine run, plus the stripped sizes. Once a command of
# the tool calls the client both are the same program and the ratio is 1.
#
#   bench/startup_bench.sh [BUILD_DIR]      (default: ./build)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build}" && pwd)
RUNS=${RUNS:-500}
A=$BUILD/sablewirectl
B=$BUILD/bench/sw_version_with_containerd
for f in "$A" "$B"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
strip -o "$TMP/tool" "$A"
strip -o "$TMP/tool-with-containerd" "$B"
echo "stripped size: tool $(stat -c %s "$TMP/tool") B, with containerd client $(stat -c %s "$TMP/tool-with-containerd") B"
echo "shared libraries loaded: tool $(ldd "$TMP/tool" | wc -l), with containerd client $(ldd "$TMP/tool-with-containerd" | wc -l)"
hyperfine -N --warmup 20 --runs "$RUNS" --export-json "$TMP/h.json" \
  -n tool "$TMP/tool version" -n "tool with containerd client" "$TMP/tool-with-containerd version"
python3 - "$TMP/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
m = [x["median"] * 1000 for x in r]
print(f"median: tool {m[0]:.2f} ms, with containerd client {m[1]:.2f} ms, ratio {m[1] / m[0]:.2f}")
PY
