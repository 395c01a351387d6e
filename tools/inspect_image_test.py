#!/usr/bin/python3
"""Self-test of the image inspector: the delivered image passes, and deliberately broken
copies of it fail with exactly the check that names the fault.

Environment: PLC_IMAGE_ELF, PLC_IMAGE_BIN (the delivered image), PLC_TOOL_PREFIX (optional).
"""

import copy
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
INSPECTOR = os.path.join(HERE, "inspect_image.py")
sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, HERE)
import inspect_image  # noqa: E402  (found through the path set just above)

ELF = os.environ.get("PLC_IMAGE_ELF", "")
BIN = os.environ.get("PLC_IMAGE_BIN", "")
PREFIX = os.environ.get("PLC_TOOL_PREFIX", "arm-none-eabi-")


def put_word(data, index, value):
    out = bytearray(data)
    struct.pack_into("<I", out, 4 * index, value & 0xFFFFFFFF)
    return bytes(out)


def word(data, index):
    return struct.unpack_from("<I", data, 4 * index)[0]


def swap_words(data, a, b):
    return put_word(put_word(data, a, word(data, b)), b, word(data, a))


def failed_checks(stdout):
    return sorted(line.split(None, 1)[1] for line in stdout.splitlines()
                  if line.startswith("FAIL "))


class InspectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (os.path.isfile(ELF) and os.path.isfile(BIN)):
            raise RuntimeError("set PLC_IMAGE_ELF and PLC_IMAGE_BIN to the built image")
        with open(BIN, "rb") as f:
            cls.good_bin = f.read()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_cli(self, bin_path, *extra):
        return subprocess.run(
            [sys.executable, INSPECTOR, "--elf", ELF, "--bin", bin_path,
             "--tool-prefix", PREFIX, *extra],
            capture_output=True, text=True)

    def parsed_image(self):
        args = type("Args", (), {"elf": ELF, "bin": BIN, "tool_prefix": PREFIX,
                                 "nm": None, "readelf": None, "objdump": None})()
        return inspect_image.Image(args)

    def test_delivered_image_passes_and_reports_its_header(self):
        r = self.run_cli(BIN, "--report")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(failed_checks(r.stdout), [])
        self.assertIn("0xaa550702", r.stdout)
        self.assertIn("plc_trace_capture (Thumb)", r.stdout)

    def test_broken_bin_fails_with_the_check_that_names_the_fault(self):
        g = self.good_bin
        cases = [
            ("abi_version patched", put_word(g, 1, 0xAA550701), ["abi_version"]),
            ("check_data off by one", put_word(g, 0, word(g, 0) + 1), ["check_data"]),
            ("bin truncated", g[:-4], ["check_data"]),
            ("bin padded", g + b"\0" * 4, ["check_data"]),
            ("bss_end moved", put_word(g, 5, word(g, 5) + 16), ["layout words"]),
            ("sstart moved", put_word(g, 6, 0x20240000), ["layout words"]),
            ("marker size wrong", put_word(g, 10, 5119), ["area words"]),
            ("input area swapped with output", swap_words(g, 7, 11), ["area words"]),
            ("entry in ARM mode", put_word(g, 14, word(g, 14) & ~1), ["entry words"]),
            ("two entries swapped", swap_words(g, 20, 21), ["entry words"]),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp.name, "broken.bin")
                with open(path, "wb") as f:
                    f.write(data)
                r = self.run_cli(path)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(failed_checks(r.stdout), expected, r.stdout)

    def test_short_bin_fails_without_a_crash(self):
        path = os.path.join(self.tmp.name, "short.bin")
        with open(path, "wb") as f:
            f.write(self.good_bin[:16])
        r = self.run_cli(path)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("header readable", failed_checks(r.stdout))
        self.assertNotIn("Traceback", r.stderr)

    def test_missing_input_is_reported(self):
        r = self.run_cli(os.path.join(self.tmp.name, "absent.bin"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("binary not found", r.stderr)

    def test_broken_elf_fails_with_the_check_that_names_the_fault(self):
        def add_symbol(name, value, kind="FUNC", bind="GLOBAL", size=4):
            def mutate(img):
                img.symbols.setdefault(name, []).append(
                    inspect_image.Symbol(name, value, size, kind, bind))
            return mutate

        def move_symbol(name, delta):
            def mutate(img):
                img.symbols[name][0].value += delta
            return mutate

        def set_bind(name, bind):
            def mutate(img):
                img.symbols[name][0].bind = bind
            return mutate

        def section(name):
            return lambda img: next(s for s in img.sections if s.name == name)

        def grow_init_array(img):
            # One constructor's address at the end of flash, as a global constructor would.
            img.symbols["_plc_ia_start"][0].value -= 4
            start = img.addr("_plc_ia_start")
            img.sections.append(inspect_image.Section(
                ".init_array", 4, start, start, {"CONTENTS", "ALLOC", "LOAD", "DATA"}))

        def bss_past_window(img):
            bss = section(".bss")(img)
            bss.vma = inspect_image.RAM_END - bss.size + 16

        def section_before_header(img):
            img.sections.append(inspect_image.Section(
                ".vectors", 64, inspect_image.ROM_START - 64, inspect_image.ROM_START - 64,
                {"CONTENTS", "ALLOC", "LOAD", "READONLY", "CODE"}))

        cases = [
            ("malloc linked in", add_symbol("_malloc_r", 0x60201001), ["no allocation"]),
            ("operator new linked in", add_symbol("_Znwj", 0x60201001), ["no allocation"]),
            ("initialisation array filled", grow_init_array, ["init arrays empty"]),
            ("bss leaves the RAM window", bss_past_window, ["RAM window"]),
            ("entry made global", set_bind("plc_monitor_debug", "GLOBAL"),
             ["entries private"]),
            ("plc_app not first", move_symbol("plc_app", 8), ["plc_app first"]),
            ("section loaded before the header", section_before_header,
             ["loaded sections in image", "plc_app first"]),
        ]
        for name, mutate, expected in cases:
            with self.subTest(name):
                img = copy.deepcopy(self.parsed_image())
                mutate(img)
                failed = inspect_image.run_checks(img, io.StringIO())
                self.assertEqual(sorted(failed), sorted(expected))


if __name__ == "__main__":
    unittest.main(verbosity=2)
