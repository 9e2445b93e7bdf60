#!/usr/bin/env bash
# Fuzzes the parsers that read outside input (tests/fuzz) with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, built with clang in build-fuzz/ (clang is not needed for the normal build).
#   scripts/fuzz.sh [CPU-SECONDS-PER-TARGET [TARGET...]]     default: 60 seconds, every target
# Targets run one after another, niced, each until it has used the CPU time given: the machine may be
# shared, and a busy one should stretch the wall time rather than shorten the fuzzing. Each target's
# working corpus (seeded from tests/fuzz/corpus/) is kept in build-fuzz/corpus/; an input that crashes or
# breaks an invariant is written to build-fuzz/findings/TARGET/ and ends that target's run. Add such
# inputs to the target's corpus in the tree once fixed. Exits 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${1:-60}
shift || true
CLANG=${CLANG:-clang-14}
CLANGXX=${CLANGXX:-clang++-14}
dir=build-fuzz
all=(settings yaml_roundtrip json_yaml jwt_claims image_ref kubeconfig soft_sensor sensor_api discovery api_error)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

CC=$CLANG CXX=$CLANGXX cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSW_FUZZ=ON >/dev/null
nice -n 10 ninja -C "$dir" -j "${JOBS:-2}" "${targets[@]/#/fuzz_}"

dict_for() {
  case $1 in
    settings | yaml_roundtrip | kubeconfig) echo tests/fuzz/dict/yaml.dict ;;
    json_yaml | sensor_api | discovery | jwt_claims | api_error) echo tests/fuzz/dict/json.dict ;;
    *) echo "" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
found=0
summary=()
for t in "${targets[@]}"; do
  corpus=$dir/corpus/$t
  findings=$dir/findings/$t
  mkdir -p "$corpus" "$findings"
  cp -n tests/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  dict=$(dict_for "$t")
  opts=(-max_len=16384 -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/")
  [ -n "$dict" ] && opts+=(-dict="$dict")
  cpu=0 execs=0 cov=0 status=ok
  # Rounds of at most two minutes of wall time, until the CPU time adds up to the budget.
  while awk -v c="$cpu" -v b="$budget" 'BEGIN { exit !(c < b) }'; do
    left=$(awk -v c="$cpu" -v b="$budget" 'BEGIN { l = b - c; print (l < 120 ? int(l) + 1 : 120) }')
    log=$dir/findings/$t.log
    rc=0
    /usr/bin/time -f '%U %S' -o "$dir/findings/$t.time" \
      nice -n 10 "$dir/tests/fuzz/fuzz_$t" "${opts[@]}" -max_total_time="$left" "$corpus" >"$log" 2>&1 || rc=$?
    used=$(awk '{ print $1 + $2 }' "$dir/findings/$t.time" | tail -n 1)
    cpu=$(awk -v c="$cpu" -v u="$used" 'BEGIN { print c + u }')
    execs=$((execs + $(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 | grep . || echo 0)))
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || echo "$cov")
    if [ "$rc" -ne 0 ]; then
      status="FOUND (exit $rc): $(ls -t "$findings" | grep -v '\.log$' | head -n 1); see $log"
      found=1
      break
    fi
  done
  line="$t: $execs executions, $cpu CPU-s, cov $cov, $status"
  echo "$line"
  summary+=("$line")
done
echo "--- summary (${budget} CPU-s per target)"
printf '%s\n' "${summary[@]}"
exit $found
