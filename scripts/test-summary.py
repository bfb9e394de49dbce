#!/usr/bin/env python3
"""A ctest run in a few lines: one a suite (a test program, or a family of
script tests), then every failed test's output in full, then where the whole
log is. Reads BUILD_DIR/ctest.log (ctest's console output) and
Testing/Temporary/LastTest.log (every test's output); asks ctest which
program each test runs.
Usage: test-summary.py BUILD_DIR
Exit status 0 when no test failed, 1 otherwise."""
import json
import os
import re
import subprocess
import sys

RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.+?) \.+\s*(\*\*\*)?(Passed|Failed|Skipped|Not Run|Timeout"
                    r"|Exception|SEGFAULT|Child aborted|Subprocess aborted|\w[\w ]*?)\b.*?([\d.]+) sec\s*$")
NOT_RUN = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.+?) \.+\s*\*\*\*Not Run.*$")


def suites(build):
    """{test name: suite}: the program a GoogleTest case runs in, else the
    test's name without its last part."""
    out = {}
    # ctest rewrites LastTest.log even to list the tests: keep the run's.
    last = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    try:
        kept = open(last, "rb").read()
    except OSError:
        kept = None
    try:
        shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                               capture_output=True, text=True, timeout=300).stdout
        tests = json.loads(shown).get("tests", [])
    except (OSError, ValueError, subprocess.SubprocessError):
        tests = []
    finally:
        if kept is not None:
            with open(last, "wb") as f:
                f.write(kept)
    for t in tests:
        cmd = t.get("command") or []
        suite = None
        for i, a in enumerate(cmd):
            if a.startswith("--gtest_filter=") and i > 0:
                suite = os.path.basename(cmd[i - 1])
                break
        if suite is None:
            suite = t["name"].rsplit(".", 1)[0] if "." in t["name"] else t["name"]
        out[t["name"]] = suite
    return out


def outputs(build):
    """{test name: its output} from LastTest.log."""
    path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    out = {}
    try:
        text = open(path, errors="replace").read()
    except OSError:
        return out
    for m in re.finditer(r"^\d+/\d+ Test: (.+?)\n.*?^Output:\n-+\n(.*?)^<end of output>", text, re.S | re.M):
        out[m.group(1)] = m.group(2)
    return out


def main():
    build = sys.argv[1]
    log = os.path.join(build, "ctest.log")
    names = suites(build)
    results = []  # (name, status, seconds)
    for line in open(log, errors="replace"):
        if re.search(r"\*\*\*Not Run \(Disabled\)", line):
            m = NOT_RUN.match(line)
            if m:
                results.append((m.group(1).strip(), "Disabled", 0.0))
            continue
        m = RESULT.match(line)
        if m:
            results.append((m.group(1).strip(), m.group(3), float(m.group(4))))
            continue
        m = NOT_RUN.match(line)
        if m:
            results.append((m.group(1).strip(), "Not Run", 0.0))
    groups = {}
    for name, status, secs in results:
        g = groups.setdefault(names.get(name, name.rsplit(".", 1)[0]), {"n": {}, "s": 0.0})
        g["n"][status] = g["n"].get(status, 0) + 1
        g["s"] += secs
    width = max((len(k) for k in groups), default=10)
    for suite in sorted(groups):
        g = groups[suite]
        counts = ", ".join(f"{n} {s.lower()}" for s, n in sorted(g["n"].items(), key=lambda x: x[0] != "Passed"))
        print(f"  {suite:<{width}}  {counts}  ({g['s']:.1f} s)")
    failed = [r for r in results if r[1] not in ("Passed", "Skipped", "Disabled")]
    if failed:
        texts = outputs(build)
        for name, status, _ in failed:
            print(f"--- {status}: {name}")
            print(texts.get(name, "(no output recorded)").rstrip())
    total = len(results)
    skipped = sum(1 for r in results if r[1] == "Skipped")
    disabled = sum(1 for r in results if r[1] == "Disabled")
    print(f"  {total} tests in {len(groups)} suites: {total - skipped - disabled - len(failed)} passed, "
          f"{skipped} skipped, " + (f"{disabled} disabled, " if disabled else "") +
          f"{len(failed)} failed; ctest's whole output: {log}")
    if total == 0:
        print("  no test result found in " + log)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
