#!/usr/bin/env python3
"""Writes library_blocks.inc, plcc's one table of the runtime's function blocks (the project
checks and the Structured Text checker both read it), from the runtime's headers: each block
with the header that declares its body, the library it needs, its size and alignment on the
32-bit target (measured by compiling a probe with the armhf cross compiler and running it
under qemu-arm) and whether its record is plain data (no pointer anywhere in it, so its
bytes mean the same after a restart); every declared field with its type, its direction and
its offset.

    python3 compiler/project/library_blocks_gen.py            # rewrite the table
    python3 compiler/project/library_blocks_gen.py --print    # show the parsed fields only
    python3 compiler/project/library_blocks_gen.py --check    # exit 1 when the table is stale

A block is every NAME with a NAME_body__ function in HEADERS; its header is the file that
declares that function. A block's fields are in the order inputs, outputs, then the block's own state; the outputs
start at the first field named in FIRST_OUTPUTS, a reference (AXIS_REF, AXES_GROUP_REF) is in-out, and
everything from the first field the runtime keeps for itself (edge memories, lower-case
names) on is hidden."""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The headers that declare blocks, in table order, with the library each block needs.
HEADERS = [("iec", "iec_std_fb_bistable.h", ""), ("iec", "iec_std_fb_edge.h", ""),
           ("iec", "iec_std_fb_timers.h", ""), ("iec", "iec_std_fb_counters.h", ""),
           ("sys_lib", "sys_lib_extension.h", "modbus"), ("sys_lib", "sys_lib_modbus.h", "modbus"),
           ("sys_lib", "sys_lib_raw.h", "raw"), ("sys_lib", "sys_lib_motion.h", "motion")]
LIBRARY_OVERRIDES = {"PID2": "misc"}

# The first field of one of these names starts a block's outputs.
FIRST_OUTPUTS = {"Q", "Q1", "Done", "DONE", "Busy", "Valid", "Status", "Error", "ERROR",
                 "InVelocity", "Enabled", "Length", "LENGTH", "Yout"}
# Where the order says otherwise.
OVERRIDES = {"BYTEARRAY_TO_STRING": {"UseAscii": "in", "Str": "out"},
             "WORDARRAY_TO_STRING": {"STR": "out"}}
REFS = {"AXIS_REF", "AXES_GROUP_REF"}
ELEMENTARY = {"BOOL", "SINT", "INT", "DINT", "LINT", "USINT", "UINT", "UDINT", "ULINT", "BYTE",
              "WORD", "DWORD", "LWORD", "REAL", "LREAL", "TIME", "DATE", "TOD", "DT", "STRING"}

STD = {
    "SR": [("S1", "BOOL", "in"), ("R", "BOOL", "in"), ("Q1", "BOOL", "out")],
    "RS": [("S", "BOOL", "in"), ("R1", "BOOL", "in"), ("Q1", "BOOL", "out")],
    "R_TRIG": [("CLK", "BOOL", "in"), ("Q", "BOOL", "out")],
    "F_TRIG": [("CLK", "BOOL", "in"), ("Q", "BOOL", "out")],
}
for n in ("TP", "TON", "TOF"):
    STD[n] = [("IN", "BOOL", "in"), ("PT", "TIME", "in"), ("Q", "BOOL", "out"),
              ("ET", "TIME", "out")]
for suffix, t in [("", "INT")] + [("_" + x, x) for x in
                                  ("INT", "SINT", "DINT", "LINT", "USINT", "UINT", "UDINT",
                                   "ULINT")]:
    STD["CTU" + suffix] = [("CU", "BOOL", "in"), ("R", "BOOL", "in"), ("PV", t, "in"),
                           ("Q", "BOOL", "out"), ("CV", t, "out")]
    STD["CTD" + suffix] = [("CD", "BOOL", "in"), ("LD", "BOOL", "in"), ("PV", t, "in"),
                           ("Q", "BOOL", "out"), ("CV", t, "out")]
    STD["CTUD" + suffix] = [("CU", "BOOL", "in"), ("CD", "BOOL", "in"), ("R", "BOOL", "in"),
                            ("LD", "BOOL", "in"), ("PV", t, "in"), ("QU", "BOOL", "out"),
                            ("QD", "BOOL", "out"), ("CV", t, "out")]


