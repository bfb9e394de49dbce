#!/usr/bin/env bash
# Checks beyond the two test builds, run by run-tests: a bounded fuzz run of
# every target. Argument: the build root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_root=${1:-$top/build}

echo "=== fuzz: ${PDC_FUZZ_SECONDS:-15} s a target"
"$top/scripts/fuzz.sh" "${PDC_FUZZ_SECONDS:-15}" "$build_root"
