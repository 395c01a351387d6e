#!/usr/bin/python3
"""Writes a Structured Text project of about LINES lines for the scale benchmark
(st_scale.py): project.toml and src/*.st, one file per group of POUs.

    st_scale_gen.py DIR LINES

A group is a structure type, two functions and three function blocks nested in each other
(A holds B holds C; C holds a TON and a structure with an array); the A of every group holds
the A of the group before it, in chains of CHAIN groups, so instance trees are 3 * CHAIN
blocks deep. Each chain's top is instantiated by a program with a large array and an
array of structures; programs run in two tasks. The same LINES give the same text.
"""

import os
import sys

CHAIN = 10


def group(k, chained):
    prev = f"\n    prev : A_{k - 1};" if chained else ""
    prev_call = (f"\n  prev(go := b.done, n := b.sum);\n  sum := b.sum + prev.sum;\n"
                 f"  done := b.done AND prev.done;") if chained else (
        "\n  sum := b.sum;\n  done := b.done;")
    return f"""(* Group {k}: a structure, two functions and three nested blocks. *)
TYPE
  S_{k} : STRUCT
    a : INT := {k % 100};
    b : REAL := 1.5;
    c : BOOL;
    d : ARRAY [0..7] OF DINT;
    e : STRING[16] := 'group {k % 1000}';
  END_STRUCT;
END_TYPE

FUNCTION F_{k}_mix : DINT
  VAR_INPUT
    x : DINT;
    y : DINT;
  END_VAR
  VAR
    t : DINT;
    i : INT;
  END_VAR
  t := x;
  FOR i := 1 TO 8 DO
    IF (t MOD 3) = 0 THEN
      t := t / 3 + y;
    ELSIF t > 100000 THEN
      t := t - 100000;
    ELSE
      t := t * 2 + {k % 7 + 1};
    END_IF;
  END_FOR;
  CASE y MOD 4 OF
    0: t := t + 1;
    1, 2: t := t - 1;
  ELSE
    t := -t;
  END_CASE;
  F_{k}_mix := LIMIT(-1000000, t, 1000000);
END_FUNCTION

FUNCTION F_{k}_scale : REAL
  VAR_INPUT
    v : REAL;
    g : INT;
  END_VAR
  IF g > 0 THEN
    F_{k}_scale := v * INT_TO_REAL(g) + 0.5;
  ELSE
    F_{k}_scale := MAX(v, 0.0) - 0.5;
  END_IF;
END_FUNCTION

FUNCTION_BLOCK C_{k}
  VAR_INPUT
    go : BOOL;
    n : DINT;
  END_VAR
  VAR_OUTPUT
    q : BOOL;
    total : DINT;
  END_VAR
  VAR
    timer : TON;
    s : S_{k};
    i : INT;
  END_VAR
  timer(IN := go, PT := T#{20 + k % 50}ms);
  q := timer.Q;
  FOR i := 0 TO 7 DO
    s.d[i] := s.d[i] + n + i;
  END_FOR;
  s.a := s.a + 1;
  s.b := F_{k}_scale(s.b, s.a MOD 5);
  IF s.b > 1000.0 THEN
    s.b := 1.5;
  END_IF;
  s.c := q OR s.c;
  total := F_{k}_mix(s.d[3], n);
END_FUNCTION_BLOCK

FUNCTION_BLOCK B_{k}
  VAR_INPUT
    go : BOOL;
    n : DINT;
  END_VAR
  VAR_OUTPUT
    done : BOOL;
    sum : DINT;
  END_VAR
  VAR
    inner : C_{k};
    edge : R_TRIG;
    count : INT;
  END_VAR
  inner(go := go, n := n);
  edge(CLK := inner.q);
  IF edge.Q THEN
    count := count + 1;
  END_IF;
  sum := inner.total + count;
  done := count > 3;
END_FUNCTION_BLOCK

FUNCTION_BLOCK A_{k}
  VAR_INPUT
    go : BOOL;
    n : DINT;
  END_VAR
  VAR_OUTPUT
    done : BOOL;
    sum : DINT;
  END_VAR
  VAR
    b : B_{k};{prev}
  END_VAR
  b(go := go, n := n);{prev_call}
END_FUNCTION_BLOCK
"""


def program(j, top):
    return f"""(* Program {j}: the top of chain {j}, a large array and an array of structures. *)
PROGRAM P_{j}
  VAR
    top : A_{top};
    table : ARRAY [0..99] OF INT;
    recs : ARRAY [1..8] OF S_{top};
    go : BOOL;
    n : DINT;
    i : INT;
    acc : LREAL;
  END_VAR
  go := NOT go;
  n := n + 1;
  top(go := go, n := n);
  FOR i := 0 TO 99 DO
    table[i] := table[i] + i MOD 7;
    IF table[i] > 10000 THEN
      table[i] := 0;
    END_IF;
  END_FOR;
  FOR i := 1 TO 8 DO
    recs[i].a := recs[i].a + table[i];
    recs[i].d[i - 1] := top.sum;
  END_FOR;
  acc := acc + DINT_TO_LREAL(top.sum) * 0.001;
  IF acc > 1.0E9 THEN
    acc := 0.0;
  END_IF;
END_PROGRAM
"""


def generate(out, lines):
    src = os.path.join(out, "src")
    os.makedirs(src, exist_ok=True)
    for f in os.listdir(src):
        os.remove(os.path.join(src, f))
    files = []
    total = 0
    k = 0
    programs = []
    while total < lines:
        chained = k % CHAIN != 0
        text = group(k, chained)
        if k % CHAIN == CHAIN - 1:
            programs.append(k)
            text += "\n" + program(len(programs) - 1, k)
        files.append((f"g{k:05d}.st", text))
        total += text.count("\n")
        k += 1
    if not programs or programs[-1] != k - 1:
        # The last, shorter chain gets its program too.
        j = len(programs)
        programs.append(k - 1)
        name, text = files[-1]
        text += "\n" + program(j, k - 1)
        total += program(j, k - 1).count("\n") + 1
        files[-1] = (name, text)
    for name, text in files:
        with open(os.path.join(src, name), "w") as f:
            f.write(text)
    toml = [f"# The scale benchmark's project of about {lines} lines of Structured Text.",
            "", "[project]", f'name = "scale"', f'title = "{total} lines of ST"',
            'sources = ["src/*.st"]', "", "[[task]]", 'name = "Fast"', 'interval = "T#10ms"',
            "priority = 1", "", "[[task]]", 'name = "Slow"', 'interval = "T#100ms"',
            "priority = 2"]
    for j in range(len(programs)):
        toml += ["", "[[program]]", f'name = "P_{j}"', f'type = "P_{j}"',
                 f'task = "{"Fast" if j % 2 == 0 else "Slow"}"']
    with open(os.path.join(out, "project.toml"), "w") as f:
        f.write("\n".join(toml) + "\n")
    return {"lines": total, "files": len(files), "groups": k, "programs": len(programs),
            "pous": 5 * k + len(programs)}


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(generate(sys.argv[1], int(sys.argv[2])))
