#!/usr/bin/env bash
# The deploy's manifest pipeline on the realistic bundle (shared/bench/gen_bundle.py): parse once, the
# edit passes, the apply body of every document. Checks both outputs with shared/bench/verify.py, then
# reports the whole-process median (hyperfine) and peak memory (/usr/bin/time) of each mode, beside the
# figures of the other stacks measured on the same bundle (shared/bench/README.md).
#
#   bench/manifest_pipeline_bench.sh [BUILD_DIR]   (default ./build; needs BUILD_DIR/bench/sw_manifest_pipeline_bench)
#   RUNS=20 PASSES=6 BENCH_DIR=/path/to/shared/bench bench/manifest_pipeline_bench.sh
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
RUNS=${RUNS:-10}
PASSES=${PASSES:-6}
BENCH_DIR=${BENCH_DIR:-$ROOT/../shared/bench}
DRIVER=$BUILD/bench/sw_manifest_pipeline_bench
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build the sw_manifest_pipeline_bench target first" >&2; exit 1; }
[ -f "$BENCH_DIR/gen_bundle.py" ] || { echo "no gen_bundle.py in $BENCH_DIR (set BENCH_DIR)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine not found" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
BUNDLE=$TMP/bundle-k3s.yaml
python3 "$BENCH_DIR/gen_bundle.py" -o "$BUNDLE" >/dev/null
echo "bundle: $(wc -c <"$BUNDLE") bytes, md5 $(md5sum "$BUNDLE" | cut -d' ' -f1)"

# verify.py needs Debian's python3-yaml, hence /usr/bin/python3.
"$DRIVER" pipeline "$BUNDLE" "$PASSES" "$TMP/out.jsonl"
/usr/bin/python3 "$BENCH_DIR/verify.py" "$BUNDLE" json "$TMP/out.jsonl" "$PASSES"
"$DRIVER" edit "$BUNDLE" "$PASSES" "$TMP/out.yaml"
/usr/bin/python3 "$BENCH_DIR/verify.py" "$BUNDLE" yaml "$TMP/out.yaml" "$PASSES"

for mode in pipeline edit; do
  hyperfine -N --warmup 2 --runs "$RUNS" --export-json "$TMP/$mode.json" \
    "$DRIVER $mode $BUNDLE $PASSES $TMP/$mode.out" >/dev/null
  median=$(python3 -c 'import json,sys; print("%.4f" % json.load(open(sys.argv[1]))["results"][0]["median"])' \
    "$TMP/$mode.json")
  peak=$(/usr/bin/time -f %M "$DRIVER" "$mode" "$BUNDLE" "$PASSES" "$TMP/$mode.out" 2>&1 >/dev/null | tail -1)
  ratio=$(python3 -c "print('%.3f' % ($median / 1.72))")
  echo "$mode: median ${median} s over $RUNS runs (${ratio}x the Go + yaml.v3 stack's 1.72 s), peak $((peak / 1024)) MiB (${peak} KiB)"
done
