#!/usr/bin/env bash
# Start-up cost of an embedded payload: `sablewirectl version` from the default build (small
# development stand-ins) beside a build whose payload directory holds a 60 MB random `k3s`, in one
# hyperfine run, with both binaries' sizes. The payload sits in read-only data and is never read at
# start-up, so the two should take the same time.
#
#   bench/payload_startup_bench.sh [BUILD_DIR]     (default: ./build; the 60 MB build goes to BUILD_DIR-payload60)
#   RUNS=200 MB=60 bench/payload_startup_bench.sh
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
BIG=$BUILD-payload60
RUNS=${RUNS:-200}
MB=${MB:-60}
for t in hyperfine valgrind strip; do command -v $t >/dev/null || { echo "$t not found" >&2; exit 1; }; done
[ -x "$BUILD/sablewirectl" ] || { echo "missing $BUILD/sablewirectl: build it first" >&2; exit 1; }

PAYLOAD=$BIG/payload
mkdir -p "$PAYLOAD"
[ -f "$PAYLOAD/k3s" ] && [ "$(stat -c %s "$PAYLOAD/k3s")" -eq $((MB * 1024 * 1024)) ] ||
  head -c $((MB * 1024 * 1024)) /dev/urandom > "$PAYLOAD/k3s"
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
cmake -S "$ROOT" -B "$BIG" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DSW_PAYLOAD_DIR="$PAYLOAD" >/dev/null
ninja -C "$BIG" -j 2 sablewirectl >/dev/null

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
size() { strip -o "$TMP/stripped" "$1" && echo "$(stat -c %s "$1") bytes ($(stat -c %s "$TMP/stripped") stripped)"; }
echo "default build:   $(size "$BUILD/sablewirectl")"
echo "${MB} MB k3s build: $(size "$BIG/sablewirectl")"
# Cold pages would measure the disk, not the program: warm both first.
hyperfine -N --warmup 20 --runs "$RUNS" --export-json "$TMP/times.json" \
  -n default "$BUILD/sablewirectl version" \
  -n "k3s ${MB}MB" "$BIG/sablewirectl version"
python3 - "$TMP/times.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
(a, da), (b, db) = list(r.items())
print(f"medians: {a} {da*1000:.2f} ms, {b} {db*1000:.2f} ms, ratio {db/da:.3f}")
PY
# Wall time on a busy machine is noisy; instructions, resident memory and page faults are not.
for b in "$BUILD" "$BIG"; do
  ir=$(valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.out" "$b/sablewirectl" version 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p')
  mem=$(/usr/bin/time -f "max RSS %M kB, %R minor and %F major page faults" "$b/sablewirectl" version 2>&1 >/dev/null)
  echo "$(basename "$b"): $ir instructions, $mem"
done
