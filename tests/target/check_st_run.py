#!/usr/bin/env python3
"""Runs the QEMU board's generic run of an image built from ST sources and checks the values
the sources expect, as tests/project/st_expect.py does on plc-host.

    check_st_run.py SRC_DIR VARS_JSON -- QEMU_COMMAND...
    check_st_run.py --expect NAME=VALUE... VARS_JSON -- QEMU_COMMAND...

The board prints `READ var N size S = bytes` for every variable; each `expect: NAME = VALUE`
of SRC_DIR/*.st is decoded from its bytes by the variable's type (TIME as T#... text like
plc-host's, STRING as its text) and compared. With --expect the expectations are the given
NAME=VALUE pairs instead (for images of C++ programs, whose sources hold none).
"""
import glob
import json
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "project"))
from st_expect import expectations, same  # noqa: E402

INTS = {"SINT": "b", "INT": "h", "DINT": "i", "LINT": "q", "USINT": "B", "UINT": "H",
        "UDINT": "I", "ULINT": "Q", "BYTE": "B", "WORD": "H", "DWORD": "I", "LWORD": "Q"}
TIME_UNITS = [("d", 86400000000), ("h", 3600000000), ("m", 60000000), ("s", 1000000),
              ("ms", 1000), ("us", 1)]


def time_text(us):
    if us == 0:
        return "T#0s"
    sign, us, parts = ("-" if us < 0 else ""), abs(us), ""
    for unit, size in TIME_UNITS:
        if us >= size:
            parts += "%d%s" % (us // size, unit)
            us %= size
    return "T#" + sign + parts


def decode(kind, data):
    if kind == "BOOL":
        return "true" if data[0] else "false"
    if kind in INTS:
        return str(struct.unpack("<" + INTS[kind], data)[0])
    if kind == "REAL":
        return repr(struct.unpack("<f", data)[0])
    if kind == "LREAL":
        return repr(struct.unpack("<d", data)[0])
    if kind == "TIME":
        return time_text(struct.unpack("<q", data)[0])
    if kind == "STRING":
        # The board prints the first bytes of a long value only: then the text ends at a 0.
        text = data[:data[-1]] if len(data) == 82 else data.split(b"\0")[0]
        return text.decode("latin-1") if text else "''"
    return None


def main():
    sep = sys.argv.index("--")
    vars_json, command = sys.argv[sep - 1], sys.argv[sep + 1:]
    if sys.argv[1] == "--expect":
        cases = [tuple(a.split("=", 1)) + ("--expect",) for a in sys.argv[2:sep - 1]]
    else:
        cases = expectations(sys.argv[1])
    with open(vars_json, encoding="utf-8") as f:
        by_name = {v["name"]: v for v in json.load(f)["vars"]}
    p = subprocess.run(command, capture_output=True, text=True, timeout=120)
    # Whole bytes only: the board's line may end inside the last byte it had room for.
    read = {int(n): bytes.fromhex(b) for n, b in
            re.findall(r"READ var (\d+) size \d+ = ([0-9a-f]{2}(?: [0-9a-f]{2})*)",
                       p.stdout + p.stderr)}
    failures, checked = [], 0
    for name, want, where in cases:
        v = by_name.get(name)
        if v is None or v["index"] not in read:
            failures.append("%s: %s not read" % (where, name))
            continue
        got = decode(v["type"], read[v["index"]])
        if got is None or not same(got, want):
            failures.append("%s: %s = %s, expected %s" % (where, name, got, want))
        checked += 1
    if "verdict: PASS" not in p.stdout + p.stderr:
        failures.append("the board's verdict is not PASS")
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(p.stdout + p.stderr)
    else:
        print("%d values as expected" % checked)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
