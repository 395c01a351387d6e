#!/usr/bin/python3
"""Image inspector: checks an image's .bin header table against the symbols of its .elf.

The firmware trusts the thirty header words at the first byte of the image blindly, so a
linker-script slip (a section placed first, a symbol off by one alignment, an entry pointing
at an ARM-mode address) would only show on the controller. This tool reads the ELF with the
binutils of the toolchain and the .bin as the firmware sees it and fails, naming each failed
check, unless both agree with the fixed layout of the controller.

The area sizes the header must advertise come from the project's own mem_def.h (--mem-def:
its "sizeof(MemI) == N" assertions), and without it from the sizes of the area symbols in
the ELF, so every project's image gets the same checks as the example.

Exit status: 0 when every check passed, 1 when one failed, 2 for unusable input.
"""

import argparse
import os
import re
import struct
import subprocess
import sys

ROM_START = 0x60200000
RAM_START = 0x20200000
RAM_END = 0x20230000
ABI_VERSION = 0xAA550702
HEADER_WORDS = 30
HEADER_SIZE = HEADER_WORDS * 4

# Header words 0..12: (field, symbol the word must equal, or a constant).
DATA_WORDS = [
    ("check_data", "__app_end__"),
    ("abi_version", ABI_VERSION),
    ("data_loadaddr", "_plc_data_loadaddr"),
    ("data_start", "_plc_data_start"),
    ("data_end", "_plc_data_end"),
    ("bss_end", "_plc_bss_end"),
    ("sstart", "_plc_sstart"),
    ("mem_i", "__mem_input"),
    ("mem_i_size", "size of __mem_input"),
    ("mem_m", "__mem"),
    ("mem_m_size", "size of __mem"),
    ("mem_q", "__mem_output"),
    ("mem_q_size", "size of __mem_output"),
]

# Header words 13..29 in order: (field, function whose Thumb address the word holds).
ENTRY_WORDS = [
    ("init", "plc_app_init"),
    ("start", "plc_app_start"),
    ("stop", "plc_app_stop"),
    ("retain_recover", "plc_retain_recover"),
    ("retain_update", "plc_retain_update"),
    ("monitor_reset", "plc_monitor_reset"),
    ("monitor_set_vars", "plc_monitor_set_vars"),
    ("monitor_read_vars", "plc_monitor_read_vars"),
    ("monitor_check_force", "plc_monitor_check_force"),
    ("monitor_unforce", "plc_monitor_unforce"),
    ("monitor_find_vars", "plc_monitor_find_vars"),
    ("monitor_debug", "plc_monitor_debug"),
    ("trace_reset", "plc_trace_reset"),
    ("trace_set_trigger", "plc_trace_set_trigger"),
    ("trace_read_trigger", "plc_trace_read_trigger"),
    ("trace_add_var", "plc_trace_add_var"),
    ("trace_capture", "plc_trace_capture"),
]

AREAS = [("__mem_input", "MemI"), ("__mem", "MemM"), ("__mem_output", "MemQ")]


