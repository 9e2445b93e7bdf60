#!/usr/bin/env bash
# Applies the realistic manifest bundle to the loopback Kubernetes API fixture with our server-side
# apply and with `kubectl apply --server-side -f`, against the same server in the same run, and
# reports medians, documents per second, the ratio and the discovery requests each one makes. Our
# clients keep to 100 requests/s after a burst of 200, so 287 applies cannot take less than ~0.87 s;
# the run without that limit shows what the rest costs.
#
#   bench/kube_apply_bench.sh [BUILD_DIR]      (default: ./build; needs BUILD_DIR/bench/sw_kube_apply_bench)
#   RUNS=10 bench/kube_apply_bench.sh build-kube
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
RUNS=${RUNS:-10}
DRIVER=$BUILD/bench/sw_kube_apply_bench
PY=$(command -v /usr/bin/python3 || command -v python3)
# Debian's kubectl as the build tree unpacks it for the tests, else one on PATH.
KUBECTL=${KUBECTL:-$( [ -x "$BUILD/tools/kubernetes-client/usr/bin/kubectl" ] &&
  echo "$BUILD/tools/kubernetes-client/usr/bin/kubectl" || command -v kubectl || true)}
BUNDLE_GEN=${BUNDLE_GEN:-$ROOT/../shared/bench/gen_bundle.py}
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build the sw_kube_apply_bench target first" >&2; exit 1; }
[ -n "$KUBECTL" ] || { echo "kubectl not found: the comparison needs it" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine not found" >&2; exit 1; }

TMP=$(mktemp -d)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

BUNDLE=$TMP/bundle-k3s.yaml
"$PY" "$BUNDLE_GEN" -o "$BUNDLE" >/dev/null 2>&1
DOCS=$(grep -c '^kind:' "$BUNDLE")

"$PY" "$ROOT/standin/kube_api/kube_api_server.py" --workdir "$TMP/server" --ready-file "$TMP/ready" \
  >"$TMP/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 300); do [ -s "$TMP/ready" ] && break; sleep 0.05; done
[ -s "$TMP/ready" ] || { cat "$TMP/server.out" >&2; echo "fixture did not start" >&2; exit 1; }
PORT=$(head -1 "$TMP/ready")
KCFG=$TMP/server/kubeconfig.yaml

# Control API of the fixture: ctl METHOD PATH
ctl() {
  "$PY" - "$TMP/server" "$PORT" "$1" "$2" <<'PYEOF'
import ssl, sys, urllib.request
w, port, method, path = sys.argv[1:5]
ctx = ssl.create_default_context(cafile=f"{w}/ca.crt")
ctx.load_cert_chain(f"{w}/client.crt", f"{w}/client.key")
req = urllib.request.Request(f"https://127.0.0.1:{port}{path}", method=method)
print(urllib.request.urlopen(req, context=ctx, timeout=30).read().decode())
PYEOF
}

# Requests of one run, by kind: discovery documents, OpenAPI documents, applies, others.
cat >"$TMP/count.py" <<'PYEOF'
import json, re, sys
reqs = json.load(sys.stdin)
disc = [r for r in reqs if r["method"] == "GET" and re.fullmatch(r"/api|/apis|/api/v1|/apis/[^/]+(/[^/]+)?", r["path"])]
full = [r for r in disc if r["path"] in ("/api", "/apis")]
oapi = [r for r in reqs if r["path"].startswith("/openapi")]
patch = [r for r in reqs if r["method"] == "PATCH"]
other = len(reqs) - len(disc) - len(oapi) - len(patch)
print(f"{len(disc)} discovery ({len(full)} full lists, {len(disc) - len(full)} group versions), "
      f"{len(oapi)} openapi, {len(patch)} apply, {other} other")
PYEOF
count_requests() { ctl GET /_fixture/requests | "$PY" "$TMP/count.py"; }

OURS="$DRIVER $KCFG $BUNDLE"
KCACHE=$TMP/kubectl-cache
# The stand-in keeps field ownership as the API server does: after our apply, kubectl's own (field manager
# kubectl) conflicts on every field ours set, so it takes them over, as an operator alternating the two
# tools would have to.
THEIRS="$KUBECTL --kubeconfig $KCFG --cache-dir $KCACHE apply --server-side --force-conflicts -f $BUNDLE"

# First applies create the objects; their requests are counted on an empty cluster.
ctl DELETE /_fixture/requests >/dev/null
$OURS
echo "ours, first apply:            $(count_requests)"
ctl DELETE /_fixture/requests >/dev/null
$THEIRS >/dev/null
echo "kubectl, first apply:         $(count_requests)"
ctl DELETE /_fixture/requests >/dev/null
$THEIRS >/dev/null
echo "kubectl, warm discovery cache: $(count_requests)"

# Timed runs: re-applies of the whole bundle (the steady state of repeated deploys); each tool's
# own first run above already took the objects over to its field manager.
$OURS
hyperfine --style basic --warmup 1 --runs "$RUNS" --export-json "$TMP/times.json" \
  -n ours "$OURS" \
  -n ours-no-rate-limit "$OURS --no-rate-limit" \
  -n kubectl "$THEIRS" \
  -n kubectl-cold-cache --prepare "rm -rf $KCACHE" "$THEIRS" >"$TMP/hyperfine.out"

"$PY" - "$TMP/times.json" "$DOCS" <<'PYEOF'
import json, statistics, sys
data = json.load(open(sys.argv[1]))["results"]
docs = int(sys.argv[2])
med = {r["command"]: statistics.median(r["times"]) for r in data}
for name, m in med.items():
    print(f"{name:20s} median {m:7.3f} s   {docs / m:7.1f} documents/s")
print(f"ratio kubectl / ours:            {med['kubectl'] / med['ours']:.2f}")
print(f"ratio kubectl / ours-no-rate-limit: {med['kubectl'] / med['ours-no-rate-limit']:.2f}")
print(f"ratio kubectl-cold-cache / ours: {med['kubectl-cold-cache'] / med['ours']:.2f}")
PYEOF
