#!/usr/bin/python3
"""Tests of the project generator: the example's description gives the checked-in example
files byte for byte; broken descriptions fail with their file, line, name and message and
write nothing; the retain layout is kept, and migrated, across versions of a description."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import tomllib
import unittest
import weakref

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GENERATOR = os.path.join(HERE, "plc_project.py")
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import plc_project  # noqa: E402

EXAMPLE_FILES = ["configuration.cpp", "configuration.h", "pous.inc", "plc_vars.inc",
                 "mem_def.h"]

BASE = """\
[project]
name = "t"

[[task]]
name = "Main"
interval = "T#10ms"
"""

PROGRAM = """
[[program]]
name = "P"
task = "Main"
body = "p.cpp"
"""


def run(*args):
    return subprocess.run([sys.executable, GENERATOR, *args], capture_output=True, text=True)


class Workspace:
    def __init__(self):
        self.dir = tempfile.mkdtemp()
        weakref.finalize(self, shutil.rmtree, self.dir, True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(os.path.join(self.dir, name))


class ExampleTest(unittest.TestCase):
    def test_example_description_gives_the_checked_in_files(self):
        with tempfile.TemporaryDirectory() as out:
            lock = os.path.join(out, "retain.lock")
            shutil.copy(os.path.join(ROOT, "project", "retain.lock"), lock)
            r = run("generate", os.path.join(ROOT, "project", "project.toml"), "-o", out,
                    "--lock", lock)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in EXAMPLE_FILES:
                with open(os.path.join(ROOT, "project", name), "rb") as a, \
                        open(os.path.join(out, name), "rb") as b:
                    self.assertEqual(b.read(), a.read(), name)
            checked_in = os.path.join(ROOT, "project", "app_image.vars.json")
            if os.path.isfile(checked_in):
                with open(checked_in, "rb") as a, \
                        open(os.path.join(out, "app_image.vars.json"), "rb") as b:
                    self.assertEqual(b.read(), a.read(), "app_image.vars.json")
            with open(lock, "rb") as a, open(os.path.join(ROOT, "project", "retain.lock"),
                                             "rb") as b:
                self.assertEqual(a.read(), b.read(), "the pinned identifier keeps the lock")

    def test_output_is_deterministic_and_independent_of_the_place(self):
        src = os.path.join(ROOT, "tests", "project", "all_types")
        outs = []
        for _ in range(2):
            w = Workspace()
            shutil.copytree(src, os.path.join(w.dir, "deep", "copy"))
            r = run("generate", os.path.join(w.dir, "deep", "copy", "project.toml"), "-o",
                    os.path.join(w.dir, "out"))
            self.assertEqual(r.returncode, 0, r.stderr)
            outs.append({n: w.read(os.path.join("out", n)) for n in
                         os.listdir(os.path.join(w.dir, "out"))})
            self.assertNotIn(w.dir, "".join(outs[-1].values()))
        self.assertEqual(outs[0], outs[1])


# Each case: description text (after BASE), expected line, and a part of the message.
BROKEN = [
    ("misspelt task key",
     '[[task]]\nname = "Slow"\nintervall = "T#1s"\n' + PROGRAM,
     10, "task 'Slow': unknown key 'intervall'"),
    ("unknown type",
     '[[global]]\nname = "A"\ntype = "INTEGER"\n' + PROGRAM,
     10, "global 'A': unknown type 'INTEGER'"),
    ("overlapping locations",
     '[[global]]\nname = "W"\ntype = "WORD"\nat = "%MW1"\n\n'
     '[[global]]\nname = "X"\ntype = "BOOL"\nat = "%MX3.7"\n' + PROGRAM,
     16, "global 'X': %MX3.7 overlaps %MW1 of 'W'"),
    ("same bit twice",
     '[[global]]\nname = "X"\ntype = "BOOL"\nat = "%IX0.1"\n\n'
     '[[global]]\nname = "Y"\ntype = "BOOL"\nat = "%IX0.1"\n' + PROGRAM,
     16, "global 'Y': %IX0.1 overlaps %IX0.1 of 'X'"),
    ("duplicate name",
     '[[global]]\nname = "A"\ntype = "INT"\n\n[[global]]\nname = "A"\ntype = "DINT"\n'
     + PROGRAM,
     12, "global 'A': duplicate name (first declared at line 8)"),
    ("duplicate program variable",
     PROGRAM + '\n[[program.var]]\nname = "V"\ntype = "INT"\n\n'
     '[[program.var]]\nname = "V"\ntype = "INT"\n',
     18, "variable 'P.V': duplicate name (first declared at line 14)"),
    ("tag on a block instance",
     PROGRAM + '\n[[program.var]]\nname = "T"\ntype = "TON"\ntag = "t"\n',
     17, "variable 'P.T': a tag on a non-monitorable variable"),
    ("tag on a constant",
     '[[global]]\nname = "K"\ntype = "INT"\nconstant = true\ninit = 1\ntag = "k"\n' + PROGRAM,
     13, "global 'K': a tag on a non-monitorable variable"),
    ("tag published twice",
     '[[global]]\nname = "A"\ntype = "INT"\ntag = "x"\n\n'
     '[[global]]\nname = "B"\ntype = "INT"\ntag = "x"\n' + PROGRAM,
     16, "variable 'B': tag 'x' is already published by 'A'"),
    ("area beyond its size",
     '[areas]\nQ = 8\n\n[[global]]\nname = "O"\ntype = "DWORD"\nat = "%QD2"\n' + PROGRAM,
     14, "global 'O': %QD2 lies beyond the output area (8 bytes)"),
    ("location that does not fit the type",
     '[[global]]\nname = "R"\ntype = "REAL"\nat = "%MW0"\n' + PROGRAM,
     11, "global 'R': %MW0 does not fit a REAL"),
    ("bit address without its bit",
     '[[global]]\nname = "B"\ntype = "BOOL"\nat = "%IX4"\n' + PROGRAM,
     11, "global 'B': '%IX4': a bit address needs its bit number"),
    ("program body missing",
     '[[program]]\nname = "P"\ntask = "Main"\nbody = "nowhere.cpp"\n',
     11, "program 'P': the program body 'nowhere.cpp' is missing"),
    ("program without body",
     '[[program]]\nname = "P"\ntask = "Main"\n',
     8, "program 'P': the program body is missing"),
    ("program in an unknown task",
     '[[program]]\nname = "P"\ntask = "Fast"\nbody = "p.cpp"\n',
     10, "program 'P': unknown task 'Fast'"),
    ("external without global",
     '[[program]]\nname = "P"\ntask = "Main"\nbody = "p.cpp"\nexternals = ["Nope"]\n',
     12, "program 'P' external 'Nope': no global or system variable of that name"),
    ("initial value out of range",
     '[[global]]\nname = "S"\ntype = "SINT"\ninit = 200\n' + PROGRAM,
     11, "global 'S': bad initial value: 200 is outside SINT"),
    ("bad interval",
     '[[task]]\nname = "Slow"\ninterval = "10ms"\n' + PROGRAM,
     10, "task 'Slow': '10ms' is not a duration literal"),
    ("retained constant",
     '[[global]]\nname = "K"\ntype = "INT"\nconstant = true\ninit = 1\nretain = true\n'
     + PROGRAM,
     13, "global 'K': a constant cannot be retain"),
    ("unknown area",
     PROGRAM.replace('[[program]]', '[areas]\nX = 8\n\n[[program]]'),
     10, "area 'X': unknown area (I, M or Q)"),
]


class BrokenDescriptionTest(unittest.TestCase):
    def test_each_error_names_file_line_and_name_and_writes_nothing(self):
        for label, text, line, message in BROKEN:
            with self.subTest(label):
                w = Workspace()
                w.write("p.cpp", "// body\n")
                desc = w.write("project.toml", BASE + "\n" + text)
                r = run("generate", desc, "-o", os.path.join(w.dir, "out"))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"{desc}:{line}: {message}", r.stderr)
                self.assertFalse(w.exists("out"), "nothing written")
                self.assertFalse(w.exists("retain.lock"), "no lock written")

    def test_every_error_is_reported_at_once(self):
        w = Workspace()
        desc = w.write("project.toml", BASE + '\n[[global]]\nname = "A"\ntype = "FOO"\n\n'
                       '[[global]]\nname = "B"\ntype = "BOOL"\nat = "%ZX0.0"\n')
        r = run("generate", desc, "-o", os.path.join(w.dir, "out"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("unknown type 'FOO'", r.stderr)
        self.assertIn("is not a located address", r.stderr)

    def test_unreadable_toml_names_its_line(self):
        w = Workspace()
        desc = w.write("project.toml", BASE + "\n[[global]\nname = 1\n")
        r = run("generate", desc, "-o", os.path.join(w.dir, "out"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, re.escape(desc) + r":8: ")
        self.assertFalse(w.exists("out"))


def retain_rows(plc_vars):
    """{enumerator: (offset, offset_old)} and the two identifiers of a plc_vars.inc."""
    rows = dict((m.group(1), (int(m.group(2)), int(m.group(3)))) for m in
                re.finditer(r"\{default_resource_(\w+), (\d+), (\d+)\}", plc_vars))
    ids = re.findall(r"const uint64_t retain_unique_id(?:_old)? = (0x[0-9A-F]+ull|0);",
                     plc_vars)
    return rows, [int(i.rstrip("ul"), 16) if i != "0" else 0 for i in ids]


class RetainLayoutTest(unittest.TestCase):
    def generate(self, w, globals_text):
        desc = w.write("project.toml", BASE + globals_text + PROGRAM)
        r = run("generate", desc, "-o", os.path.join(w.dir, "out"))
        self.assertEqual(r.returncode, 0, r.stderr)
        return retain_rows(w.read("out/plc_vars.inc"))

    def test_layout_is_kept_then_migrated_when_the_retained_set_changes(self):
        w = Workspace()
        w.write("p.cpp", "")
        v1 = ('[[global]]\nname = "A"\ntype = "INT"\nretain = true\n'
              '[[global]]\nname = "B"\ntype = "LREAL"\nretain = true\n'
              '[[global]]\nname = "C"\ntype = "BOOL"\nat = "%MX0.2"\nretain = true\n')
        rows1, (id1, old1) = self.generate(w, v1)
        self.assertEqual(rows1, {"A": (8, 0), "B": (10, 0), "C": (18, 0)})
        self.assertEqual(old1, 0)
        lock1 = w.read("retain.lock")
        self.assertEqual(tomllib.loads(lock1)["id"], id1)

        # Unchanged description (other edits aside): same identifier, lock untouched.
        rows, ids = self.generate(w, v1 + '[[global]]\nname = "N"\ntype = "INT"\n')
        self.assertEqual((rows, ids), (rows1, [id1, 0]))
        self.assertEqual(w.read("retain.lock"), lock1)

        # A removed, D added, B declared after C: a new identifier, the old one previous.
        v2 = ('[[global]]\nname = "C"\ntype = "BOOL"\nat = "%MX0.2"\nretain = true\n'
              '[[global]]\nname = "D"\ntype = "UDINT"\nretain = true\n'
              '[[global]]\nname = "B"\ntype = "LREAL"\nretain = true\n')
        rows2, (id2, old2) = self.generate(w, v2)
        self.assertEqual(rows2, {"C": (8, 18), "D": (9, 0), "B": (13, 10)})
        self.assertNotEqual(id2, id1)
        self.assertEqual(old2, id1)

        # Generating version 2 again changes nothing; a type change is a new layout.
        self.assertEqual(self.generate(w, v2), (rows2, [id2, id1]))
        rows3, (id3, old3) = self.generate(w, v2.replace('"UDINT"', '"DINT"'))
        self.assertEqual(old3, id2)
        self.assertEqual(rows3["D"], (9, 0), "a retyped variable is not read from storage")
        self.assertEqual(rows3["B"], (13, 13))

    def test_pinned_identifier_refuses_a_changed_layout(self):
        w = Workspace()
        w.write("p.cpp", "")
        pinned = BASE.replace('name = "t"', 'name = "t"\nretain_id = 0x1234')
        g = '[[global]]\nname = "A"\ntype = "INT"\nretain = true\n'
        desc = w.write("project.toml", pinned + g + PROGRAM)
        self.assertEqual(run("generate", desc, "-o", os.path.join(w.dir, "out")).returncode, 0)
        self.assertIn("0x0000000000001234ull", w.read("out/plc_vars.inc"))
        desc = w.write("project.toml", pinned + g.replace('"INT"', '"DINT"') + PROGRAM)
        r = run("generate", desc, "-o", os.path.join(w.dir, "out2"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("retain_id is pinned", r.stderr)
        self.assertFalse(w.exists("out2"))


class LiteralTest(unittest.TestCase):
    def test_iec_literals(self):
        cases = [
            ("TIME", "T#1h2m3s4ms5us", 3723004005), ("TIME", "T#1.5s", 1500000),
            ("TIME", "TIME#-10ms", -10000), ("DATE", "D#1970-01-02", 86400000000),
            ("TOD", "TOD#00:00:01.25", 1250000),
            ("DT", "DT#1970-01-01-00:01:00", 60000000),
            ("WORD", "16#BE_EF", 0xBEEF), ("BYTE", "2#1010", 10), ("INT", -32768, -32768),
            ("BOOL", "TRUE", True), ("REAL", 1.5, 1.5),
        ]
        for t, text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(plc_project.convert_value(t, text)[1], want)
        for t, bad in [("INT", 32768), ("USINT", -1), ("STRING", "x" * 81), ("TIME", "5ms"),
                       ("BOOL", 2), ("REAL", float("inf")), ("DATE", "D#2024-13-01")]:
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                plc_project.convert_value(t, bad)


class NewProjectTest(unittest.TestCase):
    def test_new_writes_a_project_that_generates(self):
        w = Workspace()
        target = os.path.join(w.dir, "my_machine")
        r = run("new", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("project.toml", "blink.cpp", "CMakeLists.txt", "CMakePresets.json"):
            self.assertTrue(os.path.isfile(os.path.join(target, name)), name)
        self.assertIn("plc_add_project(my_machine project.toml)",
                      w.read("my_machine/CMakeLists.txt"))
        r = run("generate", os.path.join(target, "project.toml"), "-o",
                os.path.join(w.dir, "out"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(w.exists("out/my_machine.vars.json"))
        self.assertEqual(run("new", target).returncode, 1, "an existing project is kept")


if __name__ == "__main__":
    unittest.main()
