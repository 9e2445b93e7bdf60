#!/usr/bin/env bash
# Cross-builds sablewirectl for 64-bit Arm into build-arm64/, runs the unit tests there under qemu-user,
# and makes the arm64 Debian package. Run as root: it adds the arm64 architecture to dpkg and installs
# Debian's cross compiler, qemu-user and the arm64 libraries the build links (safe to run again).
#   scripts/build-arm64.sh            build, unit tests, package
#   SKIP_TESTS=1 scripts/build-arm64.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
arm_pkgs=(g++-aarch64-linux-gnu qemu-user
  libspdlog-dev:arm64 libfmt-dev:arm64 libyaml-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64
  zlib1g-dev:arm64 libgrpc++-dev:arm64 libprotobuf-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
missing=()
for p in "${arm_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx arm64 || $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update
  # The amd64 halves of multi-arch libraries move to the arm64 ones' version with them.
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
dir=build-arm64
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-arm64.cmake" >/dev/null
# The program, the unit tests and the manual page: the other tests start the program and the stand-ins
# on this host, which an emulated build cannot serve.
ninja -C "$dir" -j "${JOBS:-2}" sablewirectl sw_unit_tests sw_man_page sw_completion
file "$dir/sablewirectl"
if [ "${SKIP_TESTS:-0}" != 1 ]; then
  # The quick part of the unit tests: those that start no sandbox, no program and no stand-in. Without
  # binfmt_misc for arm64 an emulated test cannot start another arm64 program, such as the stand-in's
  # Go helper that one test runs.
  skip=()
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || skip=(-E '^StandinTemplateTest\.RenderedByTheGoHelper$')
  ( cd "$dir" && ctest --output-on-failure -j 2 --timeout 600 -L unit -LE 'sandbox|tool|standin' "${skip[@]}" )
fi
( cd "$dir" && cpack -G DEB >/dev/null )
ls "$dir"/sablewirectl_*_arm64.deb
