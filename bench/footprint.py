#!/usr/bin/env python3
"""Footprint of the cortex-m7 image: flash (text, rodata, data) and RAM (data, bss), in
total and per object file, from the linker map, cross-checked against arm-none-eabi-size,
and against what the controller gives an image.

    bench/footprint.py [--build DIR] [--image NAME] [--map FILE] [--elf FILE] [--check]
                       [--flash-size BYTES] [--ram-size BYTES] [--units] [--stack]

Flash holds code, constants and the load copy of the initialised data; RAM holds the data
and the zero-initialised data. The controller's flash and RAM for the image are the FLASH and
RAM regions of the linker script the image was linked with (runtime/app_image.ld: 2 MiB of
flash at 0x60200000, the 192 KiB RAM window at 0x20200000), read from the map's memory
configuration; --flash-size and --ram-size name another controller's. The example image
(app_image) also has a goal of its own, 8 KiB of flash and 6 KiB of RAM. --check exits 1 when
the image does not fit the controller, and for the example also when it misses its goal.
--image names the image in the build directory (default app_image: BUILD/NAME.map and
BUILD/NAME.elf). --units adds the flash of each runtime unit linked alone with what it pulls
from the C library and libgcc; --stack adds the worst-case stack table of bench/stack_usage.py.
"""
import argparse
import collections
import glob
import os
import re
import subprocess
import sys
import tempfile

# The example image's own goal; a user's image has none beyond fitting the controller.
EXAMPLE_IMAGE = "app_image"
FLASH_GOAL = 8 * 1024
RAM_GOAL = 6 * 1024
MEMORY_REGION = re.compile(r"^(\S+)\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)(\s+\S+)?\s*$")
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
    # The linker merges equal constants (strings) of several objects into one, and the map
    # lists each input section at its size before merging: the output sections' sizes tell.
    output_size = collections.Counter()
    input_sum = collections.Counter()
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
                output_size[output] += int(m.group(3), 16)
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
                input_sum[output] += int(m.group(2), 16)
                continue
            m = INPUT_FULL.match(line)
            if m and not m.group(4).startswith("0x"):
                name, size, obj = m.group(1), int(m.group(3), 16), m.group(4)
                if size:
                    per_object[short_object(obj)][kind_of(output, name)] += size
                    input_sum[output] += size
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
                    input_sum[output] += size
                pending_name = None
    for sec in loaded:
        merged = output_size[sec] - input_sum[sec]
        if merged < 0:
            per_object["(merged by the linker)"][kind_of(sec, ".rodata")] += merged
    return per_object


