#!/usr/bin/env bash
# Start-up cost of the tool: `version` and `--help` beside /bin/true, and beside `version` of the same
# tool built with the containerd client stubbed out (no gRPC), in one hyperfine run; then each one's
# instruction count under callgrind (steady where wall time on a shared machine is not), the stripped
# sizes and the shared objects each loads.
#
#   bench/startup_bench.sh [BUILD_DIR]      (default: ./build)
#   RUNS=500 bench/startup_bench.sh build-release
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build}" && pwd)
RUNS=${RUNS:-500}
A=$BUILD/bench/sw_version_without_containerd
B=$BUILD/sablewirectl
TRUE=/bin/true
[ -x "$B" ] || { echo "missing $B" >&2; exit 1; }
for t in hyperfine valgrind strip; do command -v $t >/dev/null || { echo "$t not found" >&2; exit 1; }; done
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
strip -o "$TMP/tool" "$B"
echo "size: $(stat -c %s "$B") B, stripped $(stat -c %s "$TMP/tool") B"
echo "shared objects loaded (ldd, vdso and loader included): true $(ldd "$TRUE" | wc -l), tool $(ldd "$TMP/tool" | wc -l)"
ldd "$TMP/tool" | sed 's/ (0x[0-9a-f]*)$//; s/^/  /'
names=(-n true "$TRUE" -n version "$TMP/tool version" --command-name=--help "$TMP/tool --help")
if [ -x "$A" ]; then
  strip -o "$TMP/without" "$A"
  names+=(-n "version without the client" "$TMP/without version")
fi
hyperfine -N --warmup 20 --runs "$RUNS" --export-json "$TMP/h.json" "${names[@]}" >/dev/null
# Instructions, all of the process: the loader's relocations included.
count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }
{
  echo "true $(count "$TRUE")"
  echo "version $(count "$TMP/tool" version)"
  echo "--help $(count "$TMP/tool" --help)"
  [ -x "$A" ] && echo "version without the client $(count "$TMP/without" version)"
} > "$TMP/ir.txt"
python3 - "$TMP/h.json" "$TMP/ir.txt" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ir = {}
for line in open(sys.argv[2]):
    name, n = line.rstrip("\n").rsplit(" ", 1)
    ir[name] = int(n)
base = r[0]["median"]
print(f"{'command':28} {'median':>9} {'x true':>7} {'instructions':>13}")
for x in r:
    print(f"{x['command']:28} {x['median'] * 1000:7.2f}ms {x['median'] / base:7.2f} {ir.get(x['command'], 0):13,}")
PY
