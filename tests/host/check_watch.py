#!/usr/bin/env python3
"""Runs a plc-host command line with --watch and checks the values it prints at exit.

    check_watch.py [--status N] [--stderr TEXT] NAME=VALUE|NAME~VALUE[+-TOL]... -- COMMAND...

NAME=VALUE: the printed value is exactly VALUE (true, 12, ...); NAME~VALUE+-TOL: a number
within TOL of VALUE (default 0.01). Every NAME must be among the --watch names. plc-host must
exit with status N (default 0) and, with --stderr, write TEXT to its standard error.
"""
import re
import subprocess
import sys


def main():
    sep = sys.argv.index("--")
    expected, command = sys.argv[1:sep], sys.argv[sep + 1:]
    status, stderr_text = 0, None
    while expected and expected[0] in ("--status", "--stderr"):
        if expected[0] == "--status":
            status = int(expected[1])
        else:
            stderr_text = expected[1]
        expected = expected[2:]
    p = subprocess.run(command, capture_output=True, text=True, timeout=120)
    shown = dict(re.findall(r"^exit (\S+) = (\S+) \(", p.stdout, re.M))
    failures = [] if p.returncode == status else ["plc-host exited %d" % p.returncode]
    if stderr_text is not None and stderr_text not in p.stderr:
        failures.append("standard error lacks %r:\n%s" % (stderr_text, p.stderr))
    for e in expected:
        m = re.match(r"^([^=~]+)([=~])(.+?)(?:\+-(.+))?$", e)
        name, op, value, tol = m.group(1), m.group(2), m.group(3), m.group(4)
        got = shown.get(name)
        if got is None:
            failures.append("%s: not printed" % name)
        elif op == "=" and got != value:
            failures.append("%s = %s, expected %s" % (name, got, value))
        elif op == "~" and abs(float(got) - float(value)) > float(tol or 0.01):
            failures.append("%s = %s, expected %s +- %s" % (name, got, value, tol or 0.01))
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(p.stdout + p.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
