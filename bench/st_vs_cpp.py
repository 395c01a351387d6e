#!/usr/bin/env python3
"""Structured Text against the same programs written by hand in C++: instructions per cycle on
the Cortex-M7 (QEMU) and flash.

    bench/st_vs_cpp.py [--m7-build DIR] [--qemu qemu-system-arm] [--nm arm-none-eabi-nm]

Each pair is a C++ project of tests/project and its Structured Text form (NAME_st): the tank's
PID loop, the mixer's CASE state machine, the moving average's array loop. The cortex-m7
build links each project's image objects with the QEMU start-up into
bench/isa/st_cycle_NAME.elf, which runs the image's task for a window of cycles after one
unmeasured (bench/isa/st_cycle_m7.cpp); the count per cycle is the window's instructions in
QEMU's execution log, as bench/isa_counts.py counts them, less a window of the same loop
calling an empty function, over the cycles. Flash is that of the image itself
(bench/isa/NAME.elf, from its linker map): the whole image; the same less its variable list
(the descriptors of what monitoring reaches by name: the ST forms list more, block members,
array elements and the event counters, which their C++ forms cannot list); and the project's
generated unit (the program bodies, their records' initialisation and the variable list).
A report, not a check: it exits non-zero only when a run itself fails.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import footprint  # noqa: E402
import isa_counts  # noqa: E402

PAIRS = [("tank", "tank loop (PID2)"), ("mixer", "CASE state machine"),
         ("average", "array loop")]
CYCLES = 100  # ST_CYCLE_COUNT of st_cycle_m7.cpp
GOAL = 1.1
HEADS = ["instructions/cycle", "image flash (bytes)", "less variable list", "generated unit"]


def per_cycle(build, name, qemu, nm):
    elf = os.path.join(build, "bench", "isa", "st_cycle_%s.elf" % name)
    if not os.path.exists(elf):
        raise SystemExit("st_vs_cpp: %s not found (build the cortex-m7 preset)" % elf)
    with tempfile.TemporaryDirectory() as work:
        counts, _ = isa_counts.m7_counts(elf, qemu, nm, work)
    return counts["cycles"] / CYCLES


def symbol_size(elf, name, nm):
    out = subprocess.run([nm, "-S", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == name:
            return int(parts[1], 16)
    return 0


def flash(build, name, nm):
    """The image's flash, the same less its variable list, and its generated unit's flash."""
    per_object = footprint.parse_map(os.path.join(build, "bench", "isa", "%s.map" % name))
    image = unit = 0
    for obj, kinds in per_object.items():
        n = kinds["text"] + kinds["rodata"] + kinds["data"]
        image += n
        if "_generated/" in obj:
            unit += n
    var_list = symbol_size(os.path.join(build, "bench", "isa", "%s.elf" % name), "var_list", nm)
    return image, image - var_list, unit


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--m7-build", default="build/cortex-m7")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    args = ap.parse_args()
    rows = []
    for cpp, what in PAIRS:
        row = {"what": what}
        for side, name in (("cpp", cpp), ("st", cpp + "_st")):
            row[side] = (per_cycle(args.m7_build, name, args.qemu, args.nm),) + flash(
                args.m7_build, name, args.nm)
        rows.append(row)
    title = "C++ / ST, Cortex-M7"
    width = max(len(r["what"]) for r in rows + [{"what": title}])
    print("%-*s %s" % (width, title, " ".join(h.rjust(22) for h in HEADS)))
    for r in rows:
        cells = []
        for k in range(len(HEADS)):
            c, s = r["cpp"][k], r["st"][k]
            fmt = "%.1f" if k == 0 else "%d"
            cells.append(("%s / %s %5.2fx" % (fmt % c, fmt % s, s / c)).rjust(22))
        print("%-*s %s" % (width, r["what"], " ".join(cells)))
    print()
    for r in rows:
        ratios = [r["st"][k] / r["cpp"][k] for k in range(len(HEADS))]
        within = ["within" if x <= GOAL else "OVER" for x in ratios]
        print("%s: ST %.2f x C++ in instructions per cycle (%s %.1f x), %.2f x in image flash "
              "(%s), %.2f x less the variable list (%s)"
              % (r["what"], ratios[0], within[0], GOAL, ratios[1], within[1], ratios[2],
                 within[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
