#!/usr/bin/env python3
"""Runs an image built from ST sources on plc-host and checks the values the sources expect.

    st_expect.py SRC_DIR VARS_JSON -- PLC_HOST_COMMAND...

Every `expect: NAME = VALUE` line in a comment of SRC_DIR/*.st names a variable by its path
in the variable list (VARS_JSON, the image's) and the value plc-host prints for it at exit;
the command gets one --watch with every NAME's index (a path such as Grid[2,1] holds the
list's separator). VALUE is compared as text, or as a number within 1e-6
when both are numbers.
"""
import glob
import json
import os
import re
import subprocess
import sys


def expectations(src_dir):
    out = []
    for path in sorted(glob.glob(os.path.join(src_dir, "*.st"))):
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                m = re.search(r"expect:\s*(\S+)\s*=\s*(\S+)", line)
                if m:
                    out.append((m.group(1), m.group(2), "%s:%d" % (os.path.basename(path), n)))
    return out


def same(got, want):
    if got == want:
        return True
    try:
        w = int(want[3:], 16) if want.startswith("16#") else float(want)
        return float(got) == w or abs(float(got) - w) <= 1e-6 * max(1.0, abs(w))
    except ValueError:
        return False


def main():
    sep = sys.argv.index("--")
    src_dir, vars_json, command = sys.argv[1], sys.argv[2], sys.argv[sep + 1:]
    cases = expectations(src_dir)
    if not cases:
        print("FAIL no expect: lines in %s" % src_dir)
        return 1
    with open(vars_json, encoding="utf-8") as f:
        index = {v["name"]: v["index"] for v in json.load(f)["vars"]}
    failures = ["%s: %s is not in the variable list" % (w, n) for n, _, w in cases
                if n not in index]
    command += ["--watch", ",".join(str(index[n]) for n, _, _ in cases if n in index)]
    p = subprocess.run(command, capture_output=True, text=True, timeout=120)
    shown = dict(re.findall(r"^exit (\S+) = (\S+) \(", p.stdout, re.M))
    if p.returncode != 0:
        failures.append("plc-host exited %d" % p.returncode)
    for name, want, where in cases:
        got = shown.get(name)
        if name not in index:
            continue
        if got is None:
            failures.append("%s: %s not printed" % (where, name))
        elif not same(got, want):
            failures.append("%s: %s = %s, expected %s" % (where, name, got, want))
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(p.stdout + p.stderr)
    else:
        print("%d values as expected" % len(cases))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
