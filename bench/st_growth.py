#!/usr/bin/python3
"""Growth of `plcc check` on Structured Text of one shape at growing sizes: a pass that is
quadratic in some dimension of the input shows as an exponent near 2 where the others stay
near 1. Each shape is one program (or one file of POUs) at sizes N, 2N, 4N, 8N; the bench
reports the median CPU time (user and system: plcc runs on one core, and CPU time
suffers less than wall time from a loaded machine) of RUNS checks per size and the exponent of the last doubling
(log2 of t(8N) / t(4N)) and of the whole range (log8 of t(8N) / t(N)). Not a pass/fail test:
--check exits 1 when an exponent over the whole range exceeds LIMIT (default 1.4).

    st_growth.py PLCC [--runs N] [--scale F] [--only SHAPE] [--check [--limit X]]
"""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


def declarations(n):
    decl = "".join(f"    v{k} : DINT := {k % 1000};\n" for k in range(n))
    body = "".join(f"  v{k} := v{(k * 7) % n} + {k % 10};\n" for k in range(n))
    return f"PROGRAM Main\n  VAR\n{decl}  END_VAR\n{body}END_PROGRAM\n"


def long_expression(n):
    # 50 assignments of n terms each (the parser takes at most 1000 operators in a row).
    terms = " + ".join(f"a * {k % 9 + 1}" for k in range(n))
    body = f"  r := {terms};\n" * 50
    return (f"PROGRAM Main\n  VAR\n    a : DINT;\n    r : DINT;\n  END_VAR\n{body}"
            f"END_PROGRAM\n")


def deep_nesting(n):
    # n nests of 150 IFs each: depth is near the parser's limit, count grows.
    depth = 150
    one = ("".join(f"{'  ' * (k + 1)}IF a > {k} THEN\n" for k in range(depth)) +
           f"{'  ' * (depth + 1)}a := a + 1;\n" +
           "".join(f"{'  ' * (k + 1)}END_IF;\n" for k in reversed(range(depth))))
    return ("PROGRAM Main\n  VAR\n    a : DINT;\n  END_VAR\n" + one * n + "END_PROGRAM\n")


def long_identifiers(n):
    # 50 variables whose names are n characters long, each used twice.
    names = [f"v{k}_" + "x" * n for k in range(50)]
    decl = "".join(f"    {v} : INT;\n" for v in names)
    body = "".join(f"  {v} := {v} + 1;\n" for v in names)
    return f"PROGRAM Main\n  VAR\n{decl}  END_VAR\n{body}END_PROGRAM\n"


def many_diagnostics(n):
    # n declared names and n misspelt uses: every error looks for a suggestion.
    decl = "".join(f"    count{k} : INT;\n" for k in range(n))
    body = "".join(f"  cuont{k} := {k % 100};\n" for k in range(n))
    return f"PROGRAM Main\n  VAR\n{decl}  END_VAR\n{body}END_PROGRAM\n"


def many_pous(n):
    fbs = "".join(
        f"FUNCTION_BLOCK B{k}\n  VAR_INPUT i : INT; END_VAR\n  VAR_OUTPUT o : INT; END_VAR\n"
        f"  o := i + {k % 10};\nEND_FUNCTION_BLOCK\n"
        f"FUNCTION F{k} : INT\n  VAR_INPUT x : INT; END_VAR\n  F{k} := x * 2;\nEND_FUNCTION\n"
        for k in range(n))
    decl = "".join(f"    b{k} : B{k};\n" for k in range(n))
    body = "".join(f"  b{k}(i := F{k}(x := a));\n  a := b{k}.o;\n" for k in range(n))
    return fbs + f"PROGRAM Main\n  VAR\n    a : INT;\n{decl}  END_VAR\n{body}END_PROGRAM\n"


def case_labels(n):
    labels = "".join(f"    {k}: a := {k % 100};\n" for k in range(n))
    return (f"PROGRAM Main\n  VAR\n    a : DINT;\n  END_VAR\n  CASE a OF\n{labels}  ELSE\n"
            f"    a := 0;\n  END_CASE;\nEND_PROGRAM\n")


def many_types(n):
    types = "".join(
        f"  S{k} : STRUCT\n    a : INT;\n    b : {'S' + str(k - 1) if k else 'REAL'};\n"
        f"  END_STRUCT;\n" for k in range(n))
    # Nested structures: S{n-1} holds all of them, so one variable's members are n deep.
    return (f"TYPE\n{types}END_TYPE\nPROGRAM Main\n  VAR\n    s : S{n - 1};\n  END_VAR\n"
            f"  s.a := s.a + 1;\nEND_PROGRAM\n")


def statements(n):
    body = "".join(f"  IF a > {k % 50} THEN\n    a := a - 1;\n  ELSE\n    a := a + 2;\n"
                   f"  END_IF;\n" for k in range(n))
    return f"PROGRAM Main\n  VAR\n    a : DINT;\n  END_VAR\n{body}END_PROGRAM\n"


# name: (generator, N at --scale 1, whether the checks must succeed)
SHAPES = {
    "declarations": (declarations, 4000, True),
    "long-expression": (long_expression, 60, True),
    "deep-nesting": (deep_nesting, 20, True),
    "long-identifiers": (long_identifiers, 4000, True),
    "many-diagnostics": (many_diagnostics, 1000, False),
    "many-pous": (many_pous, 500, True),
    "case-labels": (case_labels, 2000, True),
    "nested-types": (many_types, 150, True),
    "statements": (statements, 4000, True),
}


def check_time(plcc, work, text, must_pass, runs):
    with open(os.path.join(work, "src", "main.st"), "w") as f:
        f.write(text)
    times = []
    for _ in range(runs):
        p = subprocess.Popen([plcc, "check", os.path.join(work, "project.toml")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = p.stderr.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.stderr.close()
        times.append(usage.ru_utime + usage.ru_stime)
        code = os.waitstatus_to_exitcode(status)
        if code not in (0, 1) or (must_pass and code != 0):
            sys.exit(f"FAIL plcc check exited {code}: {err.decode()[-2000:]}")
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("plcc")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", action="append")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--limit", type=float, default=1.4)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="st_growth_")
    worst = 0.0
    try:
        os.makedirs(os.path.join(work, "src"))
        with open(os.path.join(work, "project.toml"), "w") as f:
            f.write('[project]\nname = "growth"\nsources = ["src/*.st"]\n\n[[task]]\n'
                    'name = "T"\ninterval = "T#10ms"\n\n[[program]]\nname = "Main"\n'
                    'type = "Main"\ntask = "T"\n')
        print(f"{'shape':<18} {'N':>7} {'1N ms':>9} {'2N ms':>9} {'4N ms':>9} {'8N ms':>9} "
              f"{'KiB@8N':>8} {'exp 4N-8N':>9} {'exp 1N-8N':>9}")
        for name, (gen, base, must_pass) in SHAPES.items():
            if a.only and name not in a.only:
                continue
            n = max(1, int(base * a.scale))
            ts = []
            for m in (1, 2, 4, 8):
                text = gen(n * m)
                ts.append(check_time(a.plcc, work, text, must_pass, a.runs))
            last = math.log2(ts[3] / ts[2]) if ts[2] > 0 else 0
            whole = math.log(ts[3] / ts[0], 8) if ts[0] > 0 else 0
            worst = max(worst, whole)
            print(f"{name:<18} {n:>7} " + " ".join(f"{t * 1000:9.1f}" for t in ts) +
                  f" {len(text) // 1024:>8} {last:9.2f} {whole:9.2f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if a.check and worst > a.limit:
        print(f"an exponent of {worst:.2f} exceeds {a.limit}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
