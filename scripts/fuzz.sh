#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++-14 (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a while on a copy of
# its seed corpus, so the committed corpus is never written to.
#
#   scripts/fuzz.sh [seconds-per-target]    (default 20)
#
# scripts/setup.sh installs clang-14 and its runtime when missing.
# Targets run side by side, as many at a time as there are cores. A crash leaves
# its input in build/fuzz/artifacts/ and makes the script fail. The last line says
# FUZZ OK or FUZZ FAILED.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-20}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi
start=$SECONDS

scripts/setup.sh

jobs=$(nproc)
build=build/fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
ninja -C "$build" -j "$jobs"
built=$SECONDS

targets=()
for src in fuzz/*_fuzzer.cc; do
  name=$(basename "$src" .cc)
  targets+=("${name%_fuzzer}")
done

run="$build/run"
rm -rf "$run"
mkdir -p "$run/tmp" "$build/artifacts"
export LYRAVALE_FUZZ_TMP="$root/$run/tmp"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Starts one target in the background; its pid goes to pids[].
pids=()
names=()
launch() {
  local t=$1
  mkdir -p "$run/$t/corpus"
  if [[ -d fuzz/corpus/$t ]]; then cp fuzz/corpus/"$t"/* "$run/$t/corpus/" 2>/dev/null || true; fi
  local dict=()
  if [[ -f fuzz/$t.dict ]]; then dict=(-dict="fuzz/$t.dict"); fi
  "$build/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "${dict[@]}" -artifact_prefix="$root/$build/artifacts/$t-" "$run/$t/corpus" >"$run/$t.log" 2>&1 &
  pids+=($!)
  names+=("$t")
}

failed=()
# Waits for the oldest running target.
reap() {
  local pid=${pids[0]} t=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if ! wait "$pid"; then failed+=("$t"); fi
}

for t in "${targets[@]}"; do
  while ((${#pids[@]} >= jobs)); do reap; done
  launch "$t"
done
while ((${#pids[@]})); do reap; done

total=0
printf '%-10s %14s %8s  %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/$t.log" | tail -1)
  result=ok
  for f in "${failed[@]}"; do [[ $f == "$t" ]] && result=CRASH; done
  printf '%-10s %14s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$result"
  total=$((total + ${execs:-0}))
done

if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "---- $t ($run/$t.log) ----"
    grep -E 'ERROR|fuzz check failed|SUMMARY|Test unit written|runtime error' "$run/$t.log" | head -20 || true
  done
  echo "FUZZ FAILED: ${failed[*]} (inputs in $build/artifacts/; build $((built - start))s, total $((SECONDS - start))s)"
  exit 1
fi
echo "FUZZ OK: ${#targets[@]} targets, $total executions, ${seconds}s each (build $((built - start))s, total $((SECONDS - start))s)"
