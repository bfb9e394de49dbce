#!/usr/bin/env python3
"""The section 3 pages say what include/Tavix_PDC.h says. For each page, the
comments above the functions its NAME line carries name status codes
(PDC_E_*, -N), bounds (30 s, 64 KiB, 245 characters, ...) and fall-backs
(which tool decides when another gives no answer, what is refused at once);
every one of them must stand in the page too, and every status code the page
gives must be one the header gives for that family.
Usage: header_agreement.py HEADER MAN3_DIR"""
import os
import re
import sys

UNITS = r"(?:s|ms|KiB|MiB|GiB|bytes?|characters?|minutes?|seconds?)"
QUANTITY = re.compile(r"(?<![\w.])(\d[\d,]*) ?(" + UNITS + r")\b")
CODE = re.compile(r"(?<![\w\d])-(\d+)\b")
CODE_NAME = re.compile(r"\bPDC_E_[A-Z_]+\b")
# Fall-back sentences: "X hands the check to Y", "falls back to Y",
# "refuses the check at once". Each gives (what, tool).
FALLBACK = [
    (re.compile(r"hands the check to (\w+)"), "hands the check to {}"),
    (re.compile(r"falls? back to (\w+)"), "falls back to {}"),
    (re.compile(r"(\w+) decides"), "{} decides"),
]
AT_ONCE = re.compile(r"refuses?\s+the\s+check\s+(?:\(-19\)\s+)?at\s+once")


def header_comments(path):
    """{function: comment text} for every exported declaration."""
    text = open(path).read()
    out = {}
    comment = section = ""
    token = re.compile(r"/\*(.*?)\*/|TAVIX_PDC_API[^;(]*?\b(\w+)\s*\(", re.S)
    for m in token.finditer(text):
        if m.group(1) is not None:
            # A section's opening comment (between rules) speaks for all of it.
            if "-----" in m.group(1):
                section, comment = m.group(1), ""
            else:
                comment = m.group(1)
        else:
            out[m.group(2)] = section + " " + comment
    return out


def plain(s):
    """Roff or C comment text as words."""
    s = s.replace("\\-", "-").replace("\\e", "\\").replace("\\(em", "--")
    s = re.sub(r"\\f[BIRP]", "", s)
    lines = []
    for line in s.splitlines():
        line = re.sub(r"^\s*\*\s?", "", line)
        if line.startswith("."):
            parts = line.split(None, 1)
            if parts[0] in (".B", ".I", ".BR", ".RB", ".BI", ".IB", ".IR", ".RI"):
                line = parts[1].replace('"', "") if len(parts) > 1 else ""
                line = re.sub(r" ([,.;:)]) ?", r"\1 ", line)
            else:
                continue
        lines.append(line)
    return re.sub(r"\s+", " ", " ".join(lines))


def facts(text):
    quantities = {(n.replace(",", ""), u.rstrip("s") if u not in ("s", "ms") else u)
                  for n, u in QUANTITY.findall(text)}
    codes = set(CODE.findall(text)) | set(CODE_NAME.findall(text))
    fallbacks = set()
    for rx, form in FALLBACK:
        fallbacks |= {form.format(t) for t in rx.findall(text)}
    if AT_ONCE.search(text):
        fallbacks.add("refuses the check at once")
    return quantities, codes, fallbacks


def main():
    header, mandir = sys.argv[1], sys.argv[2]
    comments = header_comments(header)
    failures = 0
    checked = 0
    for page in sorted(os.listdir(mandir)):
        path = os.path.join(mandir, page)
        if not page.endswith(".3") or os.path.islink(path):
            continue
        src = open(path).read()
        m = re.search(r"^\.SH NAME\n(.*?) \\- ", src, re.M)
        if not m:
            continue
        names = [n.strip() for n in m.group(1).split(",")]
        said = " ".join(comments.get(n, "") for n in names)
        if not said.strip():
            continue  # the overview page
        body = re.split(r"^\.SH (?:EXAMPLES|SEE ALSO)$", src, flags=re.M)[0]
        hq, hc, hf = facts(plain(said))
        pq, pc, pf = facts(plain(body))
        checked += 1
        for what, h, p in (("bound", hq, pq), ("status code", hc, pc), ("fall-back", hf, pf)):
            for f in sorted(h - p, key=str):
                print(f"{page}: the header gives the {what} {f!r}, the page does not")
                failures += 1
        for f in sorted(pc - hc, key=str):
            print(f"{page}: the page gives the status code {f!r}, the header does not for {', '.join(names)}")
            failures += 1
        for f in sorted(pf - hf, key=str):
            print(f"{page}: the page says {f!r}, the header does not")
            failures += 1
    if failures:
        return 1
    print(f"{checked} pages agree with the header on status codes, bounds and fall-backs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
