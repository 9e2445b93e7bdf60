#!/usr/bin/env bash
# The deploy's manifest pipeline on the realistic bundle (shared/bench/gen_bundle.py): parse once, the
# edit passes, the apply body of every document. Checks both outputs with shared/bench/verify.py, then
# reports the whole-process median (hyperfine) and peak memory (/usr/bin/time) of each mode beside the
# PyYAML peer (bench/manifest_pipeline_peer.py) timed in the same run, and the Go + yaml.v3 figure of
# shared/bench/README.md carried over through the peer.
#
#   bench/manifest_pipeline_bench.sh [BUILD_DIR]   (default ./build; needs BUILD_DIR/bench/sw_manifest_pipeline_bench)
#   RUNS=10 PASSES=6 BENCH_DIR=/path/to/shared/bench bench/manifest_pipeline_bench.sh
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
RUNS=${RUNS:-5}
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

# Our two modes and the PyYAML peer in one hyperfine run, so that the machine's load weighs on all three
# alike. The Go + yaml.v3 figure of the README is carried over through the peer: the README measured
# PyYAML at 1.28 times Go on the same bundle.
/usr/bin/python3 "$HERE/manifest_pipeline_peer.py" "$BUNDLE" "$PASSES" "$TMP/peer.jsonl"
/usr/bin/python3 "$BENCH_DIR/verify.py" "$BUNDLE" json "$TMP/peer.jsonl" "$PASSES"
hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$TMP/times.json" \
  -n pipeline "$DRIVER pipeline $BUNDLE $PASSES $TMP/pipeline.out" \
  -n edit "$DRIVER edit $BUNDLE $PASSES $TMP/edit.out" \
  -n pyyaml "/usr/bin/python3 $HERE/manifest_pipeline_peer.py $BUNDLE $PASSES $TMP/peer.out" >/dev/null
for mode in pipeline edit; do
  peak=$(/usr/bin/time -f %M "$DRIVER" "$mode" "$BUNDLE" "$PASSES" "$TMP/$mode.out" 2>&1 >/dev/null | tail -1)
  echo "$mode $peak"
done >"$TMP/peaks"
peerPeak=$(/usr/bin/time -f %M /usr/bin/python3 "$HERE/manifest_pipeline_peer.py" "$BUNDLE" "$PASSES" \
  "$TMP/peer.out" 2>&1 >/dev/null | tail -1)
echo "pyyaml $peerPeak" >>"$TMP/peaks"
python3 - "$TMP/times.json" "$TMP/peaks" <<'PYEOF'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
peaks = dict(l.split() for l in open(sys.argv[2]))
peer = res["pyyaml"]["median"]
go = peer / 1.28  # the README's PyYAML/Go ratio
for name in ("pipeline", "edit", "pyyaml"):
    r = res[name]
    print(f"{name:9} median {r['median']:.4f} s (user {r['user']:.4f} s, system {r['system']:.4f} s), "
          f"peak {int(peaks[name]) / 1024:.1f} MiB; {r['median'] / peer:.3f}x PyYAML, "
          f"{r['median'] / go:.3f}x Go + yaml.v3 (estimated {go:.3f} s here, README 1.72 s)")
PYEOF
