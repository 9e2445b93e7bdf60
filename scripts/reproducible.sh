#!/usr/bin/env bash
# Builds the last commit twice as a release, in two directories of different names and without the
# compiler cache, and checks that the program and the Debian package come out byte for byte the same.
#
#   scripts/reproducible.sh                       from a payload directory of small placeholder files
#   PAYLOAD_DIR=/path scripts/reproducible.sh     from the release's own payloads
#
# Dates come from SOURCE_DATE_EPOCH, the commit's time unless set. Developer builds are not checked:
# the stand-ins they embed name the build tree (the Kubernetes API stand-in's script and kubectl).
# Two full builds of the program: on a two-core machine this takes a while, which is why the test run
# does not include it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export CCACHE_DISABLE=1
OUT=${OUT:-$ROOT/build-reproducible}
rm -rf "$OUT"
mkdir -p "$OUT/src"
if [ -z "${PAYLOAD_DIR:-}" ]; then
  PAYLOAD_DIR=$OUT/payloads
  mkdir -p "$PAYLOAD_DIR"
  for name in k3s k3s.sh rke2 rke2-killall.sh containerd-config.toml.tmpl bundle-k3s.yaml bundle-rke2.yaml; do
    printf '#!/bin/sh\n# placeholder for the release payload %s\n' "$name" > "$PAYLOAD_DIR/$name"
  done
  printf '\x28\xb5\x2f\xfd placeholder' > "$PAYLOAD_DIR/rke2-runtime.tar.zst"
  printf 'images.example.invalid/placeholder:1\n' > "$PAYLOAD_DIR/sablewire-images.txt"
fi
args=(-DSW_RELEASE=ON "-DSW_PAYLOAD_DIR=$PAYLOAD_DIR")
# The committed sources, whatever the working tree holds.
git archive HEAD | tar -x -C "$OUT/src"
args+=("-DSW_COMMIT=$(git rev-parse --short HEAD)" "-DSW_DEB_CACHE=$ROOT/.cache/debs")
start=$(date +%s)
for tree in first second-tree; do
  dir=$OUT/$tree
  cmake -S "$OUT/src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
  ninja -C "$dir" -j "${JOBS:-2}" sablewirectl sw_completion sw_man_page >/dev/null
  (cd "$dir" && cpack -G DEB >/dev/null)
done
echo "two builds in $(($(date +%s) - start)) s"

status=0
compare() {
  if cmp -s "$1" "$2"; then
    echo "same: $(basename "$1") ($(sha256sum < "$1" | cut -c1-16))"
  else
    echo "DIFFERENT: $1 $2"
    status=1
  fi
}
compare "$OUT/first/sablewirectl" "$OUT/second-tree/sablewirectl"
for deb in "$OUT"/first/*.deb; do
  compare "$deb" "$OUT/second-tree/$(basename "$deb")"
done
# Neither the sources' nor the tree's path may be in the program.
if grep -c -a -F -e "$OUT/first" -e "$OUT/src" "$OUT/first/sablewirectl" >/dev/null; then
  echo "the program names a build path"
  status=1
fi
exit $status