INCLUDES = ["-I", os.path.join(ROOT, "runtime"), "-I", os.path.join(ROOT, "runtime", "contract"),
            "-I", os.path.join(ROOT, "runtime", "iec"), "-I", os.path.join(ROOT, "runtime", "sys_lib")]


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def header_structs():
    """name -> [(field, C type, array length or None)] of every plain typedef struct."""
    out = {}
    paths = []
    for sub in ("iec", "sys_lib", "contract"):
        d = os.path.join(ROOT, "runtime", sub)
        paths += [os.path.join(d, f) for f in sorted(os.listdir(d)) if f.endswith(".h")]
    for path in paths:
        # Through the preprocessor: many records are declared by macros.
        text = preprocess(path, markers=False)
        for m in re.finditer(r"typedef\s+struct\s*\w*\s*\{(.*?)\}\s*(\w+)\s*;", text, re.S):
            fields = []
            for decl in m.group(1).split(";"):
                decl = " ".join(decl.split())
                if not decl:
                    continue
                mm = re.match(r"(?:const\s+)?([A-Za-z_]\w*)\s+(.*)$", decl)
                if not mm:
                    continue
                ctype = mm.group(1)
                for name in mm.group(2).split(","):
                    name = name.strip()
                    arr = None
                    am = re.match(r"(\*?\w+)\s*\[(.*)\]", name)
                    if am:
                        name, arr = am.group(1), am.group(2)
                    fields.append((name.lstrip("*"), ctype + ("*" if name.startswith("*") else ""),
                                   arr))
            out[m.group(2)] = fields
        for m in re.finditer(r"typedef\s+(\w+)\s+(\w+)\s*;", text):
            if m.group(1) in out:
                out[m.group(2)] = out[m.group(1)]
        # An enumeration is one byte of plain data.
        for m in re.finditer(r"\benum\s+(?:class\s+)?(\w+)\s*:", text):
            out[m.group(1)] = []
    return out


def preprocess(path, markers=True):
    return subprocess.run(["arm-linux-gnueabihf-g++", "-std=c++20", "-E", "-x", "c++",
                           *([] if markers else ["-P"]), *INCLUDES, path], check=True,
                          capture_output=True, text=True).stdout


def declared_blocks():
    """(name, header, library) of every block the headers give a body function, with the
    header whose text declares it (a header's own or one its macros expand in), found through
    the preprocessor's line markers."""
    out, seen = [], set()
    for sub, header, lib in HEADERS:
        current = header
        for line in preprocess(os.path.join(ROOT, "runtime", sub, header)).splitlines():
            marker = re.match(r'# \d+ "([^"]+)"', line)
            if marker:
                current = os.path.basename(marker.group(1))
                continue
            for m in re.finditer(r"void\s+(\w+)_body__\s*\(", line):
                name = m.group(1)
                if name not in seen:
                    seen.add(name)
                    out.append((name, current, LIBRARY_OVERRIDES.get(name, lib)))
    return out


SCALARS = ELEMENTARY | {"BOOL", "IEC_BOOL", "bool", "char", "float", "double", "TIME", "BYTE",
                        "WORD", "DWORD", "LWORD"} | {
    f"{s}int{w}_t" for s in ("", "u") for w in (8, 16, 32, 64)} | {
    "IEC_" + t for t in ELEMENTARY}


def plain(ctype, structs, seen=()):
    """Whether a value of this C type holds no pointer (an unknown type counts as one)."""
    if ctype.endswith("*"):
        return False
    if ctype in SCALARS:
        return True
    if ctype in structs and ctype not in seen:
        return all(plain(t, structs, seen + (ctype,)) for _, t, _ in structs[ctype])
    return False


