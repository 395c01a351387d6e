#!/usr/bin/env python3
"""Footprint of the cortex-m7 image: flash (text, rodata, data) and RAM (data, bss), in
total and per object file, from the linker map, cross-checked against arm-none-eabi-size.

    bench/footprint.py [--build DIR] [--map FILE] [--elf FILE] [--check]

Flash holds code, constants and the load copy of the initialised data; RAM holds the data
and the zero-initialised data. --check exits 1 when flash exceeds 8 KiB or RAM 6 KiB.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

FLASH_GOAL = 8 * 1024
RAM_GOAL = 6 * 1024
KINDS = ("text", "rodata", "data", "bss")

# One input section: name, then address, size and object (the name may stand alone on the
# line before when it is long).
INPUT_FULL = re.compile(r"^ (\S+)\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*)$")
INPUT_NAME = re.compile(r"^ (\S+)$")
INPUT_REST = re.compile(r"^\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*)$")
FILL = re.compile(r"^ \*fill\*\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)")
OUTPUT = re.compile(r"^(\.\S+)\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)")


def kind_of(output_section, input_section):
    if output_section == ".bss" or input_section.startswith((".bss", "COMMON")):
        return "bss"
    if output_section == ".data" or input_section.startswith(".data"):
        return "data"
    if input_section.startswith(".rodata"):
        return "rodata"
    return "text"  # code, the header table, exception index, init arrays


def short_object(obj):
    obj = obj.strip()
    m = re.match(r"^(.*/)?([^/]+\.a)\((.*)\)$", obj)
    if m:
        return "%s(%s)" % (m.group(2), m.group(3))
    m = re.search(r"\.dir/(.*)\.obj$", obj) or re.search(r"\.dir/(.*)\.o$", obj)
    return m.group(1) if m else os.path.basename(obj)


def parse_map(path):
    """Returns {object: {kind: bytes}} of every section placed in the image."""
    per_object = collections.defaultdict(lambda: collections.Counter())
    placed = False
    output = None
    pending_name = None
    loaded = {".text", ".ARM.extab", ".ARM.exidx", ".preinit_array", ".init_array",
              ".fini_array", ".data", ".bss"}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Linker script and memory map"):
                placed = True
                continue
            if not placed:
                continue
            m = OUTPUT.match(line)
            if m:
                output = m.group(1)
                pending_name = None
                continue
            if line and not line[0].isspace():
                # A long output section name alone on its line, /DISCARD/, OUTPUT(...), ...
                output = line.split()[0] if line.startswith(".") else None
                pending_name = None
                continue
            if output not in loaded:
                continue
            m = FILL.match(line)
            if m:
                per_object["(alignment padding)"][kind_of(output, "")] += int(m.group(2), 16)
                continue
            m = INPUT_FULL.match(line)
            if m and not m.group(4).startswith("0x"):
                name, size, obj = m.group(1), int(m.group(3), 16), m.group(4)
                if size:
                    per_object[short_object(obj)][kind_of(output, name)] += size
                pending_name = None
                continue
            m = INPUT_NAME.match(line)
            if m and not line.startswith(" *"):
                pending_name = m.group(1)
                continue
            m = INPUT_REST.match(line)
            if m and pending_name is not None:
                size, obj = int(m.group(2), 16), m.group(3)
                if size and not obj.startswith("0x"):
                    per_object[short_object(obj)][kind_of(output, pending_name)] += size
                pending_name = None
    return per_object


def size_sections(elf, tool):
    out = subprocess.run([tool, "-A", elf], check=True, capture_output=True, text=True).stdout
    sizes = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith(".") and parts[1].isdigit():
            sizes[parts[0]] = int(parts[1])
    return sizes


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/cortex-m7", help="cortex-m7 build directory")
    ap.add_argument("--map", help="linker map (default: BUILD/app_image.map)")
    ap.add_argument("--elf", help="image ELF (default: BUILD/app_image.elf)")
    ap.add_argument("--size-tool", default="arm-none-eabi-size")
    ap.add_argument("--check", action="store_true", help="fail when a goal is exceeded")
    args = ap.parse_args()
    map_path = args.map or os.path.join(args.build, "app_image.map")
    elf_path = args.elf or os.path.join(args.build, "app_image.elf")
    for p in (map_path, elf_path):
        if not os.path.exists(p):
            print("footprint: %s not found (build the cortex-m7 preset first)" % p,
                  file=sys.stderr)
            return 2

    per_object = parse_map(map_path)
    totals = collections.Counter()
    for kinds in per_object.values():
        totals.update(kinds)

    rows = sorted(per_object.items(), key=lambda kv: -(sum(kv[1].values())))
    width = max([len(name) for name, _ in rows] + [12])
    print("%-*s %7s %7s %7s %7s %7s %7s" % (width, "object", "text", "rodata", "data", "bss",
                                             "flash", "ram"))
    for name, k in rows:
        flash = k["text"] + k["rodata"] + k["data"]
        ram = k["data"] + k["bss"]
        print("%-*s %7d %7d %7d %7d %7d %7d" % (width, name, k["text"], k["rodata"], k["data"],
                                                 k["bss"], flash, ram))
    flash = totals["text"] + totals["rodata"] + totals["data"]
    ram = totals["data"] + totals["bss"]
    print("%-*s %7d %7d %7d %7d %7d %7d" % (width, "TOTAL", totals["text"], totals["rodata"],
                                             totals["data"], totals["bss"], flash, ram))
    print()
    print("flash: %d bytes (text %d, rodata %d, data %d)   goal <= %d: %s" % (
        flash, totals["text"], totals["rodata"], totals["data"], FLASH_GOAL,
        "met" if flash <= FLASH_GOAL else "EXCEEDED"))
    print("RAM:   %d bytes (data %d, bss %d)                goal <= %d: %s" % (
        ram, totals["data"], totals["bss"], RAM_GOAL, "met" if ram <= RAM_GOAL else "EXCEEDED"))

    # The map and the ELF must agree, or the per-object figures miss something.
    try:
        sections = size_sections(elf_path, args.size_tool)
    except (OSError, subprocess.CalledProcessError) as e:
        print("footprint: cannot run %s: %s" % (args.size_tool, e), file=sys.stderr)
        return 2
    elf_flash = sum(v for s, v in sections.items()
                    if s in (".text", ".ARM.extab", ".ARM.exidx", ".preinit_array",
                             ".init_array", ".fini_array", ".data"))
    elf_ram = sections.get(".data", 0) + sections.get(".bss", 0)
    print("ELF (%s): flash %d, RAM %d%s" % (args.size_tool, elf_flash, elf_ram,
                                           "" if (elf_flash, elf_ram) == (flash, ram)
                                           else "   MISMATCH with the map"))
    if (elf_flash, elf_ram) != (flash, ram):
        return 1
    if args.check and (flash > FLASH_GOAL or ram > RAM_GOAL):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
