#!/usr/bin/env bash
# Regenerates docs/reliability.md from runs made now: every fuzz target for a
# while, the stress test, the fault and attack tests (the real-domain one
# too, where the domain runs) and the ThreadSanitizer build's tests.
#   scripts/reliability-report.sh [FUZZ_SECONDS] [STRESS_ROUNDS]
# Defaults: 60 s a fuzz target, the stress test's own round count. Takes
# about FUZZ_SECONDS * 5 / (cores / 2) plus five minutes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
rounds=${2:-}
build_root=${PDC_BUILD_ROOT:-$top/build}
rel=$build_root/release
work=$build_root/report
mkdir -p "$work" "$top/docs"
jobs=$(nproc)

echo "=== build: release"
cmake -S "$top" -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$rel" -j "$jobs" >/dev/null

echo "=== fuzz: $seconds s a target"
fuzz_status=0
"$top/scripts/fuzz.sh" "$seconds" "$build_root" >"$work/fuzz.log" 2>&1 || fuzz_status=$?
cp "$build_root/fuzz-work/summary" "$work/fuzz.summary"

echo "=== stress"
if [ -n "$rounds" ]; then export PDC_STRESS_ROUNDS=$rounds; fi
ctest --test-dir "$rel" -R '^Stress\.' -V --timeout 1800 >"$work/stress.log" 2>&1 || true
unset PDC_STRESS_ROUNDS

echo "=== faults and attacks"
ctest --test-dir "$rel" -R '^(Faults|Attacks|RealDomainFaults)\.|(Tool|File)Findings\.' -V -j "$jobs" --timeout 600 \
  >"$work/faults.log" 2>&1 || true

echo "=== tsan"
tsan_status=0
{
  cmake -S "$top" -B "$build_root/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPDC_SANITIZE=thread -DPDC_BUILD_BENCH=OFF -DPDC_BUILD_TOOLS=OFF >/dev/null &&
  cmake --build "$build_root/tsan" -j "$jobs" --target launch.launcher launch.frontends \
    launch.child_stream text.lines text.lines_alloc reliability.stress >/dev/null &&
  ctest --test-dir "$build_root/tsan" -L threadsafe -j "$jobs" --timeout 900
} >"$work/tsan.log" 2>&1 || tsan_status=$?

python3 - "$work" "$top/docs/reliability.md" "$seconds" "$fuzz_status" "$tsan_status" <<'PY'
import re, sys, datetime, os
work, out, seconds, fuzz_status, tsan_status = sys.argv[1:6]

def words(name):
    name = re.sub(r'(?<=[a-z0-9])(?=[A-Z])', ' ', name)
    return re.sub(r'(?<=[A-Z])(?=[A-Z][a-z])', ' ', name).lower().capitalize()

def ctest_results(path):
    text = open(path, errors='replace').read()
    names, outcome, notes = {}, {}, {}
    for m in re.finditer(r'Test +#(\d+): (\S+)(?: +# GetParam\(\) = \S+)? \.+\s*(\*\*\*)?(\w+(?: \w+)?)\s', text):
        names[m.group(1)] = m.group(2)
        outcome[m.group(2)] = m.group(4)
    for m in re.finditer(r'^(\d+): (?:faults|stress|attacks): (.*)$', text, re.M):
        notes.setdefault(m.group(1), []).append(m.group(2))
    rows = []
    for num, name in sorted(names.items(), key=lambda kv: kv[1]):
        rows.append((name, outcome[name], '; '.join(notes.get(num, []))))
    return rows

lines = []
w = lines.append
w('# Reliability figures')
w('')
w('Written by `scripts/reliability-report.sh` on %s UTC (%d cores); every figure' %
  (datetime.datetime.utcnow().strftime('%Y-%m-%d %H:%M'), os.cpu_count()))
