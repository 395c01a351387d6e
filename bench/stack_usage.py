#!/usr/bin/env python3
"""Worst-case stack depth of the image's entries on the Cortex-M7, from the compiler's own
figures.

    bench/stack_usage.py [--build DIR] [--image NAME] [--objdump TOOL] [--gcc TOOL]

The cortex-m7 build compiles the image's objects with -fstack-usage and -fcallgraph-info=su:
beside each object lie its functions' frames and the calls the compiler saw, including calls
through pointers. The direct calls are taken from the objects' relocations as well, which
also shows the calls the compiler adds late (libgcc's helpers, memcpy for record copies).
Functions of the C library and libgcc have no such figures; their frames are read from their
prologues (push, vpush, sub sp). The depth of a function is its frame plus the deepest of its
callees; a cycle of calls (recursion) has no bound and is flagged, as is every call through a
pointer (host callbacks and bound host services: their own stack is the host's, on top of the
figure printed).

Entries: the header table's entries, the example's task entries, and each library block body
(`*_body__`) and binding function (`sys_lib_load_*`) of the runtime.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

M7_FLAGS = ["-mcpu=cortex-m7", "-mfpu=fpv5-d16", "-mfloat-abi=hard", "-mthumb"]
HEADER_ENTRIES = [
    "plc_app_init", "plc_app_start", "plc_app_stop", "plc_retain_recover", "plc_retain_update",
    "plc_monitor_reset", "plc_monitor_set_vars", "plc_monitor_read_vars",
    "plc_monitor_check_force", "plc_monitor_unforce", "plc_monitor_find_vars",
    "plc_monitor_debug", "plc_trace_reset", "plc_trace_set_trigger", "plc_trace_read_trigger",
    "plc_trace_add_var", "plc_trace_capture",
]
TASK_ENTRIES = ["task_Mast_init", "task_Mast_run", "task_Mast_trigger"]
INDIRECT = "__indirect_call"

NODE = re.compile(r'^node: \{ title: "([^"]+)" label: "([^"]*)"')
EDGE = re.compile(r'^edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
FRAME = re.compile(r"\\n(\d+) bytes \((static|dynamic|dynamic,bounded)\)")
FUNC = re.compile(r"^[0-9a-f]+ <([^>]+)>:$")
CALL = re.compile(r"R_ARM_THM_(?:CALL|JUMP24|JUMP19)\s+(\S+)")


class Graph:
    def __init__(self):
        self.frame = {}      # key -> bytes
        self.dynamic = set()  # keys whose frame is dynamic (alloca, VLA)
        self.calls = {}      # key -> set of keys
        self.indirect = set()  # keys that call through a pointer
        self.local = {}      # (object, name) -> key of a file-local function
        self.glob = {}       # name -> key of a global function
        self.display = {}    # key -> readable name

    def key_of(self, obj, name):
        return self.local.get((obj, name)) or self.glob.get(name) or name


def strip_title(title):
    # Local functions carry their file: "/path/file.cpp:_ZN..."; globals are plain.
    if ":" in title and title.startswith("/"):
        return title.rsplit(":", 1)[1], True
    return title, False


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def read_objects(objs, objdump):
    g = Graph()
    pending = []  # (obj, caller name, callee name)
    for obj in objs:
        ci = obj[:-len(".obj")] + ".ci" if obj.endswith(".obj") else obj + ".ci"
        if not os.path.exists(ci):
            raise SystemExit("stack_usage: %s missing (build the cortex-m7 preset)" % ci)
        with open(ci) as f:
            for line in f:
                m = NODE.match(line)
                if m:
                    title, label = m.group(1), m.group(2)
                    fm = FRAME.search(label)
                    if fm is None:
                        continue  # a placeholder or an external declaration
                    name, is_local = strip_title(title)
                    key = "%s:%s" % (os.path.basename(obj), name) if is_local else name
                    if is_local:
                        g.local[(obj, name)] = key
                    else:
                        g.glob[name] = key
                    g.frame[key] = int(fm.group(1))
                    if fm.group(2) != "static":
                        g.dynamic.add(key)
                    g.display[key] = name
                    g.calls.setdefault(key, set())
                    continue
                m = EDGE.match(line)
                if m:
                    src, _ = strip_title(m.group(1))
                    dst, _ = strip_title(m.group(2))
                    pending.append((obj, src, dst))
        dis = subprocess.run([objdump, "-dr", obj], check=True, capture_output=True,
                             text=True).stdout
        current = None
        for line in dis.splitlines():
            fm = FUNC.match(line)
            if fm:
                current = fm.group(1)
                continue
            cm = CALL.search(line)
            if cm and current is not None:
                pending.append((obj, current, cm.group(1)))
    for obj, src, dst in pending:
        s = g.key_of(obj, src)
        if dst == INDIRECT:
            g.indirect.add(s)
            continue
        g.calls.setdefault(s, set()).add(g.key_of(obj, dst))
    return g


def library_frames(gcc, objdump):
    """Frames of C library and libgcc functions, from their prologues."""
    frames = {}
    archives = [
        subprocess.run([gcc] + M7_FLAGS + ["-print-libgcc-file-name"], capture_output=True,
                       text=True).stdout.strip(),
        subprocess.run([gcc] + M7_FLAGS + ["--specs=nano.specs", "-print-file-name=libc_nano.a"],
                       capture_output=True, text=True).stdout.strip(),
    ]
    calls = {}
    for ar in archives:
        if not os.path.exists(ar):
            continue
        dis = subprocess.run([objdump, "-dr", ar], capture_output=True, text=True).stdout
        current = None
        body = 0
        for line in dis.splitlines():
            fm = FUNC.match(line)
            if fm:
                current = fm.group(1)
                body = 0
                frames.setdefault(current, 0)
                calls.setdefault(current, set())
                continue
            if current is None:
                continue
            body += 1
            cm = CALL.search(line)
            if cm:
                calls[current].add(cm.group(1))
            if body > 12:
                continue  # the prologue is at the top
            m = re.search(r"\s(push|stmdb\s+sp!,)\s*\{([^}]*)\}", line)
            if m:
                frames[current] += 4 * len(expand_regs(m.group(2)))
            m = re.search(r"\svpush\s*\{([^}]*)\}", line)
            if m:
                frames[current] += 8 * len(expand_regs(m.group(1)))
            m = re.search(r"\ssub(?:\.w|w)?\s+sp,\s*(?:sp,\s*)?#(\d+)", line)
            if m:
                frames[current] += int(m.group(1))
    return frames, calls


def expand_regs(text):
    regs = []
    for part in text.split(","):
        part = part.strip()
        m = re.match(r"([rd])(\d+)-[rd](\d+)$", part)
        if m:
            regs += ["%s%d" % (m.group(1), i) for i in range(int(m.group(2)), int(m.group(3)) + 1)]
        elif part:
            regs.append(part)
    return regs


def worst(g, lib_frames, lib_calls, root):
    """(depth, path, flags) of the deepest call chain from root."""
    memo = {}
    flags_of = {}

    def visit(key, stack):
        if key in memo:
            return memo[key]
        if key in stack:
            flags_of.setdefault(root, set()).add("recursion: " + " -> ".join(
                g.display.get(k, k) for k in stack[stack.index(key):] + [key]))
            return 0, [key]
        stack.append(key)
        if key in g.frame:
            frame = g.frame[key]
            callees = g.calls.get(key, set())
            if key in g.indirect:
                flags_of.setdefault(root, set()).add("calls through a pointer: " +
                                                      g.display.get(key, key))
            if key in g.dynamic:
                flags_of.setdefault(root, set()).add("dynamic frame: " + g.display.get(key, key))
        elif key in lib_frames:
            frame = lib_frames[key]
            callees = lib_calls.get(key, set())
        else:
            frame = 0
            callees = set()
            flags_of.setdefault(root, set()).add("no figure for " + key)
        best, path = 0, []
        for c in sorted(callees):
            d, p = visit(c, stack)
            if d > best:
                best, path = d, p
        stack.pop()
        memo[key] = (frame + best, [key] + path)
        return memo[key]

    d, p = visit(root, [])
    return d, p, sorted(flags_of.get(root, set()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/cortex-m7")
    ap.add_argument("--image", default="app_image")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--gcc", default="arm-none-eabi-gcc")
    args = ap.parse_args()
    objs = sorted(glob.glob(os.path.join(args.build, "CMakeFiles", args.image + "_objs.dir",
                                         "**", "*.obj"), recursive=True))
    if not objs:
        print("stack_usage: no objects of %s under %s (build the cortex-m7 preset)" % (
            args.image, args.build), file=sys.stderr)
        return 2
    g = read_objects(objs, args.objdump)
    lib_frames, lib_calls = library_frames(args.gcc, args.objdump)
    names = sorted(g.glob)
    entries = [("header", n) for n in HEADER_ENTRIES]
    entries += [("task", n) for n in TASK_ENTRIES if n in g.glob]
    entries += [("binding", n) for n in names if n.startswith("sys_lib_load_")]
    entries += [("block", n) for n in names if n.endswith("_body__") and n != "main_body__"]
    readable = demangle(sorted({k for k in g.display.values()} | set(lib_frames)))

    def show(k):
        name = g.display.get(k, k)
        text = readable.get(name, name).replace("(anonymous namespace)::", "")
        text = re.sub(r"<[^<>]*>", "<>", text)
        return text.split("(")[0].split(" ")[-1]

    print("Worst-case stack depth on the Cortex-M7 (bytes, the entry's frame and its deepest "
          "call chain; * = also calls through a pointer, whose callee's stack comes on top)")
    print("%-8s %-34s %6s  %s" % ("kind", "entry", "bytes", "deepest chain"))
    notes = {}
    for kind, name in entries:
        key = g.glob.get(name) or g.local.get(next(((o, n) for (o, n) in g.local if n == name),
                                                   None), name)
        if key not in g.frame:
            continue
        depth, path, flags = worst(g, lib_frames, lib_calls, key)
        star = "*" if any(f.startswith("calls through") for f in flags) else " "
        chain = " > ".join(show(k) for k in path[1:]) or "-"
        print("%-8s %-34s %5d%s  %s" % (kind, name, depth, star, chain))
        for f in flags:
            if not f.startswith("calls through"):
                notes.setdefault(f, []).append(name)
    recursion = [f for f in notes if f.startswith("recursion")]
    print()
    print("recursion: %s" % ("none" if not recursion else "; ".join(recursion)))
    for f, who in sorted(notes.items()):
        if not f.startswith("recursion"):
            print("note: %s (%s)" % (f, ", ".join(who[:4]) + (" ..." if len(who) > 4 else "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
