#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer. Run as root: the end-to-end tests use private mount namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "run the tests as root (sudo $0): they sandbox the real binary in a private mount namespace" >&2
  exit 1
fi
run_suite() {
  local dir=$1
  ( cd "$dir" && ctest --output-on-failure -j 2 --timeout 600 )
}
bash scripts/build.sh
run_suite build
SANITIZE=1 bash scripts/build.sh
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite build-asan
echo "all tests passed (normal and sanitizer builds)"
