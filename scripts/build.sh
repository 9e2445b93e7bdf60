#!/usr/bin/env bash
# Installs what the build needs and builds sablewirectl and its tests.
#   scripts/build.sh            -> build/
#   SANITIZE=1 scripts/build.sh -> build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSW_SANITIZE=ON >/dev/null
else
  dir=build
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$dir" -j "${JOBS:-2}"
echo "built $dir/sablewirectl"
