#!/usr/bin/python3
"""Tests of tools/mutate.py: which places each operator mutates (never comments, strings,
templates or preprocessor lines), the line and function restrictions, and a whole in-place run
on a small CMake project that kills one mutant, lets an equivalent one survive and leaves the
source byte for byte as it was."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import mutate  # noqa: E402

SOURCE = textwrap.dedent("""\
    #include <vector>  // a < b in a comment
    // if (x == 1) return false;
    namespace {
    constexpr int kTable[3] = {1, 2, 3};
    }

    int clamp(int v, int hi) {
      const char* s = "a < b == c";
      std::vector<int> w;
      if (v > hi) return hi;
      count(v);
      return v;
    }

    bool check(int v) {
      while (v != 0) v = v / 2;
      if (v < 0) return false;
      return true;
    }

    std::string why(int v) {
      if (v >= 3) return "too big";
      return {};
    }
    """)


def changes(mutants):
    return {(m.line, m.op, m.original, m.replacement) for m in mutants}


class FindMutants(unittest.TestCase):
    def setUp(self):
        self.mutants = mutate.find_mutants("x.cpp", SOURCE)

    def test_each_operator_at_its_places(self):
        c = changes(self.mutants)
        for expected in [
            (10, "negate-cmp", ">", "<="),
            (10, "boundary", ">", ">="),
            (10, "negate-cond", "v > hi", "!(v > hi)"),
            (11, "remove-stmt", "count(v);", "{}"),
            (10, "remove-stmt", "if (v > hi) return hi;", "{}"),
            (16, "negate-cmp", "!=", "=="),
            (16, "const", "2", "3"),
            (16, "const", "2", "1"),
            (17, "error-success", "return false", "return true"),
            (17, "boundary", "<", "<="),
            (22, "error-success", 'return "too big"', "return {}"),
            (22, "boundary", ">=", ">"),
        ]:
            self.assertIn(expected, c)

    def test_comments_strings_templates_and_declarations_are_left(self):
        for m in self.mutants:
            self.assertNotIn(m.line, (1, 2, 4, 8, 9), m.describe())
        # `const` on a 0: never below zero
        self.assertFalse([m for m in self.mutants if m.op == "const" and m.replacement.startswith("-")])
        # `return true`, `return v` and `return {}` are no error returns
        ok = [m for m in self.mutants if m.op == "error-success"]
        self.assertEqual(sorted(m.line for m in ok), [17, 22])

    def test_functions_and_lines(self):
        self.assertEqual({m.function for m in self.mutants}, {"clamp", "check", "why"})
        self.assertEqual(mutate.parse_spec("a/b.cpp:3-5,9@f,g"), ("a/b.cpp", [(3, 5), (9, 9)], ["f", "g"]))
        self.assertEqual(mutate.parse_spec("a/b.cpp"), ("a/b.cpp", [], []))

    def test_the_sample_is_fixed_by_its_seed(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.cpp")
            with open(path, "w") as f:
                f.write(SOURCE)
            run = lambda seed: subprocess.run(
                [sys.executable, os.path.join(HERE, "mutate.py"), "--source", d, "--list",
                 "--sample", "5", "--seed", str(seed), "x.cpp"],
                stdout=subprocess.PIPE, text=True, check=True).stdout
            self.assertEqual(run(3), run(3))
            self.assertNotEqual(run(3), run(4))
            self.assertTrue(run(3).endswith("5 mutants\n"))


PROJECT_CMAKE = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.16)
    project(m CXX)
    enable_testing()
    add_executable(t t.cpp lib.cpp)
    add_test(NAME small.t COMMAND t)
    set_tests_properties(small.t PROPERTIES LABELS small)
    """)
PROJECT_LIB = textwrap.dedent("""\
    int clamp(int v, int hi) {
      if (v > hi) return hi;
      return v;
    }
    """)
PROJECT_TEST = textwrap.dedent("""\
    int clamp(int v, int hi);
    int main() { return clamp(12, 10) == 10 && clamp(3, 10) == 3 ? 0 : 1; }
    """)


@unittest.skipUnless(shutil.which("cmake") and shutil.which("ctest") and shutil.which("c++"),
                     "cmake, ctest or c++ missing")
class InPlaceRun(unittest.TestCase):
    def test_kills_reports_survivors_and_restores_the_source(self):
        with tempfile.TemporaryDirectory() as d:
            for name, text in (("CMakeLists.txt", PROJECT_CMAKE), ("lib.cpp", PROJECT_LIB),
                               ("t.cpp", PROJECT_TEST)):
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            build = os.path.join(d, "build")
            subprocess.run(["cmake", "-S", d, "-B", build], stdout=subprocess.DEVNULL, check=True)
            report = os.path.join(d, "r.json")
            r = subprocess.run(
                [sys.executable, os.path.join(HERE, "mutate.py"), "--source", d, "--build-dir",
                 build, "-L", "small", "-j", "2", "--json", report, "lib.cpp"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(r.returncode, 0, r.stdout)
            with open(os.path.join(d, "lib.cpp")) as f:
                self.assertEqual(f.read(), PROJECT_LIB)
            self.assertFalse([n for n in os.listdir(d) if "mutate-" in n])
            with open(report) as f:
                done = json.load(f)
            by = {(m["op"], m["replacement"]): m["status"] for m in done["mutants"]}
            self.assertEqual(by[("negate-cmp", "<=")], "killed")
            self.assertEqual(by[("negate-cond", "!(v > hi)")], "killed")
            # v == hi gives hi either way: an equivalent mutant, reported as surviving
            self.assertEqual(by[("boundary", ">=")], "survived")
            self.assertIn("lib.cpp:2: [clamp] boundary: `>` -> `>=`", r.stdout)
            self.assertEqual(done["killed"] + done["survived"],
                             sum(1 for m in done["mutants"] if m["status"] != "build-failed"))
            # the build dir matches the restored source again
            t = subprocess.run(["ctest", "--test-dir", build], stdout=subprocess.DEVNULL)
            self.assertEqual(t.returncode, 0)


if __name__ == "__main__":
    unittest.main()
