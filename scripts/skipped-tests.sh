#!/usr/bin/env bash
# The tests that a ctest run skipped, with their reasons, grouped by reason.
#   scripts/skipped-tests.sh NAME=BUILD_DIR...
# Each BUILD_DIR holds ctest.log (ctest's console output, whose closing list
# names the skipped tests) and Testing/Temporary/LastTest.log (every test's
# output). The reason is what GoogleTest printed under "Skipped", or else the
# last line the test printed (a script that exits with its skip code says why
# last).
set -euo pipefail

all=""
for arg; do
  name=${arg%%=*} dir=${arg#*=}
  [ -f "$dir/ctest.log" ] && [ -f "$dir/Testing/Temporary/LastTest.log" ] || continue
  all+=$(awk -v build="$name" '
    FNR == 1 { file++ }
    # ctest.log: the closing list of the tests that did not run.
    file == 1 && /^The following tests did not run:/ { in_list = 1; next }
    file == 1 && in_list && /\(Skipped\)$/ {
      t = $0
      sub(/^[ \t]*[0-9]+ - /, "", t)
      sub(/ \(Skipped\)$/, "", t)
      skipped[t] = 1
      next
    }
    file == 1 { next }
    # LastTest.log: one block a test.
    /^[0-9]+\/[0-9]+ Test: / { t = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", t); out = 0; reason = ""; last = ""; why = 0; next }
    /^Output:$/ { out = 1; getline; next }
    out && /^<end of output>$/ {
      out = 0
      if (t in skipped) {
        r = reason != "" ? reason : last
        sub(/^skipped: /, "", r)
        if (r == "") r = "(no reason printed)"
        shown = t
        sub(/  # GetParam\(\) = .*$/, "", shown)
        printf "%s\t%s\t%s\n", r, build, shown
        delete skipped[t]
      }
      next
    }
    out && why && /^\[  SKIPPED \]/ { why = 0; next }
    out && why { reason = reason == "" ? $0 : reason " " $0; next }
    out && /: Skipped$/ { why = 1; next }
    out && NF { last = $0 }
  ' "$dir/ctest.log" "$dir/Testing/Temporary/LastTest.log")$'\n'
done

lines=$(printf '%s' "$all" | sed '/^$/d' | sort -s -t $'\t' -k1,1 -k3,3)
if [ -z "$lines" ]; then
  echo "=== no test was skipped"
  exit 0
fi
printf '%s\n' "$lines" | awk -F '\t' '
  { n++ }
  $1 != reason || $3 != test {
    if (test != "") tests[reason] = tests[reason] sprintf("    %-16s %s\n", builds, test)
    if ($1 != reason) { order[++groups] = $1; count[$1] = 0 }
    reason = $1; test = $3; builds = $2; count[reason]++
    next
  }
  { builds = builds ", " $2 }
  END {
    tests[reason] = tests[reason] sprintf("    %-16s %s\n", builds, test)
    printf "=== skipped tests, by reason (%d runs of %d distinct tests)\n", n, total(count)
    for (i = 1; i <= groups; i++) {
      r = order[i]
      printf "%s (%d):\n%s", r, count[r], tests[r]
    }
  }
  function total(c,   k, s) { s = 0; for (k in c) s += c[k]; return s }
'