def memory_regions(path):
    """The map's memory configuration: {name: (origin, length)} of the linker script's
    MEMORY regions."""
    regions = {}
    inside = False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Memory Configuration"):
                inside = True
                continue
            if inside and line.startswith("Linker script and memory map"):
                break
            m = MEMORY_REGION.match(line) if inside else None
            if m and m.group(1) not in ("Name", "*default*"):
                regions[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
    return regions


def size_arg(text):
    """Bytes, with an optional K or M suffix (KiB, MiB)."""
    m = re.match(r"^(\d+)([KkMm]?)$", text)
    if not m:
        raise argparse.ArgumentTypeError("not a size in bytes (e.g. 2097152, 2048K, 2M): " + text)
    return int(m.group(1)) * {"": 1, "k": 1024, "m": 1024 * 1024}[m.group(2).lower()]


def share(used, available):
    return "%.1f %%" % (100.0 * used / available) if available else "?"


def size_sections(elf, tool):
    out = subprocess.run([tool, "-A", elf], check=True, capture_output=True, text=True).stdout
    sizes = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith(".") and parts[1].isdigit():
            sizes[parts[0]] = int(parts[1])
    return sizes


# Each unit's goal, where the issue of its size set one.
UNIT_GOALS = {"iec_std_fc_time": 3584, "sys_lib_raw": 2048, "iec_std_fc_conversion": 3072}
M7_FLAGS = ["-mcpu=cortex-m7", "-mfpu=fpv5-d16", "-mfloat-abi=hard", "-mthumb"]


def unit_objects(build, image):
    objs = glob.glob(os.path.join(build, "CMakeFiles", image + "_objs.dir", "runtime", "**",
                                  "*.obj"), recursive=True)
    return sorted(objs)


def unit_flash(obj, gcc, mem_obj):
    """Links one object alone: all of its sections (nothing else refers to them, so none is
    collected) and what its references pull in: the image's own memcpy and memset (plc_mem)
    and members of the C library and libgcc; references to other units stay open. Returns
    (own bytes, {provider: bytes})."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "unit.elf")
        mp = os.path.join(d, "unit.map")
        inputs = [obj]
        if mem_obj and mem_obj != obj:
            # An archive, so that it is pulled only when the unit needs it.
            lib = os.path.join(d, "libplc_mem.a")
            subprocess.run([gcc.replace("gcc", "ar"), "rcs", lib, mem_obj], check=True)
            inputs.append(lib)
        subprocess.run([gcc] + M7_FLAGS + [
            "--specs=nano.specs", "-nostartfiles", "-Wl,-e,0", "-Wl,--unresolved-symbols=ignore-all",
            "-Wl,--no-gc-sections", "-Wl,-Map=" + mp, "-o", out] + inputs, check=True,
            capture_output=True, text=True)
        per = parse_map(mp)
    me = short_object(obj)
    own = 0
    libs = {}
    for name, k in per.items():
        flash = k["text"] + k["rodata"] + k["data"]
        if not flash:
            continue
        if name == me or name == "(alignment padding)":
            own += flash
        else:
            libs[name] = flash
    return own, libs


def print_units(build, image, gcc):
    objs = unit_objects(build, image)
    if not objs:
        print("(no unit objects under %s)" % build)
        return
    print()
    print("Each runtime unit linked alone (Cortex-M7), with what it pulls from libc and libgcc:")
    print("%-26s %7s %7s %7s  %s" % ("unit", "own", "library", "flash", "library members"))
    mem = [o for o in objs if os.path.basename(o) == "plc_mem.cpp.obj"]
    for obj in objs:
        unit = os.path.basename(obj).replace(".cpp.obj", "")
        own, libs = unit_flash(obj, gcc, mem[0] if mem else None)
        lib = sum(libs.values())
        goal = UNIT_GOALS.get(unit)
        mark = "" if goal is None else ("  (goal <= %d: %s)" % (
            goal, "met" if own + lib <= goal else "EXCEEDED"))
        members = ", ".join("%s %d" % (re.sub(r"^lib\w+\.a\((?:lib_a-)?(.*)\.o(?:bj)?\)$", r"\1", n), v)
                            for n, v in sorted(libs.items(), key=lambda kv: -kv[1]))
        print("%-26s %7d %7d %7d  %s%s" % (unit, own, lib, own + lib, members or "-", mark))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/cortex-m7", help="cortex-m7 build directory")
    ap.add_argument("--image", default="app_image", help="image name in the build directory")
    ap.add_argument("--map", help="linker map (default: BUILD/IMAGE.map)")
    ap.add_argument("--elf", help="image ELF (default: BUILD/IMAGE.elf)")
    ap.add_argument("--units", action="store_true", help="per-unit flash, each linked alone")
    ap.add_argument("--stack", action="store_true", help="worst-case stack of the entries")
    ap.add_argument("--gcc", default="arm-none-eabi-gcc")
    ap.add_argument("--size-tool", default="arm-none-eabi-size")
    ap.add_argument("--check", action="store_true",
                    help="fail when the image does not fit the controller (the example: or "
                         "misses its goal)")
    ap.add_argument("--flash-size", type=size_arg,
                    help="flash the controller gives the image (default: the map's FLASH region)")
    ap.add_argument("--ram-size", type=size_arg,
                    help="RAM the controller gives the image (default: the map's RAM region)")
    args = ap.parse_args()
    map_path = args.map or os.path.join(args.build, args.image + ".map")
    elf_path = args.elf or os.path.join(args.build, args.image + ".elf")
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
    regions = memory_regions(map_path)
    flash_size = args.flash_size or regions.get("FLASH", (0, 0))[1]
    ram_size = args.ram_size or regions.get("RAM", (0, 0))[1]
    where = lambda name, given: "" if given or name not in regions else " at 0x%08X" % regions[name][0]
    print()
    print("flash: %d bytes (text %d, rodata %d, data %d)" % (
        flash, totals["text"], totals["rodata"], totals["data"]))
    print("RAM:   %d bytes (data %d, bss %d)" % (ram, totals["data"], totals["bss"]))
    fits = True
    for what, used, available, name, given in (("flash", flash, flash_size, "FLASH", args.flash_size),
                                                ("RAM", ram, ram_size, "RAM", args.ram_size)):
        if not available:
            print("controller %s: unknown (no %s region in the map; give --%s-size)" % (
                what, name, what.lower()))
            continue
        ok = used <= available
        fits = fits and ok
        print("controller %-5s %d bytes%s: %s used, %s" % (
            what + ":", available, where(name, given), share(used, available),
            "fits" if ok else "DOES NOT FIT (%d bytes over)" % (used - available)))
    example = args.image == EXAMPLE_IMAGE and not args.map
    goal_met = True
    if example:
        goal_met = flash <= FLASH_GOAL and ram <= RAM_GOAL
        print("example image goal: flash <= %d: %s, RAM <= %d: %s" % (
            FLASH_GOAL, "met" if flash <= FLASH_GOAL else "EXCEEDED", RAM_GOAL,
            "met" if ram <= RAM_GOAL else "EXCEEDED"))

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
    if args.units:
        print_units(args.build, args.image, args.gcc)
    if args.stack:
        print()
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run([sys.executable, os.path.join(here, "stack_usage.py"), "--build",
                        args.build, "--image", args.image], check=False)
    if args.check and not (fits and goal_met):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
