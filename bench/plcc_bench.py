#!/usr/bin/python3
"""Benchmark of the project compiler: generates a description with 10,000 globals, 200
programs and 2,000 block instances (project_description.py) and reports the wall time (median
of RUNS) and peak memory of `plcc check` and `plcc build` on it, and of any other generator
given with --compare (a command line taking the same arguments as `plcc build`).

    plcc_bench.py PLCC [--runs N] [--compare "python3 tools/old_generator.py generate"]
"""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(cmd):
    """(seconds, peak resident kB) of one run of `cmd`."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"FAIL {' '.join(cmd)}: {p.stderr.read().decode()}")
    return elapsed, usage.ru_maxrss


def report(label, cmd, runs):
    results = [measure(cmd) for _ in range(runs)]
    secs = statistics.median(r[0] for r in results)
    peak = max(r[1] for r in results)
    print(f"{label:<28} {secs * 1000:9.1f} ms {peak / 1024:9.1f} MiB")
    return secs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("plcc")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--compare", action="append", default=[])
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="plcc_bench_")
    try:
        subprocess.run([sys.executable, os.path.join(HERE, "project_description.py"), work],
                       check=True)
        desc = os.path.join(work, "project.toml")
        print(f"description: 10000 globals, 200 programs, 2000 block instances, "
              f"{os.path.getsize(desc) // 1024} KiB")
        print(f"{'':<28} {'median':>12} {'peak RSS':>13}")
        check = report("plcc check", [a.plcc, "check", desc], a.runs)
        report("plcc build", [a.plcc, "build", desc, "-o", os.path.join(work, "out")],
               a.runs)
        for other in a.compare:
            out = os.path.join(work, "out_other")
            os.remove(os.path.join(work, "retain.lock"))
            report(os.path.basename(shlex.split(other)[-2]) + " generate",
                   shlex.split(other) + [desc, "-o", out], a.runs)
        print(f"goal: plcc check under 200 ms: {'met' if check < 0.2 else 'MISSED'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
