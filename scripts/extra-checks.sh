#!/usr/bin/env bash
# Checks beyond the two test builds, run by run-tests: a bounded fuzz run of
# every target. Argument: the build root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_root=${1:-$top/build}

echo "=== fuzz: ${PDC_FUZZ_SECONDS:-15} s a target"
"$top/scripts/fuzz.sh" "${PDC_FUZZ_SECONDS:-15}" "$build_root"

# ThreadSanitizer: the tests of the parts that promise thread safety (label
# threadsafe). Only their programs are built; a test program that gains the
# label is added here.
tsan_targets="launch.launcher launch.frontends launch.child_stream launch.captured_run text.lines text.lines_alloc"
[ -f "$top/tests/reliability/CMakeLists.txt" ] && tsan_targets="$tsan_targets reliability.stress"
echo "=== build: tsan"
cmake -S "$top" -B "$build_root/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPDC_SANITIZE=thread -DPDC_BUILD_BENCH=OFF -DPDC_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build_root/tsan" -j "$(nproc)" $(for t in $tsan_targets; do echo "--target $t"; done)
echo "=== test: tsan (label threadsafe)"
ctest --test-dir "$build_root/tsan" -L threadsafe -j "$(nproc)" --output-on-failure --timeout 600 2>&1 |
  tee "$build_root/tsan/ctest.log"
