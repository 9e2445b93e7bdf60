#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config
  libspdlog-dev libfmt-dev libyaml-dev nlohmann-json3-dev libexpected-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-yaml openssl curl util-linux iproute2 hyperfine
  zsh fish valgrind time ccache bash-completion dpkg-dev lintian man-db groff-base
  golang-go containerd zstd iptables procps skopeo docker-registry umoci apache2-utils runit
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
