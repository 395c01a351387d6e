#!/usr/bin/python3
"""Tests of plcc, the project compiler: the example's description gives the checked-in
example files byte for byte; broken descriptions fail with file, line, column and message
and write nothing; the retain layout is kept, and migrated, across versions; literals;
the command line.

    plcc_test.py PLCC
"""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest
import weakref

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
import plcc_workspace  # noqa: E402
from plcc_workspace import Workspace, run  # noqa: E402,F401

EXAMPLE_FILES = ["configuration.cpp", "configuration.h", "pous.inc", "plc_vars.inc",
                 "mem_def.h", "app_image.vars.json"]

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


class ExampleTest(unittest.TestCase):
    def test_example_description_gives_the_checked_in_files(self):
        with tempfile.TemporaryDirectory() as out:
            lock = os.path.join(out, "retain.lock")
            shutil.copy(os.path.join(ROOT, "project", "retain.lock"), lock)
            r = run("build", os.path.join(ROOT, "project", "project.toml"), "-o", out,
                    "--lock", lock)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in EXAMPLE_FILES:
                with open(os.path.join(ROOT, "project", name), "rb") as a, \
                        open(os.path.join(out, name), "rb") as b:
                    self.assertEqual(b.read(), a.read(), name)
            with open(lock, "rb") as a, open(os.path.join(ROOT, "project", "retain.lock"),
                                             "rb") as b:
                self.assertEqual(a.read(), b.read(), "the pinned identifier keeps the lock")

    def test_output_is_deterministic_and_independent_of_the_place(self):
        src = os.path.join(ROOT, "tests", "project", "all_types")
        outs = []
        for _ in range(2):
            w = Workspace()
            shutil.copytree(src, os.path.join(w.dir, "deep", "copy"))
            r = run("build", os.path.join(w.dir, "deep", "copy", "project.toml"), "-o",
                    os.path.join(w.dir, "out"))
            self.assertEqual(r.returncode, 0, r.stderr)
            outs.append({n: w.read(os.path.join("out", n)) for n in
                         os.listdir(os.path.join(w.dir, "out"))})
            self.assertNotIn(w.dir, "".join(outs[-1].values()))
        self.assertEqual(outs[0], outs[1])

    def test_a_directory_stands_for_its_project_toml(self):
        src = os.path.join(ROOT, "tests", "project", "all_types")
        w = Workspace()
        r = run("check", src)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run("check", w.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn(os.path.join(w.dir, "project.toml") + ": No such file or directory",
                      r.stderr)

    def test_unchanged_output_is_not_rewritten_and_the_depfile_names_the_inputs(self):
        w = Workspace()
        w.write("p.cpp", "")
        desc = w.write("project.toml", BASE + PROGRAM)
        out = os.path.join(w.dir, "out")
        dep = os.path.join(w.dir, "gen.d")
        self.assertEqual(run("build", desc, "-o", out, "--depfile", dep).returncode, 0)
        stamp = os.stat(os.path.join(out, "pous.inc")).st_mtime_ns
        os.utime(os.path.join(out, "pous.inc"), ns=(stamp - 10**9, stamp - 10**9))
        self.assertEqual(run("build", desc, "-o", out, "--depfile", dep).returncode, 0)
        self.assertEqual(os.stat(os.path.join(out, "pous.inc")).st_mtime_ns, stamp - 10**9)
        self.assertEqual(w.read("gen.d"), f"{out}/configuration.cpp: {desc} "
                         f"{w.dir}/retain.lock {w.dir}/p.cpp\n")




# What the tree's descriptions have always generated for their block parameters.
TREE_PARAMS = {
    "all_types": ["Pulse.PT = 3000ll", "Laps.PV = 5", "Loop.KP = 2.0", "Loop.TI = 1.0",
                  "Loop.Y_MAX = 100.0", "Loop.Y_MIN = 0.0", "Loop.CYCLE = 0.01"],
    "tank": ["Pid.KP = 1.0", "Pid.TI = 10.0", "Pid.TD = 0.0", "Pid.CYCLE = 0.05",
             "Pid.Y_MIN = 0.0", "Pid.Y_MAX = 100.0"],
    "axis": ["Power.Axis = resource_default_resource.Axis1", "Power.EnablePossive = true",
             "Power.EnableNegative = true", "State.Axis = resource_default_resource.Axis1"],
}


def param_lines(pous):
    return re.findall(r"^  data__->(\w+\.\w+ = .*);$", pous, re.M)


class BlockParamsTest(unittest.TestCase):
    def test_tree_descriptions_generate_the_same_parameters(self):
        root = os.path.join(ROOT, "tests", "project")
        for name in sorted(os.listdir(root)):
            if not os.path.exists(os.path.join(root, name, "project.toml")):
                continue
            with self.subTest(name):
                w = Workspace()
                shutil.copytree(os.path.join(root, name), os.path.join(w.dir, "src"))
                r = run("build", os.path.join(w.dir, "src", "project.toml"), "-o",
                        os.path.join(w.dir, "out"))
                self.assertEqual(r.returncode, 0, r.stderr)
                if name in TREE_PARAMS:
                    got = [x for x in param_lines(w.read("out/pous.inc"))
                           if not x.split(" ")[0].endswith(".value")]
                    self.assertEqual(got, TREE_PARAMS[name])

    def test_members_of_library_blocks_are_listed_by_path(self):
        w = Workspace()
        w.write("p.cpp", "")
        desc = w.write("project.toml", BASE + PROGRAM +
                       '\n[[program.var]]\nname = "Pid"\ntype = "PID2"\n'
                       '\n[[program.var]]\nname = "Power"\ntype = "MC_Power"\n'
                       '\n[[program.var]]\nname = "Power_Status"\ntype = "INT"\n')
        out = os.path.join(w.dir, "out")
        r = run("build", desc, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = {v["name"]: v for v in json.loads(w.read("out/t.vars.json"))["vars"]}
        for name, kind in [("P.Pid.PV", "REAL"), ("P.Pid.Yout", "REAL"), ("P.Pid.Yout_B", "BOOL"),
                           ("P.Power.Enable", "BOOL"), ("P.Power.Status", "BOOL"),
                           ("P.Power.ErrorID", "WORD")]:
            self.assertEqual((listed[name]["type"], listed[name]["forceable"]), (kind, True), name)
        self.assertNotIn("P.Power.Axis", listed)  # a reference, bound through params
        vars_inc = w.read("out/plc_vars.inc")
        self.assertIn("{&Main_P_1.Pid.Yout, 4, &plc_forced_member, {nullptr}, {0}, false},",
                      vars_inc)
        # A variable spelt like a member's enumerator keeps its own.
        self.assertIn("Main_P_1_Power_Status,", vars_inc)
        self.assertIn("Main_P_1_Power_Status_2,", vars_inc)
        self.assertIn("#define PLC_FORCED_MEMBERS 1", w.read("out/mem_def.h"))

    def test_typed_parameters_of_every_runtime_block_compile(self):
        w = Workspace()
        w.write("p.cpp", "")
        desc = w.write("project.toml", BASE + '\n[[global]]\nname = "G"\n'
                       'type = "AXES_GROUP_REF"\n' + PROGRAM + """
[[program.var]]
name = "W"
type = "MODBUS_WRITE_STRING"
params = { str = "caf\u00e9", StartAddress = "16#10", Timeout = 4000000000 }

[[program.var]]
name = "L"
type = "MC_MoveLinearAbsolute"
params = { AxesGroup = "G", Velocity = 5 }

[[program.var]]
name = "D"
type = "MC_MoveDirectRelative"
params = { AxesGroup = "G" }

[[program.var]]
name = "C"
type = "CTU_ULINT"
params = { PV = "16#FFFF_FFFF_FFFF_FFFF" }

[[program.var]]
name = "K"
type = "CTD_LINT"
params = { PV = "-9223372036854775808" }
""")
        out = os.path.join(w.dir, "out")
        r = run("build", desc, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A field is named in any case and written as the record spells it; each value is
        # written as its field's type takes it.
        self.assertEqual(param_lines(w.read("out/pous.inc")), [
            'W.Str = IEC_STRING{"caf\\351", 4}', "W.StartAddress = 16",
            "W.Timeout = 4000000000ll", "L.AxesGroup = resource_default_resource.G",
            "L.Velocity = 5", "D.AxesGroup = resource_default_resource.G",
            "C.PV = 18446744073709551615ull", "K.PV = (-9223372036854775807ll - 1)"])
        cxx = shutil.which("c++")
        if cxx:
            rt = os.path.join(ROOT, "runtime")
            c = subprocess.run([cxx, "-std=c++20", "-Wall", "-Wextra", "-Werror",
                                "-fsyntax-only", "-I", out, "-I", rt, "-I",
                                os.path.join(rt, "contract"), "-I", os.path.join(rt, "iec"), "-I", os.path.join(rt, "sys_lib"),
                                os.path.join(out, "configuration.cpp")],
                               capture_output=True, text=True)
            self.assertEqual(c.returncode, 0, c.stderr)


def block_var(block, params):
    """PROGRAM with one instance T of `block` taking `params` (its line 17 after BASE)."""
    return PROGRAM + f'\n[[program.var]]\nname = "T"\ntype = "{block}"\nparams = {params}\n'


# Each case: description text (after BASE), expected line and column, and the message.
BROKEN = [
    ("misspelt task key",
     '[[task]]\nname = "Slow"\nintervall = "T#1s"\n' + PROGRAM,
     10, 1, "task 'Slow': unknown key 'intervall'"),
    ("watchdog not a duration",
     '[[task]]\nname = "Slow"\ninterval = "T#1s"\nwatchdog = 200\n' + PROGRAM,
     11, 12, "task 'Slow': '200' is not a duration literal such as T#5ms"),
    ("unknown type",
     '[[global]]\nname = "A"\ntype = "INTEGER"\n' + PROGRAM,
     10, 8, "global 'A': unknown type 'INTEGER'"),
    ("overlapping locations",
     '[[global]]\nname = "W"\ntype = "WORD"\nat = "%MW1"\n\n'
     '[[global]]\nname = "X"\ntype = "BOOL"\nat = "%MX3.7"\n' + PROGRAM,
     16, 6, "global 'X': %MX3.7 overlaps %MW1 of 'W'"),
    ("same bit twice",
     '[[global]]\nname = "X"\ntype = "BOOL"\nat = "%IX0.1"\n\n'
     '[[global]]\nname = "Y"\ntype = "BOOL"\nat = "%IX0.1"\n' + PROGRAM,
     16, 6, "global 'Y': %IX0.1 overlaps %IX0.1 of 'X'"),
    ("name the generated C++ reserves",
     '[[global]]\nname = "long"\ntype = "INT"\n' + PROGRAM,
     9, 8, "global: 'long' cannot be a name: the C++ the project is compiled to reserves it "
     "(choose another, for example 'long_1')"),
    ("duplicate name",
     '[[global]]\nname = "A"\ntype = "INT"\n\n[[global]]\nname = "A"\ntype = "DINT"\n'
     + PROGRAM,
     12, 1, "global 'A': duplicate name (first declared at line 8)"),
    ("duplicate program variable",
     PROGRAM + '\n[[program.var]]\nname = "V"\ntype = "INT"\n\n'
     '[[program.var]]\nname = "V"\ntype = "INT"\n',
     18, 1, "variable 'P.V': duplicate name (first declared at line 14)"),
    ("tag on a block instance",
     PROGRAM + '\n[[program.var]]\nname = "T"\ntype = "TON"\ntag = "t"\n',
     17, 7, "variable 'P.T': a tag on a non-monitorable variable (a TON instance is not in "
     "var_list)"),
    ("retain on a block that holds pointers",
     PROGRAM + '\n[[program.var]]\nname = "Power"\ntype = "MC_Power"\nretain = true\n',
     17, 10, "variable 'P.Power': a MC_Power instance cannot take 'retain': its record holds "
     "pointers to the host's objects, which do not survive a restart (retain the values it "
     "needs through variables)"),
    ("tag on a constant",
     '[[global]]\nname = "K"\ntype = "INT"\nconstant = true\ninit = 1\ntag = "k"\n' + PROGRAM,
     13, 7, "global 'K': a tag on a non-monitorable variable (a constant is not in var_list)"),
    ("tag published twice",
     '[[global]]\nname = "A"\ntype = "INT"\ntag = "x"\n\n'
     '[[global]]\nname = "B"\ntype = "INT"\ntag = "x"\n' + PROGRAM,
     16, 7, "variable 'B': tag 'x' is already published by 'A'"),
    ("area beyond its size",
     '[areas]\nQ = 8\n\n[[global]]\nname = "O"\ntype = "DWORD"\nat = "%QD2"\n' + PROGRAM,
     14, 6, "global 'O': %QD2 lies beyond the output area (8 bytes)"),
    ("location that does not fit the type",
     '[[global]]\nname = "R"\ntype = "REAL"\nat = "%MW0"\n' + PROGRAM,
     11, 6, "global 'R': %MW0 does not fit a REAL (X holds a BOOL; B, W, D, L hold types of "
     "1, 2, 4, 8 bytes)"),
    ("bit address without its bit",
     '[[global]]\nname = "B"\ntype = "BOOL"\nat = "%IX4"\n' + PROGRAM,
     11, 6, "global 'B': '%IX4': a bit address needs its bit number, as in %IX0.3"),
    ("program body missing",
     '[[program]]\nname = "P"\ntask = "Main"\nbody = "nowhere.cpp"\n',
     11, 8, "program 'P': the program body 'nowhere.cpp' is missing (no such file beside the "
     "description)"),
    ("program without body",
     '[[program]]\nname = "P"\ntask = "Main"\n',
     8, 1, "program 'P': the program body is missing ('body' names its C++ file)"),
    ("program in an unknown task",
     '[[program]]\nname = "P"\ntask = "Fast"\nbody = "p.cpp"\n',
     10, 8, "program 'P': unknown task 'Fast'"),
    ("external without global",
     '[[program]]\nname = "P"\ntask = "Main"\nbody = "p.cpp"\nexternals = ["Nope"]\n',
     12, 14, "program 'P' external 'Nope': no global or system variable of that name"),
    ("initial value out of range",
     '[[global]]\nname = "S"\ntype = "SINT"\ninit = 200\n' + PROGRAM,
     11, 8, "global 'S': bad initial value: 200 is outside SINT (-128 to 127)"),
    ("bad interval",
     '[[task]]\nname = "Slow"\ninterval = "10ms"\n' + PROGRAM,
     10, 12, "task 'Slow': '10ms' is not a duration literal such as T#5ms"),
    ("retained constant",
     '[[global]]\nname = "K"\ntype = "INT"\nconstant = true\ninit = 1\nretain = true\n'
     + PROGRAM,
     13, 10, "global 'K': a constant cannot be retain"),
    ("unknown area",
     PROGRAM.replace('[[program]]', '[areas]\nX = 8\n\n[[program]]'),
     10, 1, "area 'X': unknown area (I, M or Q)"),
    ("block parameter that is not a field name",
     PROGRAM + '\n[[program.var]]\nname = "T"\ntype = "TON"\nparams = { "P T" = 1 }\n',
     17, 12, "variable 'P.T': parameter 'P T' is not a field name"),
    ("constant without a value",
     '[[global]]\nname = "K"\ntype = "INT"\nconstant = true\n' + PROGRAM,
     8, 1, "global 'K': a constant needs an initial value"),
    ("bad block parameter",
     PROGRAM + '\n[[program.var]]\nname = "T"\ntype = "TON"\nparams = { PT = "T#5x" }\n',
     17, 17, "variable 'P.T': parameter PT: 'T#5x' is not a duration literal such as T#5ms"),
    ("fractional number on a duration",
     block_var("TON", "{ PT = 1.5 }"),
     17, 17, "variable 'P.T': parameter PT: 1.5 is not a duration literal such as T#5ms"),
    ("bare integer on a duration",
     block_var("TON", "{ PT = 3 }"),
     17, 17, "variable 'P.T': parameter PT: 3 is not a duration literal such as T#5ms"),
    ("duration on a counter's preset",
     block_var("CTU_DINT", '{ PV = "T#5s" }'),
     17, 17, "variable 'P.T': parameter PV: 'T#5s' is not an integer literal"),
    ("preset beyond its type",
     block_var("CTU_SINT", "{ CU = true, PV = 300 }"),
     17, 28, "variable 'P.T': parameter PV: 300 is outside SINT (-128 to 127)"),
    ("duration on a REAL",
     block_var("PID2", '{ KP = "T#1s" }'),
     17, 17, "variable 'P.T': parameter KP: 'T#1s' is not a real literal"),
    ("field the block does not have",
     block_var("TON", '{ IN = false, PX = "T#1s" }'),
     17, 24, "variable 'P.T': a TON has no field 'PX' (did you mean 'PT'?); its fields are "
     "IN, PT, Q, ET"),
    ("field far from every field",
     block_var("CTU_DINT", "{ Preset = 5 }"),
     17, 12, "variable 'P.T': a CTU_DINT has no field 'Preset'; its fields are CU, R, PV, Q, CV"),
    ("field the runtime keeps to itself",
     block_var("MC_MoveAbsolute", "{ Direction = 1 }"),
     17, 12, "variable 'P.T': parameter Direction: a MC_DIRECTION field cannot be set through "
     "'params'"),
    ("number on a reference field",
     block_var("MC_Power", "{ Axis = 1 }"),
     17, 19, "variable 'P.T': parameter Axis: takes the name of an AXIS_REF global "
     "(Axis = \"Axis1\"), not 1"),
    ("group on an axis field",
     '[[global]]\nname = "G"\ntype = "AXES_GROUP_REF"\n' + block_var("MC_Power", '{ Axis = "G" }'),
     20, 19, "variable 'P.T': parameter Axis: takes the name of an AXIS_REF global "
     "(Axis = \"Axis1\"), not 'G', an AXES_GROUP_REF"),
    ("reference record on a REAL field",
     '[[global]]\nname = "Axis1"\ntype = "AXIS_REF"\n'
     + block_var("MC_MoveRelative", '{ Axis = "Axis1", Distance = "Axis1" }'),
     20, 39, "variable 'P.T': parameter Distance: 'Axis1' is an AXIS_REF global, and Distance "
     "is a REAL"),
    ("unknown table",
     '[[globals]]\nname = "A"\n' + PROGRAM,
     8, 1, "table 'globals': unknown table (expected one of areas, global, program, project, "
     "resource, system, task)"),
    ("located program variable",
     PROGRAM + '\n[[program.var]]\nname = "V"\ntype = "BOOL"\nat = "%MX0.0"\n',
     17, 6, "variable 'P.V': only global variables can be located"),
    ("reference record as an external",
     '[[global]]\nname = "Axis"\ntype = "AXIS_REF"\n\n[[program]]\nname = "P"\n'
     'task = "Main"\nbody = "p.cpp"\nexternals = ["Axis"]\n',
     16, 14, "program 'P' external 'Axis': a AXIS_REF is bound to blocks through their "
     "'params' (Axis = \"Axis\"), not used as an external"),
    ("string system variable",
     '[[system]]\nname = "S"\ntype = "STRING"\n' + PROGRAM,
     10, 8, "system variable 'S': a system variable cannot be a STRING"),
    ("duplicate instance",
     '[[global]]\nname = "Main_P_1"\ntype = "INT"\n' + PROGRAM,
     12, 1, "program 'P': duplicate name 'Main_P_1'"),
]


class BrokenDescriptionTest(unittest.TestCase):
    def test_each_error_names_file_line_column_and_writes_nothing(self):
        for label, text, line, column, message in BROKEN:
            with self.subTest(label):
                w = Workspace()
                w.write("p.cpp", "// body\n")
                desc = w.write("project.toml", BASE + "\n" + text)
                r = run("build", desc, "-o", os.path.join(w.dir, "out"))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"{desc}:{line}:{column}: error: {message}\n", r.stderr)
                # The source line and a caret under the column follow the heading.
                src = (BASE + "\n" + text).split("\n")[line - 1]
                self.assertIn(f"{message}\n{src}\n{' ' * (column - 1)}^\n", r.stderr)
                self.assertFalse(w.exists("out"), "nothing written")
                self.assertFalse(w.exists("retain.lock"), "no lock written")

    def test_every_error_is_reported_at_once_in_position_order(self):
        w = Workspace()
        desc = w.write("project.toml", BASE + '\n[[global]]\nname = "A"\ntype = "FOO"\n\n'
                       '[[global]]\nname = "B"\ntype = "BOOL"\nat = "%ZX0.0"\n')
        r = run("check", desc)
        self.assertEqual(r.returncode, 1)
        first = r.stderr.index(":10:8: error: global 'A': unknown type 'FOO'")
        second = r.stderr.index(":15:6: error: global 'B': '%ZX0.0' is not a located address")
        self.assertLess(first, second)

    def test_unreadable_toml_names_its_line_and_column(self):
        w = Workspace()
        desc = w.write("project.toml", BASE + "\n[[global]\nname = 1\n")
        r = run("build", desc, "-o", os.path.join(w.dir, "out"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, re.escape(desc) + r":8:\d+: error: ")
        self.assertFalse(w.exists("out"))
        # A header without its name, which the TOML reader itself does not survive.
        desc = w.write("project.toml", BASE + "\n[[\n")
        r = run("check", desc)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{desc}:8:3: error: expected the name of the table after '['", r.stderr)
        # A '}' where an array expects a value, which the reader asserts (and in a release
        # build assumes) away; a '}' closing an inline table inside an array is fine.
        for text, column in (("x = [}", 6), ("x = [1, }", 9), ("x = [[1], [}]]", 12),
                             ("x = {a = [2, }", 14)):
            desc = w.write("project.toml", BASE + "\n" + text + "\n")
            r = run("check", desc)
            self.assertEqual(r.returncode, 1, text)
            self.assertIn(f"{desc}:8:{column}: error: '}}' in an array: it ends with ']'",
                          r.stderr)
        desc = w.write("project.toml", BASE + '\nx = [{a = 1}, {}]\n')
        self.assertNotIn("in an array", run("check", desc).stderr)
        # Quotes that start no value are no string for the reader: outside ASCII is refused
        # in them, and kept in the strings of a value, an array or an inline table.
        for text, column in (('x = -"\u00e9"', 7), ('x = ["a", 1"\u00e9"]', 13)):
            desc = w.write("project.toml", BASE + "\n" + text + "\n")
            self.assertIn(f"{desc}:8:{column}: error: a character outside ASCII belongs in a "
                          "string value or a comment", run("check", desc).stderr)
        desc = w.write("project.toml", BASE + '\nx = ["\u00e9", {a = "\u00e9"}]\n')
        self.assertNotIn("outside ASCII", run("check", desc).stderr)
        # Outside ASCII only in string values and comments (where the reader is safe).
        desc = w.write("project.toml", BASE + '# caf\u00e9\nt\u00e9 = "\u00e9"\n')
        r = run("check", desc)
        self.assertIn(f"{desc}:8:2: error: a character outside ASCII belongs in a string value "
                      "or a comment", r.stderr)

    def test_json_diagnostics(self):
        w = Workspace()
        w.write("p.cpp", "")
        desc = w.write("project.toml", BASE + '\n[[global]]\nname = "S"\ntype = "SINT"\n'
                       'init = 200\n' + PROGRAM)
        r = run("--diagnostics-format=json", "check", desc)
        self.assertEqual(r.returncode, 1)
        d = json.loads(r.stderr)["diagnostics"]
        self.assertEqual([(x["line"], x["column"], x["severity"]) for x in d],
                         [(11, 8, "error")])
        self.assertIn("200 is outside SINT", d[0]["message"])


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
        r = run("build", desc, "-o", os.path.join(w.dir, "out"))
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

    def test_a_retained_block_is_one_item_migrated_by_name_type_and_size(self):
        w = Workspace()
        w.write("p.cpp", "")

        def generate(globals_text, block):
            desc = w.write("project.toml", BASE + globals_text + PROGRAM +
                           f'\n[[program.var]]\nname = "Batch"\ntype = "{block}"\n'
                           'retain = true\n')
            r = run("build", desc, "-o", os.path.join(w.dir, "out"))
            self.assertEqual(r.returncode, 0, r.stderr)
            rows = dict((m.group(1), (int(m.group(2)), int(m.group(3)))) for m in re.finditer(
                r"\{(\w+), (\d+), (\d+)\}", w.read("out/plc_vars.inc")))
            return rows, tomllib.loads(w.read("retain.lock"))["items"]

        rows, items = generate("", "CTU")
        self.assertEqual(rows["Main_P_1_Batch"], (8, 0))
        self.assertEqual(items, [{"name": "P.Batch", "type": "CTU:12", "offset": 8}])
        # A retained global before it moves the record; its old place is where it is read.
        rows, _ = generate('[[global]]\nname = "G"\ntype = "LREAL"\nretain = true\n', "CTU")
        self.assertEqual((rows["default_resource_G"], rows["Main_P_1_Batch"]), ((8, 0), (16, 8)))
        # Another block (another record) under the same name starts fresh.
        rows, items = generate('[[global]]\nname = "G"\ntype = "LREAL"\nretain = true\n',
                               "CTU_DINT")
        self.assertEqual(rows["Main_P_1_Batch"], (16, 0))
        self.assertEqual(items[1]["type"], "CTU_DINT:20")

    def test_a_broken_lock_is_an_error_of_the_lock_file(self):
        w = Workspace()
        w.write("p.cpp", "")
        lock = w.write("retain.lock", "id = [\n")
        desc = w.write("project.toml", BASE + PROGRAM)
        r = run("build", desc, "-o", os.path.join(w.dir, "out"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{lock}:1:", r.stderr)
        self.assertFalse(w.exists("out"))

    def test_pinned_identifier_refuses_a_changed_layout(self):
        w = Workspace()
        w.write("p.cpp", "")
        pinned = BASE.replace('name = "t"', 'name = "t"\nretain_id = 0xF234567890ABCDEF')
        g = '[[global]]\nname = "A"\ntype = "INT"\nretain = true\n'
        desc = w.write("project.toml", pinned + g + PROGRAM)
        self.assertEqual(run("build", desc, "-o", os.path.join(w.dir, "out")).returncode, 0)
        self.assertIn("0xF234567890ABCDEFull", w.read("out/plc_vars.inc"))
        desc = w.write("project.toml", pinned + g.replace('"INT"', '"DINT"') + PROGRAM)
        r = run("build", desc, "-o", os.path.join(w.dir, "out2"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{desc}:3:13: error: project: the retained layout changed but "
                      "retain_id is pinned", r.stderr)
        self.assertFalse(w.exists("out2"))


class LiteralTest(unittest.TestCase):
    def init_of(self, type_name, literal):
        w = Workspace()
        w.write("p.cpp", "")
        desc = w.write("project.toml", BASE + f'[[global]]\nname = "V"\ntype = "{type_name}"\n'
                       f"init = {literal}\n" + PROGRAM)
        r = run("build", desc, "-o", os.path.join(w.dir, "out"))
        if r.returncode != 0:
            return None, r.stderr
        m = re.search(r"resource_default_resource\.V\.value = (.*);", w.read(
            "out/configuration.cpp"))
        return m.group(1), r.stderr

    def test_iec_literals(self):
        cases = [
            ("TIME", '"T#1h2m3s4ms5us"', "3723004005ll"), ("TIME", '"T#1.5s"', "1500000ll"),
            ("TIME", '"TIME#-10ms"', "-10000ll"), ("DATE", '"D#1970-01-02"', "86400000000ll"),
            ("TOD", '"TOD#00:00:01.25"', "1250000ll"),
            ("DT", '"DT#1970-01-01-00:01:00"', "60000000ll"),
            ("WORD", '"16#BE_EF"', "48879"), ("BYTE", '"2#1010"', "10"),
            ("INT", "-32768", "-32768"), ("DINT", "-2147483648", "(-2147483647 - 1)"),
            ("LINT", "-9223372036854775808", "(-9223372036854775807ll - 1)"),
            ("UDINT", "4294967295", "4294967295u"), ("ULINT", '"16#FFFFFFFFFFFFFFFF"',
                                                     "18446744073709551615ull"),
            ("BOOL", '"TRUE"', "true"), ("REAL", "1.5", "1.5f"), ("LREAL", "1e16", "1e+16"),
            ("LREAL", "0.0001", "0.0001"), ("REAL", "3", "3.0f"), ("LREAL", "1e-5", "1e-05"),
            ("STRING", '"a\\"b\\u00e9"', 'IEC_STRING{"a\\"b\\351", 4}'),
        ]
        for t, text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.init_of(t, text)[0], want)
        for t, bad in [("INT", "32768"), ("USINT", "-1"), ("STRING", '"' + "x" * 81 + '"'),
                       ("TIME", '"5ms"'), ("BOOL", "2"), ("REAL", "inf"),
                       ("DATE", '"D#2024-13-01"'), ("BYTE", '"8#9"'), ("REAL", "1e39"),
                       ("STRING", '"\\u20ac"')]:
            with self.subTest(bad=bad):
                got, err = self.init_of(t, bad)
                self.assertIsNone(got)
                self.assertIn("bad initial value", err)


    def test_reals_are_written_as_their_shortest_round_trip_text(self):
        # The C text of a REAL or LREAL is the shortest decimal that reads back as the same
        # double, in Python's repr form (exponent below 1e-4 and from 1e16), whatever the
        # magnitude.
        rng = random.Random(7)
        values = [rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30) for _ in range(300)]
        values += [0.1, 1e16, 1e15, 1e-4, 1e-5, 123456789012345678.0, 5e-324, 2.0 ** 60, -0.0]
        w = Workspace()
        w.write("p.cpp", "")
        text = "".join(f'[[global]]\nname = "G{i}"\ntype = "LREAL"\ninit = {v!r}\n'
                       for i, v in enumerate(values))
        desc = w.write("project.toml", BASE + text + PROGRAM)
        r = run("build", desc, "-o", os.path.join(w.dir, "out"))
        self.assertEqual(r.returncode, 0, r.stderr)
        got = dict(re.findall(r"resource_default_resource\.G(\d+)\.value = (.*);",
                              w.read("out/configuration.cpp")))
        for i, v in enumerate(values):
            want = repr(v) if ("e" in repr(v) or "." in repr(v)) else repr(v) + ".0"
            self.assertEqual(got[str(i)], want)


class CommandLineTest(unittest.TestCase):
    def test_bad_command_lines_exit_2_and_help_exits_0(self):
        self.assertEqual(run().returncode, 2)
        self.assertEqual(run("frobnicate").returncode, 2)
        self.assertEqual(run("build", "project.toml").returncode, 2, "no -o")
        self.assertEqual(run("--diagnostics-format=xml", "check", "x").returncode, 2)
        h = run("--help")
        self.assertEqual(h.returncode, 0)
        for word in ("build", "check", "new", "--diagnostics-format"):
            self.assertIn(word, h.stdout)

    def test_check_writes_nothing(self):
        w = Workspace()
        w.write("p.cpp", "")
        desc = w.write("project.toml", BASE + '[[global]]\nname = "A"\ntype = "INT"\n'
                       'retain = true\n' + PROGRAM)
        self.assertEqual(run("check", desc).returncode, 0)
        self.assertEqual(sorted(os.listdir(w.dir)), ["p.cpp", "project.toml"])

    def test_missing_description_and_unwritable_output_exit_1(self):
        w = Workspace()
        self.assertEqual(run("check", os.path.join(w.dir, "none.toml")).returncode, 1)
        w.write("p.cpp", "")
        desc = w.write("project.toml", BASE + PROGRAM)
        w.write("file", "")
        r = run("build", desc, "-o", os.path.join(w.dir, "file", "out"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("plcc: ", r.stderr)


class NewProjectTest(unittest.TestCase):
    def test_new_writes_a_project_that_builds(self):
        w = Workspace()
        target = os.path.join(w.dir, "my-machine")
        r = run("new", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("project.toml", "blink.cpp", "CMakeLists.txt", "CMakePresets.json",
                     ".gitignore"):
            self.assertTrue(os.path.isfile(os.path.join(target, name)), name)
        self.assertIn("plc_add_project(my_machine project.toml)",
                      w.read("my-machine/CMakeLists.txt"))
        presets = json.loads(w.read("my-machine/CMakePresets.json"))
        self.assertEqual([p["name"] for p in presets["configurePresets"]],
                         ["host", "cortex-m7"])
        r = run("build", os.path.join(target, "project.toml"), "-o",
                os.path.join(w.dir, "out"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(w.exists("out/my_machine.vars.json"))
        self.assertEqual(run("new", target).returncode, 1, "an existing project is kept")
        prefixes = {p["name"]: p["cacheVariables"]["CMAKE_PREFIX_PATH"]
                    for p in presets["configurePresets"]}
        self.assertEqual(prefixes, {"host": "$env{PLC_RUNTIME_PREFIX}/host",
                                    "cortex-m7": "$env{PLC_RUNTIME_PREFIX}/cortex-m7"},
                         "a plcc of a build tree knows no installation")

    def test_presets_of_an_installed_plcc_point_at_its_installation(self):
        # An installation named after its package has its sibling for the other preset;
        # any other name leaves the other preset to an environment variable.
        for dirname in ("host", "cortex-m7", "plc-runtime"):
            with self.subTest(dirname):
                w = Workspace()
                prefix = os.path.join(w.dir, "opt", dirname)
                w.write(os.path.join("opt", dirname, "lib", "cmake", "PlcRuntime",
                                     "PlcRuntimeConfig.cmake"), "")
                os.makedirs(os.path.join(prefix, "bin"))
                plcc = os.path.join(prefix, "bin", "plcc")
                shutil.copy(PLCC, plcc)
                r = subprocess.run([plcc, "new", os.path.join(w.dir, "m")], capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                presets = json.loads(w.read("m/CMakePresets.json"))["configurePresets"]
                prefixes = {p["name"]: p["cacheVariables"]["CMAKE_PREFIX_PATH"]
                            for p in presets}
                own = [n for n, v in prefixes.items() if v == prefix]
                self.assertEqual(len(own), 1, prefixes)
                other = "cortex-m7" if own[0] == "host" else "host"
                if dirname == own[0]:
                    want = os.path.join(w.dir, "opt", other)
                else:
                    want = "$env{PLC_RUNTIME_" + other.upper().replace("-", "_") + "}"
                self.assertEqual(prefixes[other], want)
                m7 = next(p for p in presets if p["name"] == "cortex-m7")
                self.assertEqual(m7["toolchainFile"], prefixes["cortex-m7"] +
                                 "/share/plc_runtime/cmake/cortex-m7.cmake")


class AreaSizeTest(unittest.TestCase):
    """An area the description gives no size grows to its highest located byte, rounded up
    to 8 bytes (8 at least, 65536 at most)."""

    def test_default_sizes_follow_the_highest_located_address(self):
        cases = [  # (located global or None, type, size of the marker area or the error)
            (None, "BYTE", 8),
            ("%MB7", "BYTE", 8),
            ("%MB8", "BYTE", 16),
            ("%MX8.0", "BOOL", 16),
            ("%ML1", "LWORD", 16),
            ("%MD5", "DWORD", 24),
            ("%MB65535", "BYTE", 65536),
            ("%MB65536", "BYTE", "%MB65536 lies beyond the marker area (65536 bytes)"),
        ]
        for at, type_name, want in cases:
            with self.subTest(at=at):
                w = Workspace()
                w.write("p.cpp", "")
                g = f'[[global]]\nname = "V"\ntype = "{type_name}"\n'
                if at:
                    g += f'at = "{at}"\n'
                desc = w.write("project.toml", BASE + g + PROGRAM)
                r = run("build", desc, "-o", os.path.join(w.dir, "out"))
                if isinstance(want, str):
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(want, r.stderr)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                m = re.search(r"markers \(%M, (\d+) bytes\)", w.read("out/mem_def.h"))
                self.assertEqual(int(m.group(1)), want)


class ProjectFieldsTest(unittest.TestCase):
    def build(self, text):
        w = Workspace()
        w.write("p.cpp", "")
        desc = w.write("project.toml", text)
        r = run("build", desc, "-o", os.path.join(w.dir, "out"))
        return w, desc, r

    def test_title_is_a_sentence_or_absent(self):
        cases = [  # (title line or None, the title in mem_def.h or the error)
            (None, "project t"),
            ('title = "The tank"', "The tank"),
            ('title = ""', "error"),
            ("title = 5", "error"),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                text = BASE.replace('name = "t"\n', 'name = "t"\n' + line + "\n") if line \
                    else BASE
                w, desc, r = self.build(text + PROGRAM)
                if want == "error":
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(f"{desc}:3:9: error: project: 'title' is a sentence naming "
                                  "the project", r.stderr)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"Located areas of {want}:", w.read("out/mem_def.h"))

    def test_an_axis_without_an_init_is_a_new_axis(self):
        w, _, r = self.build(BASE + '[[global]]\nname = "A"\ntype = "AXIS_REF"\n\n'
                             '[[global]]\nname = "B"\ntype = "AXIS_REF"\ninit = 0\n' + PROGRAM)
        self.assertEqual(r.returncode, 0, r.stderr)
        cfg = w.read("out/configuration.cpp")
        self.assertIn("resource_default_resource.A.index = -1;", cfg)
        self.assertIn("resource_default_resource.B.index = 0;", cfg)


    def test_an_unpinned_build_keeps_the_identifier_its_lock_holds(self):
        # Pinned once, then unpinned with the same retained set: the lock's identifier stays,
        # so the image still reads what the pinned one saved.
        pinned = BASE.replace('name = "t"', 'name = "t"\nretain_id = 0xF234567890ABCDEF')
        g = '[[global]]\nname = "A"\ntype = "INT"\nretain = true\n'
        w = Workspace()
        w.write("p.cpp", "")
        desc = w.write("project.toml", pinned + g + PROGRAM)
        self.assertEqual(run("build", desc, "-o", os.path.join(w.dir, "out")).returncode, 0)
        lock = w.read("retain.lock")
        desc = w.write("project.toml", BASE + g + PROGRAM)
        r = run("build", desc, "-o", os.path.join(w.dir, "out2"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("retain_unique_id = 0xF234567890ABCDEFull;", w.read("out2/plc_vars.inc"))
        self.assertEqual(w.read("retain.lock"), lock)

if __name__ == "__main__":
    PLCC = plcc_workspace.PLCC = os.path.abspath(sys.argv.pop(1))
    unittest.main()
