#!/usr/bin/env python3
"""Instructions per call of chosen entries, on the Cortex-M7 (QEMU) and on the PC (callgrind).

    bench/isa_counts.py [--m7-build DIR] [--host-build DIR] [--qemu qemu-system-arm]

The Cortex-M7 figures come from the real target build: bench/isa/isa_cases_m7.elf links the
image's own objects with the cases and runs on qemu-system-arm -M mps2-an500 with one
instruction per translation block and no block chaining, so QEMU's execution log has one line
per executed instruction. The count of a case is the number of lines between the entries of
the two probe functions that bracket it, less the same count of the empty case. The PC figures
are callgrind's counts of the same cases (isa_cases_x86), less its empty case. A report, not a
check: it exits non-zero only when a run itself fails.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

EMPTY = "(empty)"


def symbol_address(elf, name, nm):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16) & ~1  # Thumb functions carry bit 0
    raise SystemExit("isa_counts: %s not in %s" % (name, elf))


def m7_counts(elf, qemu, nm, workdir):
    start = symbol_address(elf, "isa_probe_start", nm)
    stop = symbol_address(elf, "isa_probe_stop", nm)
    log = os.path.join(workdir, "exec.log")
    run = subprocess.run(
        [qemu, "-M", "mps2-an500", "-nographic", "-monitor", "none", "-serial", "none",
         "-semihosting-config", "enable=on,target=native", "-kernel", elf,
         "-singlestep", "-d", "exec,nochain", "-D", log],
        capture_output=True, text=True, timeout=600)
    console = run.stdout + run.stderr  # semihosting writes to QEMU's stderr
    names = [l[5:] for l in console.splitlines() if l.startswith("case ")]
    if run.returncode != 0 or "cases done" not in console:
        raise SystemExit("isa_counts: the Cortex-M7 run failed:\n" + console)
    pc_re = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")
    counts = []
    n = None
    with open(log) as f:
        for line in f:
            m = pc_re.match(line)
            if not m:
                continue
            pc = int(m.group(1), 16)
            if pc == start:
                n = 0
                continue
            if pc == stop and n is not None:
                counts.append(n)
                n = None
                continue
            if n is not None:
                n += 1
    if len(counts) != len(names):
        raise SystemExit("isa_counts: %d cases, %d windows in the log" % (len(names), len(counts)))
    return net(dict(zip(names, counts))), names


def x86_counts(binary, workdir):
    out = os.path.join(workdir, "cg")
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=" + out,
         binary], capture_output=True, text=True, timeout=600)
    names = [l[5:] for l in run.stdout.splitlines() if l.startswith("case ")]
    if run.returncode != 0 or "cases done" not in run.stdout:
        raise SystemExit("isa_counts: the PC run failed:\n" + run.stdout + run.stderr)
    dumps = sorted((f for f in os.listdir(workdir) if re.match(r"cg\.\d+$", f)),
                   key=lambda f: int(f.split(".")[1]))
    totals = []
    for f in dumps:
        with open(os.path.join(workdir, f)) as fh:
            for line in fh:
                if line.startswith("summary:") or line.startswith("totals:"):
                    totals.append(int(line.split()[1]))
                    break
    if len(totals) < len(names):
        raise SystemExit("isa_counts: %d cases, %d callgrind dumps" % (len(names), len(totals)))
    return net(dict(zip(names, totals[:len(names)])))


def net(raw):
    empty = raw.get(EMPTY, 0)
    return {k: v - empty for k, v in raw.items() if k != EMPTY}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--m7-build", default="build/cortex-m7")
    ap.add_argument("--host-build", default="build/host")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    args = ap.parse_args()
    elf = os.path.join(args.m7_build, "bench", "isa", "isa_cases_m7.elf")
    x86 = os.path.join(args.host_build, "bench", "isa_cases_x86")
    with tempfile.TemporaryDirectory() as m7dir, tempfile.TemporaryDirectory() as x86dir:
        if not os.path.exists(elf):
            print("isa_counts: %s not found (build the cortex-m7 preset)" % elf, file=sys.stderr)
            return 2
        m7, names = m7_counts(elf, args.qemu, args.nm, m7dir)
        pc = {}
        if os.path.exists(x86) and shutil.which("valgrind"):
            pc = x86_counts(x86, x86dir)
        else:
            print("(no PC figures: %s not built or valgrind missing)" % x86)
    width = max(len(n) for n in names)
    print("%-*s %10s %10s" % (width, "instructions per call", "Cortex-M7", "x86-64"))
    limits = {}
    last = None
    for name in names:
        if name == EMPTY:
            continue
        x = pc.get(name)
        print("%-*s %10d %10s" % (width, name, m7[name], "-" if x is None else x))
        if name.startswith("  limit:") and last is not None:
            limits[last] = name
        else:
            last = name
    print()
    for entry, limit in limits.items():
        line = "%s: %.2f x its limit on Cortex-M7" % (entry, m7[entry] / m7[limit])
        if entry in pc and limit in pc:
            line += ", %.2f x on x86-64" % (pc[entry] / pc[limit])
        print(line)
    dates = [n for n in names if n.startswith("convert_useconds_to_date_and_time")]
    if dates:
        worst = max(m7[n] for n in dates)
        best = min(m7[n] for n in dates)
        line = ("convert_useconds_to_date_and_time: worst %d, best %d instructions on "
                "Cortex-M7 (%.2f x its best case)" % (worst, best, worst / best))
        if all(n in pc for n in dates):
            pw, pb = max(pc[n] for n in dates), min(pc[n] for n in dates)
            line += "; x86-64 worst %d, best %d (%.2f x)" % (pw, pb, pw / pb)
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
