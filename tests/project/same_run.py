#!/usr/bin/env python3
"""Runs one plc-host command line with two images and checks they print the same values.

    same_run.py IMAGE_A IMAGE_B -- PLC_HOST_COMMAND...

The command gets `--image IMAGE`; the `exit NAME = VALUE` lines of both runs must be
present and equal, name for name.
"""
import re
import subprocess
import sys


def watched(command, image):
    p = subprocess.run(command + ["--image", image], capture_output=True, text=True,
                       timeout=120)
    return p.returncode, re.findall(r"^exit (\S+) = (\S+) \(", p.stdout, re.M), p.stdout + p.stderr


def main():
    sep = sys.argv.index("--")
    a, b = sys.argv[1], sys.argv[2]
    command = sys.argv[sep + 1:]
    ra, va, oa = watched(command, a)
    rb, vb, ob = watched(command, b)
    failures = []
    if ra or rb:
        failures.append("plc-host exited %d and %d" % (ra, rb))
    if not va:
        failures.append("no watched value printed")
    if va != vb:
        failures.append("values differ: %s against %s" % (va, vb))
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(oa + ob)
    else:
        print("same values: " + ", ".join("%s=%s" % v for v in va))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