def read_mem_def(path):
    """Area sizes a project's mem_def.h asserts: {"MemI": 32, ...}."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise InputError(f"mem_def.h not readable: {e}")
    sizes = {}
    for m in re.finditer(r"sizeof\((Mem[IMQ])\)\s*==\s*(\d+)", text):
        sizes[m.group(1)] = int(m.group(2))
    missing = [t for _, t in AREAS if t not in sizes]
    if missing:
        raise InputError(f"{path}: no size assertion for {', '.join(missing)}")
    return sizes

INIT_ARRAY_BOUNDS = ["_plc_pa_start", "_plc_pa_end", "_plc_ia_start", "_plc_ia_end",
                     "_plc_fia_start", "_plc_fia_end"]
INIT_ARRAY_SECTIONS = [".preinit_array", ".init_array", ".fini_array", ".ctors", ".dtors"]

# Routines that allocate, or that exist only to feed an allocator: the image has no heap,
# and newlib's strtod and printf family reach malloc through _Balloc and __smakebuf_r.
ALLOCATING = {
    "malloc", "_malloc_r", "free", "_free_r", "calloc", "_calloc_r", "realloc", "_realloc_r",
    "memalign", "_memalign_r", "_sbrk_r", "_Balloc", "__smakebuf_r", "__swsetup_r", "__sinit",
    "__sfp", "_dtoa_r", "strtod", "_strtod_r", "strtof", "_strtof_r", "__ssvfprintf_r",
    "_svfprintf_r", "_vfprintf_r", "__svfiprintf_r", "_svfiprintf_r", "_vfiprintf_r",
    "_printf_r", "printf", "sprintf", "snprintf", "_sprintf_r", "_snprintf_r", "vsnprintf",
    "_vsnprintf_r", "_fopen_r", "fopen", "__cxa_atexit", "atexit", "__register_exitproc",
}
# operator new / new[] in every overload (_Znwj, _Znaj, _ZnwjRKSt9nothrow_t, ...).
ALLOCATING_PREFIXES = ("_Znw", "_Zna")


class Symbol:
    def __init__(self, name, value, size, kind, bind):
        self.name = name
        self.value = value
        self.size = size
        self.kind = kind
        self.bind = bind

    @property
    def address(self):
        # Function symbols of Thumb code carry bit 0 in their value.
        return self.value & ~1 if self.kind == "FUNC" else self.value


class Section:
    def __init__(self, name, size, vma, lma, flags):
        self.name = name
        self.size = size
        self.vma = vma
        self.lma = lma
        self.flags = flags


class InputError(Exception):
    pass


def run_tool(tool, args):
    try:
        return subprocess.run([tool] + args, check=True, capture_output=True, text=True).stdout
    except FileNotFoundError:
        raise InputError(f"tool not found: {tool}")
    except subprocess.CalledProcessError as e:
        raise InputError(f"{tool} {' '.join(args)} failed: {e.stderr.strip()}")


def read_symbols(readelf, elf):
    """All symbols by name; a name defined more than once keeps every definition."""
    symbols = {}
    line_re = re.compile(r"^\s*\d+:\s+([0-9a-fA-F]+)\s+(\d+|0x[0-9a-fA-F]+)\s+(\w+)\s+(\w+)"
                         r"\s+\w+\s+(\S+)\s+(\S+)$")
    for line in run_tool(readelf, ["-s", "-W", elf]).splitlines():
        m = line_re.match(line)
        if not m or m.group(5) == "UND":
            continue
        value, size, kind, bind, _, name = m.groups()
        if kind in ("SECTION", "FILE"):
            continue
        symbols.setdefault(name, []).append(
            Symbol(name, int(value, 16), int(size, 0), kind, bind))
    return symbols


def read_undefined(readelf, elf):
    names = set()
    for line in run_tool(readelf, ["-s", "-W", elf]).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7])
    return names


def read_sections(objdump, elf):
    sections = []
    line_re = re.compile(r"^\s*\d+\s+(\S+)\s+([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s+([0-9a-fA-F]+)"
                         r"\s+[0-9a-fA-F]+\s+\S+\s+(.*)$")
    for line in run_tool(objdump, ["-h", "-w", elf]).splitlines():
        m = line_re.match(line)
        if m:
            name, size, vma, lma, flags = m.groups()
            sections.append(Section(name, int(size, 16), int(vma, 16), int(lma, 16),
                                    {f.strip() for f in flags.split(",")}))
    return sections


def read_demangled_names(nm, elf):
    names = set()
    for line in run_tool(nm, ["-C", elf]).splitlines():
        parts = line.split(maxsplit=2)
        if parts:
            names.add(parts[-1])
    return names


class Image:
    def __init__(self, args):
        if not os.path.isfile(args.elf):
            raise InputError(f"ELF not found: {args.elf}")
        if not os.path.isfile(args.bin):
            raise InputError(f"binary not found: {args.bin}")
        prefix = args.tool_prefix
        self.symbols = read_symbols(args.readelf or prefix + "readelf", args.elf)
        self.undefined = read_undefined(args.readelf or prefix + "readelf", args.elf)
        self.sections = read_sections(args.objdump or prefix + "objdump", args.elf)
        self.demangled = read_demangled_names(args.nm or prefix + "nm", args.elf)
        with open(args.bin, "rb") as f:
            self.bin = f.read()
        mem_def = getattr(args, "mem_def", None)
        self.area_sizes = read_mem_def(mem_def) if mem_def else None
        self.words = None
        if len(self.bin) >= HEADER_SIZE:
            self.words = struct.unpack_from(f"<{HEADER_WORDS}I", self.bin, 0)

    def symbol(self, name):
        """The one definition of `name`, or None when it is missing or ambiguous."""
        found = self.symbols.get(name, [])
        return found[0] if len(found) == 1 else None

    def addr(self, name):
        s = self.symbol(name)
        return None if s is None else s.address

    def name_at(self, address):
        for defs in self.symbols.values():
            for s in defs:
                if s.address == address and s.kind in ("FUNC", "OBJECT"):
                    return s.name
        for defs in self.symbols.values():
            for s in defs:
                if s.address == address and not s.name.startswith("$"):
                    return s.name
        return None


def hx(value):
    return "missing" if value is None else f"0x{value:08x}"


# Each check returns a list of problems; an empty list is a pass.

def check_header_readable(img):
    if img.words is None:
        return [f".bin is {len(img.bin)} bytes, shorter than the {HEADER_SIZE}-byte header"]
    return []


def check_plc_app_first(img):
    problems = []
    s = img.symbol("plc_app")
    if s is None:
        return ["symbol plc_app missing or defined more than once"]
    if s.address != ROM_START:
        problems.append(f"plc_app at {hx(s.address)}, expected {hx(ROM_START)}")
    if s.size != HEADER_SIZE:
        problems.append(f"plc_app is {s.size} bytes, expected {HEADER_SIZE}")
    if img.addr("__rom_start__") != ROM_START:
        problems.append(f"__rom_start__ = {hx(img.addr('__rom_start__'))}")
    loaded = [sec for sec in img.sections if "LOAD" in sec.flags and sec.size > 0]
    if not loaded:
        problems.append("no loaded section")
    else:
        first = min(loaded, key=lambda sec: sec.lma)
        if first.lma != ROM_START or not (first.vma <= ROM_START < first.vma + first.size):
            problems.append(f"first loaded section {first.name} at {hx(first.lma)} does not "
                            f"start with plc_app")
    return problems


def check_check_data(img):
    problems = []
    app_end = img.addr("__app_end__")
    if app_end is None:
        return ["symbol __app_end__ missing"]
    if img.words[0] != app_end:
        problems.append(f"word 0 = {hx(img.words[0])}, __app_end__ = {hx(app_end)}")
    if len(img.bin) != app_end - ROM_START:
        problems.append(f".bin is {len(img.bin)} bytes, __app_end__ - {hx(ROM_START)} = "
                        f"{app_end - ROM_START}")
    return problems


def check_abi_version(img):
    if img.words[1] != ABI_VERSION:
        return [f"word 1 = {hx(img.words[1])}, expected {hx(ABI_VERSION)}"]
    return []


def check_layout_words(img):
    problems = []
    for i in range(2, 7):
        field, name = DATA_WORDS[i]
        if img.words[i] != img.addr(name):
            problems.append(f"word {i} ({field}) = {hx(img.words[i])}, {name} = "
                            f"{hx(img.addr(name))}")
    for name, expected in [("__rom_start__", ROM_START), ("__ram_start__", RAM_START),
                           ("_plc_data_start", RAM_START), ("__ram_end__", RAM_END),
                           ("_plc_sstart", RAM_END)]:
        if img.addr(name) != expected:
            problems.append(f"{name} = {hx(img.addr(name))}, expected {hx(expected)}")
    return problems


def check_area_words(img):
    problems = []
    for k, (name, type_name) in enumerate(AREAS):
        i = 7 + 2 * k
        s = img.symbol(name)
        if s is None:
            problems.append(f"symbol {name} missing")
            continue
        size = img.area_sizes[type_name] if img.area_sizes else s.size
        if img.words[i] != s.address:
            problems.append(f"word {i} ({DATA_WORDS[i][0]}) = {hx(img.words[i])}, {name} = "
                            f"{hx(s.address)}")
        if img.words[i + 1] != size:
            problems.append(f"word {i + 1} ({DATA_WORDS[i + 1][0]}) = {img.words[i + 1]}, "
                            f"expected {size}")
        if s.size != size:
            problems.append(f"{name} is {s.size} bytes, expected {size}")
    return problems


def check_entry_words(img):
    problems = []
    for k, (field, name) in enumerate(ENTRY_WORDS):
        i = 13 + k
        s = img.symbol(name)
        if s is None:
            problems.append(f"word {i} ({field}): function {name} missing or ambiguous")
            continue
        if s.kind != "FUNC" or not (s.value & 1):
            problems.append(f"{name} is not a Thumb function ({s.kind} {hx(s.value)})")
        expected = s.address | 1
        if img.words[i] != expected:
            got = img.name_at(img.words[i] & ~1)
            problems.append(f"word {i} ({field}) = {hx(img.words[i])}"
                            f"{' (' + got + ')' if got else ''}, expected {name} = "
                            f"{hx(expected)}")
    return problems


def check_entries_private(img):
    # The header is the only way into the entries; a global one could be called around it.
    return [f"{name} is {img.symbol(name).bind}, expected LOCAL"
            for _, name in ENTRY_WORDS
            if img.symbol(name) is not None and img.symbol(name).bind != "LOCAL"]


def check_init_arrays_empty(img):
    problems = []
    load = img.addr("_plc_data_loadaddr")
    for name in INIT_ARRAY_BOUNDS:
        if img.addr(name) is None or img.addr(name) != load:
            problems.append(f"{name} = {hx(img.addr(name))}, _plc_data_loadaddr = {hx(load)}")
    for sec in img.sections:
        if any(sec.name == n or sec.name.startswith(n + ".") for n in INIT_ARRAY_SECTIONS) \
                and sec.size > 0:
            problems.append(f"section {sec.name} holds {sec.size} bytes")
    return problems


def check_no_allocation(img):
    found = set()
    for name in list(img.symbols) + list(img.undefined):
        if name in ALLOCATING or name.startswith(ALLOCATING_PREFIXES):
            found.add(name)
    for name in img.demangled:
        if name.startswith("operator new"):
            found.add(name)
    return [f"allocating routine linked in: {name}" for name in sorted(found)]


def check_ram_window(img):
    problems = []
    app_end = img.addr("__app_end__") or ROM_START
    for sec in img.sections:
        if "ALLOC" not in sec.flags or "READONLY" in sec.flags or sec.size == 0:
            continue
        if ROM_START <= sec.vma < app_end:
            continue  # writable in the ELF but executed in place (.init_array and kin)
        if not (RAM_START <= sec.vma and sec.vma + sec.size <= RAM_END):
            problems.append(f"section {sec.name} [{hx(sec.vma)}, {hx(sec.vma + sec.size)}) "
                            f"outside the RAM window")
    for name in ("_plc_data_start", "_plc_data_end", "_plc_bss_end"):
        a = img.addr(name)
        if a is None or not (RAM_START <= a <= RAM_END):
            problems.append(f"{name} = {hx(a)} outside the RAM window")
    data_end, bss_end = img.addr("_plc_data_end"), img.addr("_plc_bss_end")
    if data_end is not None and bss_end is not None and data_end > bss_end:
        problems.append(f"_plc_data_end {hx(data_end)} above _plc_bss_end {hx(bss_end)}")
    return problems


def check_loaded_in_image(img):
    # Whatever is loaded must lie in the flash image, or the .bin would not hold it.
    app_end = img.addr("__app_end__")
    if app_end is None:
        return ["symbol __app_end__ missing"]
    return [f"section {sec.name} loads at [{hx(sec.lma)}, {hx(sec.lma + sec.size)}), outside "
            f"[{hx(ROM_START)}, {hx(app_end)})"
            for sec in img.sections
            if "LOAD" in sec.flags and sec.size > 0
            and not (ROM_START <= sec.lma and sec.lma + sec.size <= app_end)]


# Checks that need the header words are skipped (and fail) when the .bin is too short.
CHECKS = [
    ("header readable", check_header_readable, False),
    ("plc_app first", check_plc_app_first, False),
    ("check_data", check_check_data, True),
    ("abi_version", check_abi_version, True),
    ("layout words", check_layout_words, True),
    ("area words", check_area_words, True),
    ("entry words", check_entry_words, True),
    ("entries private", check_entries_private, False),
    ("init arrays empty", check_init_arrays_empty, False),
    ("no allocation", check_no_allocation, False),
    ("RAM window", check_ram_window, False),
    ("loaded sections in image", check_loaded_in_image, False),
]


def run_checks(img, out):
    failed = []
    for name, check, needs_words in CHECKS:
        if needs_words and img.words is None:
            problems = ["header unreadable"]
        else:
            problems = check(img)
        if problems:
            failed.append(name)
            print(f"FAIL {name}", file=out)
            for p in problems:
                print(f"     {p}", file=out)
        else:
            print(f"ok   {name}", file=out)
    if failed:
        print(f"{len(failed)} of {len(CHECKS)} checks failed: {', '.join(failed)}", file=out)
    else:
        print(f"all {len(CHECKS)} checks passed", file=out)
    return failed


def print_report(img, out):
    if img.words is None:
        print(f".bin is {len(img.bin)} bytes: no header to decode", file=out)
        return
    print(f"header of the image at {hx(ROM_START)} ({len(img.bin)} bytes loaded)", file=out)
    print(f"{'off':>4}  {'field':<20} {'value':<10}  meaning", file=out)
    for i, (field, ref) in enumerate(DATA_WORDS):
        w = img.words[i]
        if isinstance(ref, int):
            meaning = ""
        elif field.endswith("_size"):
            meaning = f"{w} bytes"
        else:
            meaning = ref if img.addr(ref) == w else f"{ref} is {hx(img.addr(ref))}"
        print(f"{4 * i:>4}  {field:<20} {hx(w)}  {meaning}", file=out)
    for k, (field, name) in enumerate(ENTRY_WORDS):
        i = 13 + k
        w = img.words[i]
        got = img.name_at(w & ~1) or "?"
        mode = "Thumb" if w & 1 else "ARM!"
        print(f"{4 * i:>4}  {field:<20} {hx(w)}  {got} ({mode})", file=out)
    load, start, end = img.words[2], img.words[3], img.words[4]
    bss_end, sstart = img.words[5], img.words[6]
    print(f"data: {end - start} bytes from {hx(load)} to {hx(start)}; bss: {bss_end - end} "
          f"bytes; trace storage: {sstart - bss_end} bytes ({(sstart - bss_end) // 4} words)",
          file=out)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Check app_image.bin's header table against app_image.elf's symbols and "
                    "the controller's fixed layout. Prints one line per check and fails "
                    "(exit 1) naming each failed check.")
    parser.add_argument("--elf", required=True, help="the linked image (app_image.elf)")
    parser.add_argument("--bin", required=True, help="the loadable image (app_image.bin)")
    parser.add_argument("--mem-def", help="the project's mem_def.h: the area sizes the "
                        "header must hold (default: the sizes of the area symbols)")
    parser.add_argument("--report", action="store_true",
                        help="also print the header table decoded, word by word")
    parser.add_argument("--tool-prefix", default="arm-none-eabi-",
                        help="prefix of the binutils (default: %(default)s)")
    parser.add_argument("--nm", help="nm to use (default: <prefix>nm)")
    parser.add_argument("--readelf", help="readelf to use (default: <prefix>readelf)")
    parser.add_argument("--objdump", help="objdump to use (default: <prefix>objdump)")
    args = parser.parse_args(argv)
    try:
        img = Image(args)
    except InputError as e:
        print(f"inspect_image: {e}", file=sys.stderr)
        return 2
    if args.report:
        print_report(img, sys.stdout)
    return 1 if run_checks(img, sys.stdout) else 0


if __name__ == "__main__":
    sys.exit(main())