def library_blocks():
    structs = header_structs()
    blocks = []
    for name, header, lib in declared_blocks():
        if name + "_t" not in structs:
            raise SystemExit(f"no record {name}_t in the runtime headers")
        record_plain = plain(name + "_t", structs)
        if name in STD:
            blocks.append((name, header, lib, record_plain, STD[name]))
            continue
        fields = structs.get(name + "_t")
        if fields is None:
            raise SystemExit(f"no record {name}_t in the runtime headers")
        shown = []
        outputs = False
        for fname, ctype, arr in fields:
            if fname in ("EN", "ENO"):
                continue
            if fname[0].islower() or fname.endswith("_d"):
                break  # the block's own state from here on
            if ctype in REFS:
                shown.append((fname, ctype, "in_out"))
                continue
            if ctype not in ELEMENTARY or arr is not None:
                shown.append((fname, ctype, "hidden"))
                continue
            outputs = outputs or fname in FIRST_OUTPUTS
            d = OVERRIDES.get(name, {}).get(fname, "out" if outputs else "in")
            shown.append((fname, ctype, d))
        blocks.append((name, header, lib, record_plain, shown))
    return blocks


def measure(blocks):
    """(size, align, {field: offset}) of each block on the 32-bit target."""
    inc = sorted({h for _, h, _, _, _ in blocks})
    lines = ["#include <cstddef>", "#include <cstdio>"]
    lines += [f'#include "{h}"' for h in inc]
    lines.append("int main() {")
    for name, _, _, _, fields in blocks:
        lines.append(f'  std::printf("%s %u %u\\n", "{name}", unsigned(sizeof({name}_t)), '
                     f'unsigned(alignof({name}_t)));')
        for f, _, _ in fields:
            lines.append(f'  std::printf("  %s %u\\n", "{f}", unsigned(offsetof({name}_t, {f})));')
    for r in sorted(REFS):
        lines.append(f'  std::printf("%s %u %u\\n", "{r}", unsigned(sizeof({r})), unsigned(alignof({r})));')
    lines.append("}")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "probe.cpp")
        exe = os.path.join(tmp, "probe")
        open(src, "w").write("\n".join(lines) + "\n")
        subprocess.run(["arm-linux-gnueabihf-g++", "-std=c++20", "-static", "-w",
                        *INCLUDES, src, "-o", exe],
                       check=True)
        out = subprocess.run(["qemu-arm", exe], check=True, capture_output=True,
                             text=True).stdout
    res, cur = {}, None
    for line in out.splitlines():
        if line.startswith("  "):
            f, off = line.split()
            res[cur][2][f] = int(off)
        else:
            cur, size, align = line.split()
            res[cur] = (int(size), int(align), {})
    return res


def main():
    blocks = library_blocks()
    if "--print" in sys.argv:
        for name, header, lib, record_plain, fields in blocks:
            print(name, header, lib, "plain" if record_plain else "pointers", fields)
        return
    layout = measure(blocks)
    o = ["// Generated by library_blocks_gen.py from the runtime's headers: do not edit.",
         "// ST_BLOCK(name, header, library, size, align, plain) then its fields as",
         "// ST_FIELD(block, field, type, direction, offset), and the reference types as",
         "// ST_REF(name, size, align); sizes and offsets on the 32-bit target; plain is 1 for",
         "// a record without pointers."]
    for name, header, lib, record_plain, fields in blocks:
        size, align, offs = layout[name]
        o.append(f'ST_BLOCK({name}, "{header}", "{lib or ""}", {size}, {align}, '
                 f'{1 if record_plain else 0})')
        for f, t, d in fields:
            o.append(f'ST_FIELD({name}, {f}, "{t}", {d}, {offs[f]})')
    for r in sorted(REFS):
        size, align, _ = layout[r]
        o.append(f'ST_REF({r}, {size}, {align})')
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "library_blocks.inc")
    text = "\n".join(o) + "\n"
    if "--check" in sys.argv:
        if open(path).read() != text:
            print(f"{path} differs from the runtime's headers: run {sys.argv[0]}")
            sys.exit(1)
        return
    open(path, "w").write(text)


if __name__ == "__main__":
    main()
