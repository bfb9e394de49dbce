#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a bounded
# time, seeded from fuzz/corpus/<target>/ and fuzz/regressions/<target>/.
#   scripts/fuzz.sh [SECONDS] [BUILD_ROOT]      default 15 s a target
#   scripts/fuzz.sh 3600                        the long run
# New inputs go to BUILD_ROOT/fuzz-work/<target>/corpus (not the repo); a
# crash leaves its input in BUILD_ROOT/fuzz-work/<target>/ and fails the run:
# copy it to fuzz/regressions/<target>/ once fixed, where every test build
# replays it. One line per target goes to BUILD_ROOT/fuzz-work/summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
build_root=${2:-$top/build}
dir=$build_root/fuzz
work=$build_root/fuzz-work
targets="convert_cmd_str text_utils remote_listing dc_list settings"

cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPDC_BUILD_FUZZ=ON -DPDC_SANITIZE=address,undefined \
  -DPDC_BUILD_TESTS=OFF -DPDC_BUILD_BENCH=OFF -DPDC_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" $(for t in $targets; do echo "--target fuzz_$t"; done) >/dev/null

mkdir -p "$work"
: > "$work/summary"
jobs=$(nproc)
status=0
run_one() {
  local t=$1 w=$work/$1
  mkdir -p "$w/corpus"
  local seeds=("$top/fuzz/corpus/$t")
  [ -d "$top/fuzz/regressions/$t" ] && seeds+=("$top/fuzz/regressions/$t")
  local rc=0
  (cd "$w" && "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=12000 -timeout=20 \
      -print_final_stats=1 -artifact_prefix="$w/" "$w/corpus" "${seeds[@]}" >"$w/log" 2>&1) || rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$w/log" | tail -1)
  local found
  found=$(ls "$w" | grep -cE '^(crash|leak|timeout|oom)-' || true)
  echo "$t seconds=$seconds executions=${execs:-0} findings=$found exit=$rc" >>"$work/summary"
  return $rc
}
# Half the cores at most, so that each target gets its time.
running=0
pids=()
for t in $targets; do
  run_one "$t" &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge $(( jobs > 1 ? jobs / 2 : 1 )) ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
    running=$((running - 1))
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
sort -o "$work/summary" "$work/summary"
cat "$work/summary"
if [ "$status" -ne 0 ]; then
  echo "fuzz: a target failed; inputs and logs under $work" >&2
fi
exit $status
