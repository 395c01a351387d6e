#!/usr/bin/env python3
"""Runs a plc-host command line with --watch and checks the values it prints at exit.

    check_watch.py [--vars VARS_JSON] NAME=VALUE|NAME~VALUE[+-TOL]... -- PLC_HOST_COMMAND...

NAME=VALUE: the printed value is exactly VALUE (true, 12, ...); NAME~VALUE+-TOL: a number
within TOL of VALUE (default 0.01). Every NAME must be among the --watch names. With --vars
(the image's variable list), `--force NAME=VALUE` in the command may name the variable: it
is given to plc-host by its index.
"""
import json
import re
import subprocess
import sys


def main():
    sep = sys.argv.index("--")
    expected, command = sys.argv[1:sep], sys.argv[sep + 1:]
    if expected[:1] == ["--vars"]:
        with open(expected[1], encoding="utf-8") as f:
            index = {v["name"]: v["index"] for v in json.load(f)["vars"]}
        expected = expected[2:]
        for k in range(1, len(command)):
            name, _, value = command[k].partition("=")
            if command[k - 1] == "--force" and not name.isdigit():
                command[k] = "%d=%s" % (index[name], value)
    p = subprocess.run(command, capture_output=True, text=True, timeout=120)
    shown = dict(re.findall(r"^exit (\S+) = (\S+) \(", p.stdout, re.M))
    failures = [] if p.returncode == 0 else ["plc-host exited %d" % p.returncode]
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