w('below comes from that run. `./run-tests` runs the same pieces, shorter.')
w('')
w('## Fuzzing')
w('')
w('libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, %s s a target,' % seconds)
w('seeded from `fuzz/corpus/<target>/` and `fuzz/regressions/<target>/`. Each target')
w('checks the code against a plain reference written in the target.')
w('')
w('| Target | What is checked | Executions | Findings in this run |')
w('|---|---|---|---|')
what = {
    'convert_cmd_str': '`_convert_cmd_str`: the result, read as a shell reads an unquoted word, is the input (newlines dropped); it fits 2n+1 bytes',
    'text_utils': 'trimming, line ends, `combine_string`, `skip_to_EOL`, `get_one_line_of_string` over lines of any length',
    'remote_listing': 'the domain listing: one line one name, backslash and workgroup rules, slots, names longer than a slot kept whole',
    'dc_list': 'controller list: "target=" pieces, the six-item records, the map file and its look-up; failed list growth (-9)',
    'settings': "stand-in host's settings parser: write and read back, set values read back",
}
for line in open(os.path.join(work, 'fuzz.summary')):
    f = dict(kv.split('=', 1) for kv in line.split()[1:])
    t = line.split()[0]
    w('| `%s` | %s | %s | %s |' % (t, what.get(t, ''), f.get('executions', '?'), f.get('findings', '?')))
w('')
w('Findings kept as reproducers (replayed by every test build, `ctest -R fuzz.replay`):')
w('')
regs = os.path.join(os.path.dirname(out), '..', 'fuzz', 'regressions')
for t in sorted(os.listdir(regs)) if os.path.isdir(regs) else []:
    for f in sorted(os.listdir(os.path.join(regs, t))):
        w('- `%s/%s`' % (t, f))
w('')
w('## Stress')
w('')
for name, result, note in ctest_results(os.path.join(work, 'stress.log')):
    w('%s: **%s**. %s' % (words(name.split('.', 1)[1]), result, note))
w('')
w('Counted: every exit code, line and close status right; /proc/self/fd the same')
w('before and after; `waitpid(-1, WNOHANG)` finds no child (ECHILD).')
w('')
for title, pattern in (('Faults', 'Faults.'), ('Attacks', 'Attacks.'), ('Real domain', 'RealDomainFaults.'),
                       ("Findings of the outside review: tools' output", 'Review/ToolFindings.'),
                       ('Findings of the outside review: account files and shares', 'Review/FileFindings.')):
    rows = [r for r in ctest_results(os.path.join(work, 'faults.log')) if r[0].startswith(pattern)]
    w('## %s' % title)
    w('')
    if not rows:
        w('Not run.')
        w('')
        continue
    w('| Scenario | Outcome | Figures |')
    w('|---|---|---|')
    for name, result, note in rows:
        w('| %s | %s | %s |' % (words(name.split('.', 1)[1].split('/')[-1]), result, note))
    w('')
w('## What the runs found, and what was changed')
w('')
w('- Full /tmp: `wbinfo` exits 0 when its writes fail, so the listing was cut short and the')
w('  reconciliation removed and retyped accounts that the domain still lists; a later mend (the')
w('  free space looked at after the run) could be raced. Tool output now never passes through')
w('  /tmp: the listings, the controller list and the password check read it from memory, bounded')
w('  by a deadline and a cap, and trust it only when it was read to its end.')
w('- The launcher under ThreadSanitizer: its clone interceptor treats a memory-sharing clone as')
w('  a fork and resets its state in what is the caller\'s memory; sanitizer builds call the C')
w('  library\'s clone directly.')
w('- Settings parser (stand-in host, test infrastructure only): a value with blanks at its ends')
w('  reads back trimmed (the configuration service trims before it sets), and a line ending in')
w('  two carriage returns loses one at each write. Both are kept as reproducers; the target\'s')
w('  properties state the format\'s limits.')
w('- Out of memory while the controller tool is launched: no controllers, and the old map is')
w('  kept, as for any run that captured nothing.')
w('')
w('## ThreadSanitizer')
w('')
tsan = open(os.path.join(work, 'tsan.log'), errors='replace').read()
m = re.search(r'(\d+)% tests passed, (\d+) tests failed out of (\d+)', tsan)
if m:
    w('Tests labelled `threadsafe` (launcher, front-ends, child streams, line reader, stress): %s passed of %s, %s failed.' % (int(m.group(3)) - int(m.group(2)), m.group(3), m.group(2)))
else:
    w('The ThreadSanitizer build did not finish (status %s).' % tsan_status)
w('')
open(out, 'w').write('\n'.join(lines))
PY
echo "=== wrote docs/reliability.md (fuzz status $fuzz_status, tsan status $tsan_status)"
