#!/usr/bin/env python3
"""pdcctl's bash completion as a person meets it: an interactive bash on a
pseudo-terminal, a line typed, a real TAB, Enter. A stand-in pdcctl prints
the arguments the shell handed it, so each row shows that the completed name
reaches pdcctl unchanged. Runs inside the simulated appliance (it adds
accounts to /etc/passwd and /etc/group).
Usage: completion_pty_test.py COMPLETION_FILE"""
import os
import pty
import select
import sys
import time

ROWS = [
    # typed before the TAB, the arguments pdcctl must receive
    (r"pdcctl user-type EXAMPLE\ca", ["user-type", "EXAMPLE\\carol"]),
    (r"pdcctl user-type EXAMPLE\\ca", ["user-type", "EXAMPLE\\carol"]),
    (r"pdcctl user-type 'EXAMPLE\ca", ["user-type", "EXAMPLE\\carol"]),
    (r'pdcctl user-type "EXAMPLE\ca', ["user-type", "EXAMPLE\\carol"]),
    (r'pdcctl user-type "EXAMPLE\\ca', ["user-type", "EXAMPLE\\carol"]),
    (r"pdcctl check-password EXAMPLE\\mary\ ", ["check-password", "EXAMPLE\\mary ann"]),
    (r"pdcctl check-password 'EXAMPLE\mary a", ["check-password", "EXAMPLE\\mary ann"]),
    (r"pdcctl group-type EXAMPLE\\nas", ["group-type", "EXAMPLE\\nas admins"]),
    (r'pdcctl group-type "EXAMPLE\\nas a', ["group-type", "EXAMPLE\\nas admins"]),
    (r"pdcctl group-type EXAMPLE\\nas\ a", ["group-type", "EXAMPLE\\nas admins"]),
    (r"pdcctl --json user-type ro", ["--json", "user-type", "root"]),
    (r"pdcctl user-type EXAMPLE\\carol l", ["user-type", "EXAMPLE\\carol", "local"]),
    (r"pdcctl user-type 'EXAMPLE\mary ann' b", ["user-type", "EXAMPLE\\mary ann", "both"]),
    (r"pdcctl group-type EXAMPLE\\nas\ admins d", ["group-type", "EXAMPLE\\nas admins", "domain"]),
]

PROMPT = b"PROMPT> "


def main():
    if not os.environ.get("PDC_SANDBOX"):
        print("runs only inside the simulated appliance (pdc-sandbox)")
        return 1
    completion = sys.argv[1]
    with open("/etc/passwd", "a") as f:
        f.write("EXAMPLE\\carol:x:5001:100:pdc:/nonexistent:/bin/false\n")
        f.write("EXAMPLE\\mary ann:x:5002:100:pdc:/nonexistent:/bin/false\n")
    with open("/etc/group", "a") as f:
        f.write("EXAMPLE\\nas admins:x:5003:\n")
    os.makedirs("/run/pdcsim/bin", exist_ok=True)
    stand_in = "/run/pdcsim/bin/pdcctl"
    with open(stand_in, "w") as f:
        f.write('#!/bin/sh\nprintf "args:"\nfor a; do printf "<%s>" "$a"; done\necho\n')
    os.chmod(stand_in, 0o755)

    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(PS1=PROMPT.decode(), PS2="MORE> ", INPUTRC="/dev/null",
                          PATH="/run/pdcsim/bin:" + os.environ.get("PATH", "/usr/bin:/bin"),
                          TERM="dumb", HISTFILE="/dev/null")
        os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])

    def read_until(marker, seconds=10.0):
        buf, end = b"", time.monotonic() + seconds
        while marker not in buf and time.monotonic() < end:
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                buf += chunk
        return buf

    failures = 0
    try:
        if PROMPT not in read_until(PROMPT):
            print("bash gave no prompt")
            return 1
        os.write(fd, b". '%s'\n" % completion.encode())
        if PROMPT not in read_until(PROMPT):
            print("the completion file did not load")
            return 1
        for typed, want in ROWS:
            os.write(fd, typed.encode() + b"\t")
            time.sleep(0.3)  # readline inserts the completion before Enter is read
            os.write(fd, b"\n")
            out = read_until(PROMPT, 3.0)
            if PROMPT not in out:
                os.write(fd, b"\x03")  # a quote left open: the line is cancelled
                out += read_until(PROMPT)
            got = None
            for line in out.decode(errors="replace").splitlines():
                if line.startswith("args:"):
                    got = [a for a in line[5:].strip()[1:-1].split("><")] if line[5:].strip() else []
            if got != want:
                failures += 1
                print("FAIL %r<TAB>: pdcctl got %r, want %r" % (typed, got, want))
            else:
                print("ok   %r<TAB> -> %r" % (typed, want))
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
