#!/usr/bin/python3
"""Tests of plcc with Structured Text sources, end to end: programs that must not compile
(message and position, nothing written), how sources are found and programs bound, what the
generated files hold (#line to the .st files, the variable list by IEC path), and that
`plcc new --st` gives a project that checks.

    plcc_st_test.py PLCC
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import weakref

import plcc_workspace  # noqa: E402
from plcc_workspace import Workspace, run  # noqa: E402,F401

DESC = """\
[project]
name = "t"
sources = ["src/*.st"]

[[task]]
name = "Fast"
interval = "T#10ms"
"""

BOUND = """
[[program]]
name = "Main"
type = "Main"
task = "Fast"
"""


class Project(plcc_workspace.Workspace):
    def __init__(self, desc, sources):
        super().__init__()
        self.desc = self.write("project.toml", desc)
        for name, text in sources.items():
            self.write(name, text)

    def build(self):
        out = os.path.join(self.dir, "gen")
        return run("build", self.desc, "-o", out), out


MAIN = "PROGRAM Main\n  VAR Count : INT; END_VAR\n  Count := Count + 1;\nEND_PROGRAM\n"

# (what, description, sources, expected message, file, line, column)
REFUSED = [
    ("misspelt name", DESC + BOUND,
     {"src/main.st": "PROGRAM Main\n  VAR Count : INT; END_VAR\n  Cuont := 1;\nEND_PROGRAM\n"},
     "'Cuont' is not declared: did you mean", "src/main.st", 3, 3),
    ("wrong type", DESC + BOUND,
     {"src/main.st": "PROGRAM Main\n  VAR i : INT; r : REAL; END_VAR\n  i := r;\nEND_PROGRAM\n"},
     "REAL", "src/main.st", 3, 8),
    ("assignment to a constant", DESC + BOUND,
     {"src/main.st": "PROGRAM Main\n  VAR CONSTANT K : INT := 1; END_VAR\n  K := 2;\n"
      "END_PROGRAM\n"}, "cannot assign to 'K': it is a CONSTANT", "src/main.st", 3, 3),
    ("an unknown program type", DESC + BOUND.replace('type = "Main"', 'type = "Mian"'),
     {"src/main.st": MAIN}, "no ST PROGRAM 'Mian' in the sources (programs: Main)",
     "project.toml", 11, 8),
    ("a pattern matching nothing", DESC.replace("src/*.st", "lib/*.st") + BOUND,
     {"src/main.st": MAIN}, "source pattern 'lib/*.st' matches no file", "project.toml", 3, 12),
    ("a program without a task", DESC,
     {"src/main.st": MAIN + "CONFIGURATION C\n  RESOURCE R ON PLC\n    PROGRAM P : Main;\n"
      "  END_RESOURCE\nEND_CONFIGURATION\n"}, "program P has no task", "src/main.st", 7, 13),
    ("an unknown task", DESC,
     {"src/main.st": MAIN + "CONFIGURATION C\n  RESOURCE R ON PLC\n"
      "    PROGRAM P WITH Slow : Main;\n  END_RESOURCE\nEND_CONFIGURATION\n"},
     "Slow", "src/main.st", 7, 20),
    ("a program's in-out bound by project.toml", DESC + BOUND,
     {"src/main.st": "PROGRAM Main\n  VAR_IN_OUT x : INT; END_VAR\n  x := 1;\nEND_PROGRAM\n"},
     "VAR_IN_OUT 'x' of program Main is connected to a global only in an ST CONFIGURATION",
     "project.toml", 9, 1),
]


class Refused(unittest.TestCase):
    def test_each_is_refused_at_its_position_and_writes_nothing(self):
        for what, desc, sources, message, file, line, col in REFUSED:
            with self.subTest(what):
                p = Project(desc, sources)
                r, out = p.build()
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                where = "%s:%d:%d:" % (os.path.join(p.dir, file), line, col)
                self.assertTrue(any(l.startswith(where) or l.startswith(file + ":%d:%d:" % (
                    line, col)) for l in r.stderr.splitlines()), r.stderr)
                self.assertFalse(os.path.exists(out))

    def test_every_error_of_a_run_at_once(self):
        p = Project(DESC + BOUND, {
            "src/a.st": "PROGRAM Main\n  VAR x : INT; END_VAR\n  x := y;\nEND_PROGRAM\n",
            "src/b.st": "FUNCTION_BLOCK F\n  VAR q : BOOL; END_VAR\n  q := 5.5;\n"
                        "END_FUNCTION_BLOCK\n"})
        r = run("check", p.desc)
        self.assertEqual(r.returncode, 1)
        self.assertIn("a.st:3:8:", r.stderr)
        self.assertIn("b.st:3:8:", r.stderr)


class Generated(unittest.TestCase):
    def test_sources_bodies_and_paths(self):
        p = Project(DESC + BOUND, {
            "src/types.st": "TYPE Pt : STRUCT X : INT; Y : INT := 4; END_STRUCT; END_TYPE\n",
            "src/main.st": "PROGRAM Main\n  VAR Count : INT; Pts : ARRAY [1..2] OF Pt;"
                           " T : TON; END_VAR\n  Count := Count + 1;\n  Pts[2].X := Count;\n"
                           "  T(IN := TRUE, PT := T#1s);\nEND_PROGRAM\n",
            "src/notes.txt": "not a source"})
        r, out = p.build()
        self.assertEqual(r.returncode, 0, r.stderr)
        pous = open(os.path.join(out, "pous.inc")).read()
        # The .st files relative to the project: the output is the same wherever it lies.
        self.assertIn('#line 3 "src/main.st"', pous)
        self.assertNotIn(p.dir, pous + open(os.path.join(out, "st_pous.h")).read())
        moved = Project(DESC + BOUND, {name: open(os.path.join(p.dir, name)).read()
                                       for name in ["src/types.st", "src/main.st"]})
        r2, out2 = moved.build()
        self.assertEqual(r2.returncode, 0, r2.stderr)
        for f in ["pous.inc", "st_pous.h", "configuration.h", "plc_vars.inc", "t.vars.json"]:
            self.assertEqual(open(os.path.join(out, f)).read(),
                             open(os.path.join(out2, f)).read(), f)
        self.assertIn("Count.set(st_rt::add<int16_t>(Count.get()", pous)
        names = [v["name"] for v in json.load(open(os.path.join(out, "t.vars.json")))["vars"]]
        for n in ["Main.Count", "Main.Pts[1].X", "Main.Pts[2].Y", "Main.T.Q", "Main.T.ET",
                  "StEvents.DivZero"]:
            self.assertIn(n, names)
        forceable = {v["name"]: v["forceable"]
                     for v in json.load(open(os.path.join(out, "t.vars.json")))["vars"]}
        # A member is forced through the image's table; the event counters are not forceable.
        self.assertTrue(forceable["Main.Count"])
        self.assertTrue(forceable["Main.Pts[1].X"])
        self.assertFalse(forceable["StEvents.DivZero"])
        self.assertIn("#define PLC_FORCED_MEMBERS 1", open(os.path.join(out, "mem_def.h")).read())
        self.assertEqual(open(os.path.join(out, "configuration.cpp")).read().count(
            "plc_force_members_apply();"), 2)
        self.assertIn("struct Pt_t {", open(os.path.join(out, "st_pous.h")).read())
        dep = run("build", p.desc, "-o", out, "--depfile", os.path.join(p.dir, "d"))
        self.assertEqual(dep.returncode, 0, dep.stderr)
        self.assertIn(os.path.join(p.dir, "src/main.st"), open(os.path.join(p.dir, "d")).read())

    def test_warnings_of_a_successful_build_are_shown(self):
        p = Project(DESC + BOUND, {"src/main.st": "PROGRAM Main\n  VAR x : INT; y : INT; END_VAR\n"
                                                  "  x := x + 1;\nEND_PROGRAM\n"})
        r, out = p.build()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("main.st:2:16: warning: variable 'y' is never used", r.stderr)
        self.assertTrue(os.path.exists(os.path.join(out, "pous.inc")))

    def test_cpp_body_beside_st(self):
        desc = DESC + BOUND + '\n[[program]]\nname = "Hand"\ntask = "Fast"\nbody = "hand.cpp"\n'
        p = Project(desc, {"src/main.st": MAIN, "hand.cpp": "(void)0;\n"})
        r, out = p.build()
        self.assertEqual(r.returncode, 0, r.stderr)
        pous = open(os.path.join(out, "pous.inc")).read()
        self.assertIn("void hand_body__(Hand* data__)", pous)
        self.assertIn("void main_body__(Main* data__)", pous)


class Units(unittest.TestCase):
    """--units N: the blocks, functions and programs spread over N generated units; an edit of
    one POU's body rewrites its unit alone, and the dependency file names every source."""

    SOURCES = {
        "src/blocks.st": "".join(
            f"FUNCTION_BLOCK B{k}\n  VAR_INPUT i : INT; END_VAR\n  VAR_OUTPUT o : INT; END_VAR\n"
            f"  o := i + {k};\nEND_FUNCTION_BLOCK\n"
            f"FUNCTION F{k} : INT\n  VAR_INPUT x : INT; END_VAR\n  F{k} := x * {k};\n"
            f"END_FUNCTION\n" for k in range(12)),
        "src/main.st": "PROGRAM Main\n  VAR a : INT; " +
                       " ".join(f"b{k} : B{k};" for k in range(12)) + " END_VAR\n" +
                       "".join(f"  b{k}(i := F{k}(x := a));\n  a := b{k}.o;\n"
                               for k in range(12)) + "END_PROGRAM\n",
        "src/other.st": "PROGRAM Other\n  VAR n : INT; END_VAR\n  n := n + 1;\nEND_PROGRAM\n",
    }
    DESC2 = DESC + BOUND + '\n[[program]]\nname = "Other"\ntype = "Other"\ntask = "Fast"\n'

    def build(self, p, *extra):
        out = os.path.join(p.dir, "gen")
        r = run("build", p.desc, "-o", out, "--units", "4", *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out

    def units(self, out):
        return [open(os.path.join(out, f"st_unit_{k}.cpp")).read() for k in range(4)]

    def test_each_pou_is_defined_in_one_unit(self):
        p = Project(self.DESC2, self.SOURCES)
        out = self.build(p)
        units = self.units(out)
        header = open(os.path.join(out, "st_pous.h")).read()
        pous = open(os.path.join(out, "pous.inc")).read()
        for k in range(12):
            for sig in (f"void B{k}_body__(B{k}_t* data__) {{", f"void B{k}_init__(B{k}_t* p) {{",
                        f"int16_t F{k}__(int16_t x) {{"):
                self.assertEqual(sum(u.count(sig) for u in units), 1, sig)
                self.assertNotIn(sig, header)
            self.assertIn(f"void B{k}_body__(B{k}_t* data__);", header)
        for prog in ("main", "other"):
            sig = f"void {prog}_body__("
            self.assertEqual(sum(u.count(sig) for u in units), 1, prog)
            self.assertNotIn(sig, pous)
        self.assertNotIn("inline void B", header)
        # More than one unit holds something: the names spread.
        self.assertGreater(sum(1 for u in units if "#include" in u), 1)
        # Without --units, the layout of before: all inline in st_pous.h, programs in pous.inc.
        plain = os.path.join(p.dir, "plain")
        r = run("build", p.desc, "-o", plain)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("inline void B0_body__(B0_t* data__) {",
                      open(os.path.join(plain, "st_pous.h")).read())
        self.assertIn("void main_body__(", open(os.path.join(plain, "pous.inc")).read())
        self.assertFalse(os.path.exists(os.path.join(plain, "st_unit_0.cpp")))

    def test_an_edit_of_one_body_rewrites_one_unit(self):
        p = Project(self.DESC2, self.SOURCES)
        dep = os.path.join(p.dir, "gen.d")
        out = self.build(p, "--depfile", dep)
        names = ["configuration.cpp", "configuration.h", "pous.inc", "st_pous.h"] + [
            f"st_unit_{k}.cpp" for k in range(4)]
        before = {n: os.stat(os.path.join(out, n)).st_mtime_ns for n in names}
        texts = self.units(out)
        for name in ("blocks.st", "main.st", "other.st"):
            self.assertIn(os.path.join(p.dir, "src", name), open(dep).read())
        p.write("src/blocks.st", self.SOURCES["src/blocks.st"].replace("o := i + 7;",
                                                                       "o := i - 7;"))
        self.build(p, "--depfile", dep)
        changed = [n for n in names if os.stat(os.path.join(out, n)).st_mtime_ns != before[n]]
        self.assertEqual(len(changed), 1, changed)
        k = int(changed[0][len("st_unit_"):-len(".cpp")])
        self.assertIn("void B7_body__(", texts[k])
        self.assertIn("st_rt::sub<int16_t>", self.units(out)[k])


class New(unittest.TestCase):
    def test_new_st_project_checks(self):
        d = tempfile.mkdtemp()
        weakref.finalize(self, shutil.rmtree, d, True)
        target = os.path.join(d, "machine")
        r = run("new", "--st", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(target, "src", "main.st")))
        c = run("check", os.path.join(target, "project.toml"))
        self.assertEqual(c.returncode, 0, c.stderr)


if __name__ == "__main__":
    PLCC = plcc_workspace.PLCC = os.path.abspath(sys.argv.pop(1))
    unittest.main()
