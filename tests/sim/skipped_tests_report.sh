#!/bin/sh
# scripts/skipped-tests.sh on the logs of two ctest runs: a GoogleTest skip,
# a skip by exit code (the reason is the last line printed), a test that
# passed, and the same skip in both runs. Usage: skipped_tests_report.sh SCRIPT
set -eu
script=$1
work=$(mktemp -d "$PWD/skipped-report.XXXXXX")
trap 'rm -rf "$work"' EXIT

for b in one two; do
  mkdir -p "$work/$b/Testing/Temporary"
  cat >"$work/$b/ctest.log" <<'LOG'
100% tests passed, 0 tests failed out of 3

The following tests did not run:
	  7 - Cases/Suite.Skips/First  # GetParam() = 32-byte object <00> (Skipped)
	  9 - domain.selftest (Skipped)
LOG
  cat >"$work/$b/Testing/Temporary/LastTest.log" <<'LOG'
Start testing: Dec 31 10:45 UTC
----------------------------------------------------------
7/9 Testing: Cases/Suite.Skips/First  # GetParam() = 32-byte object <00>
7/9 Test: Cases/Suite.Skips/First  # GetParam() = 32-byte object <00>
Output:
----------------------------------------------------------
[ RUN      ] Cases/Suite.Skips/First
/src/tests/x_test.cpp:12: Skipped
needs the simulated appliance:
run it through pdc-sandbox
[  SKIPPED ] Cases/Suite.Skips/First (0 ms)
<end of output>
Test time =   0.19 sec
----------------------------------------------------------
8/9 Test: Suite.Passes
Output:
----------------------------------------------------------
[ RUN      ] Suite.Passes
[       OK ] Suite.Passes (0 ms)
<end of output>
----------------------------------------------------------
9/9 Test: domain.selftest
Output:
----------------------------------------------------------
starting
skipped: needs real root
<end of output>
LOG
done

got=$("$script" release="$work/one" asan="$work/two" tsan="$work/missing")
want="=== skipped tests, by reason (4 runs of 2 distinct tests)
needs real root (1):
    release, asan    domain.selftest
needs the simulated appliance: run it through pdc-sandbox (1):
    release, asan    Cases/Suite.Skips/First"
if [ "$got" != "$want" ]; then
  printf 'got:\n%s\nwant:\n%s\n' "$got" "$want"
  exit 1
fi
[ "$("$script" release="$work/missing")" = "=== no test was skipped" ]
echo "the report groups the skipped tests of both runs by their reasons"
