#!/usr/bin/python3
"""Writes a large project description for the project compiler's benchmark: GLOBALS globals
(a quarter located, some retained and tagged), PROGRAMS programs over ten tasks, BLOCKS block
instances spread over the programs, each program with a body file.

    project_description.py DIR [--globals N] [--programs N] [--blocks N]
"""

import argparse
import os

TYPES = ["BOOL", "INT", "DINT", "REAL", "LREAL", "WORD", "UDINT", "TIME", "STRING", "LINT"]
INITS = {"BOOL": "true", "INT": "-5", "DINT": '"16#7FFF"', "REAL": "1.5", "LREAL": "2.25e-3",
         "WORD": '"2#1010"', "UDINT": "7", "TIME": '"T#1h2m3s"', "STRING": '"hi"',
         "LINT": "-9"}
BLOCKS = ["TON", "TOF", "TP", "CTU_INT", "R_TRIG", "SR", "CTUD_DINT"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--globals", type=int, default=10000)
    ap.add_argument("--programs", type=int, default=200)
    ap.add_argument("--blocks", type=int, default=2000)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    o = ['[project]\nname = "bench"\nlibraries = ["misc"]\n\n[areas]\nI = 8192\nM = 65536\n'
         'Q = 8192\n']
    for t in range(10):
        o.append(f'\n[[task]]\nname = "T{t}"\npriority = {t}\ninterval = "T#{t + 1}ms"\n')
    mbyte = 0
    for g in range(a.globals):
        t = TYPES[g % len(TYPES)]
        o.append(f'\n[[global]]\nname = "G{g}"\ntype = "{t}"\n')
        if g % 4 == 0 and t not in ("STRING", "TIME"):
            if t == "BOOL":
                o.append(f'at = "%MX{mbyte}.{g % 8}"\n')
                mbyte += 1
            else:
                size = {"INT": 2, "DINT": 4, "REAL": 4, "LREAL": 8, "WORD": 2, "UDINT": 4,
                        "LINT": 8}[t]
                mbyte = (mbyte + size - 1) // size * size
                o.append(f'at = "%M{"BWDL"[[1, 2, 4, 8].index(size)]}{mbyte // size}"\n')
                mbyte += size
        if g % 3 == 0:
            o.append(f"init = {INITS[t]}\n")
        if g % 50 == 0:
            o.append("retain = true\n")
        if g % 20 == 0:
            o.append(f'tag = "g{g}"\n')
    per = a.blocks // a.programs
    for p in range(a.programs):
        exts = ", ".join(f'"G{(p * 7 + k) % a.globals}"' for k in range(5))
        o.append(f'\n[[program]]\nname = "P{p}"\ntask = "T{p % 10}"\nbody = "p.cpp"\n'
                 f'comment = "Program number {p}."\nexternals = [{exts}]\n')
        o.append(f'\n[[program.var]]\nname = "V"\ntype = "DINT"\ninit = {p}\n')
        for b in range(per):
            kind = BLOCKS[(p + b) % len(BLOCKS)]
            params = ' params = { PT = "T#100ms" }' if kind in ("TON", "TOF", "TP") else ""
            o.append(f'\n[[program.var]]\nname = "B{b}"\ntype = "{kind}"\n'
                     + (params.strip() + "\n" if params else ""))
    with open(os.path.join(a.dir, "project.toml"), "w") as f:
        f.write("".join(o))
    with open(os.path.join(a.dir, "p.cpp"), "w") as f:
        f.write("V.set(V.get() + 1);\n")


if __name__ == "__main__":
    main()
