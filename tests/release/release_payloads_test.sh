#!/usr/bin/env bash
# A release build carries exactly the payload directory's files and none of our stand-ins, and refuses to
# configure while one is missing.
#
#   release_payloads_test.sh SOURCE_DIR BUILD_DIR K3S_STANDIN
#
# The release tree is BUILD_DIR-release-payloads: beside the build tree, at the same depth, so the
# compiler cache serves every object that does not depend on the payloads. Only the program is built.
set -euo pipefail
SRC=$1
BUILD=$2
K3S_STANDIN=$3
REL=$BUILD-release-payloads
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Small files, each with a mark of its own; the executables are scripts here, the archive bytes.
P=$TMP/payloads
mkdir -p "$P"
tag=$RANDOM$RANDOM
for name in k3s k3s.sh rke2 rke2-killall.sh stop-k3s-sensor-cluster.sh containerd-config.toml.tmpl \
  bundle-k3s.yaml bundle-rke2.yaml; do
  printf '#!/bin/sh\n# release payload %s %s\n' "$name" "$tag" > "$P/$name"
done
printf '\x28\xb5\x2f\xfd release payload rke2-runtime.tar.zst %s\x00\x01\x02' "$tag" > "$P/rke2-runtime.tar.zst"
printf 'images.example/release/marker-%s:1\n' "$tag" > "$P/sablewire-images.txt"

configure() {
  # Reproducibility is not what this checks: without its path maps the objects come from the cache.
  cmake -S "$SRC" -B "$REL" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DSW_RELEASE=ON -DSW_REPRODUCIBLE=OFF \
    -DSW_PAYLOAD_DIR="$1"
}

# Incomplete: configuring fails and names exactly what is missing.
mkdir -p "$TMP/partial"
cp "$P"/* "$TMP/partial/"
rm "$TMP/partial/rke2" "$TMP/partial/bundle-rke2.yaml"
if configure "$TMP/partial" > "$TMP/partial.log" 2>&1; then
  echo "FAIL: a release build configured without rke2 and bundle-rke2.yaml" >&2
  exit 1
fi
# CMake wraps long messages; join the lines before matching.
missing=$(tr -s ' \n' '  ' < "$TMP/partial.log" | sed -n 's/.*lacks: \([a-z0-9. -]*\) (README.*/\1/p' | xargs)
if [ "$missing" != "rke2 bundle-rke2.yaml" ]; then
  echo "FAIL: expected the missing payloads 'rke2 bundle-rke2.yaml', got '$missing'" >&2
  cat "$TMP/partial.log" >&2
  exit 1
fi

# Complete: the program carries every payload's bytes, once, and none of the tree's stand-ins.
configure "$P" > "$TMP/configure.log" 2>&1 || { cat "$TMP/configure.log" >&2; exit 1; }
ninja -C "$REL" -j 2 sablewirectl > "$TMP/build.log" 2>&1 || { tail -50 "$TMP/build.log" >&2; exit 1; }
python3 - "$REL/sablewirectl" "$P" "$SRC" "$BUILD" "$K3S_STANDIN" <<'PY'
import os, sys
binary, payloads, src, build, k3s_standin = sys.argv[1:]
data = open(binary, "rb").read()
bad = []
for name in sorted(os.listdir(payloads)):
    if name == "sablewire-images.txt":
        continue  # embedded as text, checked through `version` below
    body = open(os.path.join(payloads, name), "rb").read() + b"\0"
    n = data.count(body)
    if n != 1:
        bad.append(f"{name}: carried {n} times")
standins = {
    "our k3s.sh": f"{src}/assets/scripts/k3s.sh.tmpl",
    "our rke2-killall.sh": f"{src}/assets/scripts/rke2-killall.sh",
    "our containerd template": f"{src}/assets/containerd/config.toml.tmpl",
    "our bundle (K3s)": f"{build}/bundle/bundle-k3s.yaml",
    "our bundle (RKE2)": f"{build}/bundle/bundle-rke2.yaml",
    "the K3s stand-in": k3s_standin,
    "the RKE2 runtime stand-in": f"{build}/assets/standin/rke2/rke2-runtime.tar.zst",
}
for what, path in standins.items():
    body = open(path, "rb").read()
    # A slice from the middle: headers and licence lines may be shared, the middle is not.
    mid = len(body) // 2
    if body[mid:mid + 256] in data:
        bad.append(f"{what} ({path}) is embedded")
if bad:
    sys.exit("FAIL: " + "; ".join(bad))
PY
images=$("$REL/sablewirectl" version | python3 -c 'import json,sys; print(json.load(sys.stdin)["sablewire_images"])')
if [ "$images" != "['images.example/release/marker-$tag:1']" ]; then
  echo "FAIL: version lists the Sensor images $images, not the payload directory's" >&2
  exit 1
fi
echo "release build carries the payload directory's files and no stand-in"
