#!/usr/bin/python3
"""Project generator: turns a project description (project.toml) into the generated units that
the runtime takes (configuration.cpp/.h, pous.inc, plc_vars.inc, mem_def.h) and the variable
list of the online service (<image>.vars.json).

    plc_project.py generate DESCRIPTION -o DIR [--lock FILE] [--depfile FILE]
    plc_project.py new DIR [--name NAME]

The descriptor tables are built from one model of the project, so the index enumeration,
var_list, the located bit masks and the retain offsets cannot disagree. The retain layout is
kept across versions through retain.lock beside the description. Any error in a description
is reported as FILE:LINE: what 'name': message, and nothing is written.

Standard library only; the output depends on the description alone (no time, no paths of
this machine), so generating twice gives the same bytes.

Exit status: 0 on success, 1 for errors in the description, 2 for a bad command line.
"""

import argparse
import hashlib
import json
import math
import os
import re
import sys
import tomllib

# ---- IEC types --------------------------------------------------------------------------

# name: (C storage size, alignment, kind). Kinds: bool, int, uint, bits, real, time, string.
ELEMENTARY = {
    "BOOL": (1, 1, "bool"),
    "SINT": (1, 1, "int"), "INT": (2, 2, "int"), "DINT": (4, 4, "int"), "LINT": (8, 8, "int"),
    "USINT": (1, 1, "uint"), "UINT": (2, 2, "uint"), "UDINT": (4, 4, "uint"),
    "ULINT": (8, 8, "uint"),
    "BYTE": (1, 1, "bits"), "WORD": (2, 2, "bits"), "DWORD": (4, 4, "bits"),
    "LWORD": (8, 8, "bits"),
    "REAL": (4, 4, "real"), "LREAL": (8, 8, "real"),
    "TIME": (8, 8, "time"), "DATE": (8, 8, "date"), "TOD": (8, 8, "tod"), "DT": (8, 8, "dt"),
    "STRING": (82, 1, "string"),
}
TYPE_ALIASES = {"TIME_OF_DAY": "TOD", "DATE_AND_TIME": "DT"}

# Located access by size letter: element size, C element type, the area union's member.
SIZE_LETTERS = {"X": 1, "B": 1, "W": 2, "D": 4, "L": 8}
ELEMENT_C = {"B": "uint8_t", "W": "uint16_t", "D": "uint32_t", "L": "uint64_t"}
UNIT_NAMES = {"B": "bytes", "W": "words", "D": "double words", "L": "long words"}

AREAS = [  # letter, object, union type, word used in comments
    ("I", "__mem_input", "MemI", "input"),
    ("M", "__mem", "MemM", "marker"),
    ("Q", "__mem_output", "MemQ", "output"),
]
AREA_DEFAULT_SIZE = 8
AREA_MAX_SIZE = 65536

# Libraries a project binds at start, in binding order: (binding function, headers).
LIBRARIES = {
    "misc": ("sys_lib_load_misc", ["sys_lib_misc.h"]),
    "modbus": ("sys_lib_load_modbus", ["sys_lib_extension.h", "sys_lib_modbus.h"]),
    "raw": ("sys_lib_load_raw_api", ["sys_lib_raw.h"]),
    "motion": ("sys_lib_load_motion", ["sys_lib_motion.h"]),
}
LIBRARY_ORDER = ["misc", "modbus", "raw", "motion"]


def _blocks():
    """Library function blocks a program may instantiate: name -> (header, library or None)."""
    b = {}
    for n in ("SR", "RS"):
        b[n] = ("iec_std_fb_bistable.h", None)
    for n in ("R_TRIG", "F_TRIG"):
        b[n] = ("iec_std_fb_edge.h", None)
    for n in ("TP", "TON", "TOF"):
        b[n] = ("iec_std_fb_timers.h", None)
    for kind in ("CTU", "CTD", "CTUD"):
        b[kind] = ("iec_std_fb_counters.h", None)
        for t in ("INT", "SINT", "DINT", "LINT", "USINT", "UINT", "UDINT", "ULINT"):
            b[f"{kind}_{t}"] = ("iec_std_fb_counters.h", None)
    b["PID2"] = ("sys_lib_extension.h", "misc")
    for n in ("STRING_TO_BYTEARRAY", "BYTEARRAY_TO_STRING", "STRING_TO_WORDARRAY",
              "WORDARRAY_TO_STRING", "MODBUS_RW_BIT", "MODBUS_RW_WORD"):
        b[n] = ("sys_lib_extension.h", "modbus")
    for n in ("MODBUS_RW", "MODBUS_SET_SERIAL", "MODBUS_SET_ETH"):
        b[n] = ("sys_lib_modbus.h", "modbus")
    for n in ("SEND_MSG", "RECV_MSG"):
        b[n] = ("sys_lib_raw.h", "raw")
    for n in ("MC_Power MC_Reset MC_ReadStatus MC_ReadAxisInfo MC_ReadParameter "
              "MC_WriteParameter MC_ReadActualPosition MC_ReadActualVelocity MC_SetPosition "
              "MC_Home MC_Stop MC_Halt MC_ImmediateStop MC_MoveAbsolute MC_MoveRelative "
              "MC_MoveVelocity MC_Jog MC_Jog_Legacy MC_CamTableSelect MC_CamIn MC_CamOut "
              "ENC_Counter ENC_Preset ENC_TouchProbe MC_AddAxisToGroup MC_RemoveAxisFromGroup "
              "MC_UngroupAllAxes MC_GroupEnable MC_GroupDisable MC_GroupReset "
              "MC_GroupSetPosition MC_GroupReadActualPosition MC_GroupReadStatus "
              "MC_GroupReadError MC_GroupSetOverride MC_GroupStop MC_GroupHalt "
              "MC_MoveCircularAbsolute MC_MoveCircularRelative").split():
        b[n] = ("sys_lib_motion.h", "motion")
    return b


BLOCKS = _blocks()
REF_TYPES = {"AXIS_REF": ("sys_lib_motion.h", "motion"),
             "AXES_GROUP_REF": ("sys_lib_motion.h", "motion")}

VAR_KINDS = ("VAR", "VAR_INPUT", "VAR_OUTPUT")


class DescriptionError(Exception):
    pass


# ---- line numbers of a description ------------------------------------------------------

class Lines:
    """Where each table and key of the description starts, for messages. tomllib gives no
    positions, so the text is scanned for table headers in the order tomllib reads them."""

    HEADER = re.compile(r"^\s*(\[\[?)\s*([A-Za-z0-9_.\-\"]+)\s*\]\]?")

    def __init__(self, text):
        self.lines = text.split("\n")
        self.headers = []  # (line number, dotted name, is array)
        in_multiline = None
        for i, line in enumerate(self.lines, 1):
            if in_multiline:
                if line.count(in_multiline) % 2 == 1:
                    in_multiline = None
                continue
            for q in ('"""', "'''"):
                if line.count(q) % 2 == 1:
                    in_multiline = q
            m = self.HEADER.match(line)
            if m and not in_multiline:
                self.headers.append((i, m.group(2), m.group(1) == "[["))

    def table(self, name, nth=0, after=0):
        """Line of the nth header `name` after line `after`."""
        k = 0
        for line, n, _ in self.headers:
            if n == name and line > after:
                if k == nth:
                    return line
                k += 1
        return 1

    def key(self, table_line, key):
        """Line of `key = ...` in the table starting at `table_line`, else the table's line."""
        pat = re.compile(r"^\s*" + re.escape(key) + r"\s*=")
        start = table_line if table_line > 0 else 1
        for i in range(start, len(self.lines) + 1):
            if i > start and self.HEADER.match(self.lines[i - 1]):
                break
            if pat.match(self.lines[i - 1]):
                return i
        return table_line

    def find_in(self, table_line, text):
        """Line in the table at `table_line` that contains `text` (for inline tables)."""
        for i in range(table_line, len(self.lines) + 1):
            if i > table_line and self.HEADER.match(self.lines[i - 1]):
                break
            if text in self.lines[i - 1]:
                return i
        return table_line


class Reporter:
    def __init__(self, path, lines):
        self.path = path
        self.lines = lines
        self.errors = []

    def error(self, line, what, message):
        self.errors.append(f"{self.path}:{line}: {what}: {message}")


# ---- literals ---------------------------------------------------------------------------

DURATION_UNITS = [("ms", 1000), ("us", 1), ("ns", 0.001), ("d", 86400e6), ("h", 3600e6),
                  ("m", 60e6), ("s", 1e6)]


def parse_duration_us(text):
    """IEC duration literal (T#1h2m3s, TIME#5ms, T#1.5s, T#-10ms) in microseconds."""
    m = re.fullmatch(r"(?i)(?:T|TIME)#(-)?([0-9_.a-z]+)", text.strip())
    if not m:
        raise ValueError(f"'{text}' is not a duration literal such as T#5ms")
    body = m.group(2).replace("_", "").lower()
    total = 0.0
    pos = 0
    seen = False
    while pos < len(body):
        n = re.match(r"([0-9]+(?:\.[0-9]+)?)(ms|us|ns|d|h|m|s)", body[pos:])
        if not n:
            raise ValueError(f"'{text}' is not a duration literal such as T#5ms")
        unit = dict(DURATION_UNITS)[n.group(2)]
        total += float(n.group(1)) * unit
        pos += n.end()
        seen = True
    if not seen:
        raise ValueError(f"'{text}' is not a duration literal such as T#5ms")
    us = round(total)
    return -us if m.group(1) else us


def _days_from_civil(y, mo, d):
    # Days since 1970-01-01 of a proleptic Gregorian date.
    y -= mo <= 2
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (mo + (-3 if mo > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def _tod_us(text):
    m = re.fullmatch(r"(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?", text)
    if not m:
        raise ValueError
    h, mi, s = int(m.group(1)), int(m.group(2)), int(m.group(3) or 0)
    frac = int((m.group(4) or "0").ljust(6, "0"))
    if h > 23 or mi > 59 or s > 59:
        raise ValueError
    return ((h * 60 + mi) * 60 + s) * 1_000_000 + frac


def _date_us(text):
    m = re.fullmatch(r"(\d{4})-(\d{2})-(\d{2})", text)
    if not m:
        raise ValueError
    y, mo, d = int(m.group(1)), int(m.group(2)), int(m.group(3))
    if not (1 <= mo <= 12 and 1 <= d <= 31):
        raise ValueError
    return _days_from_civil(y, mo, d) * 86_400_000_000


def parse_int_literal(text):
    t = text.strip().replace("_", "")
    m = re.fullmatch(r"(?i)(?:[A-Z]+#)?(16|8|2)#([0-9A-F]+)", t)
    if m:
        return int(m.group(2), int(m.group(1)))
    m = re.fullmatch(r"(?i)(?:[A-Z]+#)?([+-]?[0-9]+)", t)
    if m:
        return int(m.group(1))
    raise ValueError


INT_RANGES = {
    "SINT": (-2**7, 2**7 - 1), "INT": (-2**15, 2**15 - 1), "DINT": (-2**31, 2**31 - 1),
    "LINT": (-2**63, 2**63 - 1), "USINT": (0, 2**8 - 1), "UINT": (0, 2**16 - 1),
    "UDINT": (0, 2**32 - 1), "ULINT": (0, 2**64 - 1), "BYTE": (0, 2**8 - 1),
    "WORD": (0, 2**16 - 1), "DWORD": (0, 2**32 - 1), "LWORD": (0, 2**64 - 1),
}


def c_int(value, type_name):
    size = ELEMENTARY[type_name][0] if type_name in ELEMENTARY else 8
    signed = type_name in ("SINT", "INT", "DINT", "LINT", "TIME", "DATE", "TOD", "DT")
    if size == 8:
        if signed and value == -2**63:
            return "(-9223372036854775807ll - 1)"
        return f"{value}ll" if signed else f"{value}ull"
    if type_name == "DINT" and value == -2**31:
        return "(-2147483647 - 1)"
    return f"{value}u" if not signed and size == 4 else str(value)


def c_string(text):
    out = []
    for ch in text.encode("latin-1"):
        if ch in (0x22, 0x5C):
            out.append("\\" + chr(ch))
        elif 0x20 <= ch < 0x7F:
            out.append(chr(ch))
        else:
            out.append(f"\\{ch:03o}")
    return '"' + "".join(out) + '"'


def convert_value(type_name, value):
    """An initial value for `type_name` as (C expression, JSON-able value). Raises
    ValueError with the reason."""
    kind = ELEMENTARY[type_name][2]
    if kind == "bool":
        if isinstance(value, bool):
            v = value
        elif isinstance(value, int) and value in (0, 1):
            v = bool(value)
        elif isinstance(value, str) and value.strip().upper() in ("TRUE", "FALSE"):
            v = value.strip().upper() == "TRUE"
        else:
            raise ValueError(f"{value!r} is not a BOOL (true, false, TRUE, FALSE, 0, 1)")
        return ("true" if v else "false"), v
    if kind in ("int", "uint", "bits"):
        if isinstance(value, bool):
            raise ValueError(f"{value!r} is not an integer")
        if isinstance(value, int):
            v = value
        elif isinstance(value, str):
            try:
                v = parse_int_literal(value)
            except ValueError:
                raise ValueError(f"'{value}' is not an integer literal")
        else:
            raise ValueError(f"{value!r} is not an integer")
        lo, hi = INT_RANGES[type_name]
        if not lo <= v <= hi:
            raise ValueError(f"{v} is outside {type_name} ({lo} to {hi})")
        return c_int(v, type_name), v
    if kind == "real":
        if isinstance(value, bool):
            raise ValueError(f"{value!r} is not a number")
        if isinstance(value, (int, float)):
            v = float(value)
        elif isinstance(value, str):
            try:
                v = float(value.replace("_", "").split("#")[-1])
            except ValueError:
                raise ValueError(f"'{value}' is not a real literal")
        else:
            raise ValueError(f"{value!r} is not a number")
        if not math.isfinite(v):
            raise ValueError(f"{value!r} is not finite")
        if type_name == "REAL" and abs(v) > 3.4028234663852886e38:
            raise ValueError(f"{v} is outside REAL")
        text = repr(v)
        if "e" not in text and "." not in text:
            text += ".0"
        return (text + "f" if type_name == "REAL" else text), v
    if kind == "string":
        if not isinstance(value, str):
            raise ValueError(f"{value!r} is not a string")
        try:
            raw = value.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError("a STRING holds Latin-1 characters only")
        if len(raw) > 80:
            raise ValueError(f"{len(raw)} characters, a STRING holds at most 80")
        return f"IEC_STRING{{{c_string(value)}, {len(raw)}}}", value
    if not isinstance(value, (str, int)) or isinstance(value, bool):
        raise ValueError(f"{value!r} is not a {type_name} literal")
    if isinstance(value, int):
        v = value
    elif kind == "time":
        v = parse_duration_us(value)
    else:
        m = re.fullmatch(r"(?i)([A-Z_]+)#(.*)", value.strip())
        if not m:
            raise ValueError(f"'{value}' is not a {type_name} literal")
        prefix, body = m.group(1).upper(), m.group(2)
        try:
            if kind == "date" and prefix in ("D", "DATE"):
                v = _date_us(body)
            elif kind == "tod" and prefix in ("TOD", "TIME_OF_DAY"):
                v = _tod_us(body)
            elif kind == "dt" and prefix in ("DT", "DATE_AND_TIME"):
                d, t = body[:10], body[11:]
                if body[10:11] != "-":
                    raise ValueError
                v = _date_us(d) + _tod_us(t)
            else:
                raise ValueError
        except ValueError:
            raise ValueError(f"'{value}' is not a {type_name} literal")
    if not -2**63 <= v < 2**63:
        raise ValueError(f"{v} is outside {type_name}")
    return c_int(v, type_name), v


def block_param_value(value):
    """A block parameter's initial value in C, typed by its literal (T#.., 16#.., TRUE...)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value) if -2**31 <= value < 2**31 else f"{value}ll"
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"{value!r} is not finite")
        return repr(value)
    if isinstance(value, str):
        t = value.strip()
        if t.upper() in ("TRUE", "FALSE"):
            return "true" if t.upper() == "TRUE" else "false"
        if re.match(r"(?i)(T|TIME)#", t):
            return f"{parse_duration_us(t)}ll"
        try:
            return str(parse_int_literal(t))
        except ValueError:
            pass
        try:
            return repr(float(t))
        except ValueError:
            pass
    raise ValueError(f"{value!r} is not a literal (a number, TRUE/FALSE or T#..)")


# ---- locations --------------------------------------------------------------------------

LOCATION = re.compile(r"^%([IMQ])([XBWDL])(\d+)(?:\.(\d+))?$")


def parse_location(text):
    """'%MX4096.6' -> (area letter, size letter, byte offset, bit or None). Word, double and
    long addresses count in elements of their size: %MW2 is bytes 4 and 5."""
    m = LOCATION.match(text.strip().upper())
    if not m:
        raise ValueError(f"'{text}' is not a located address such as %IX0.3, %QW2, %MD4")
    area, size, index, bit = m.group(1), m.group(2), int(m.group(3)), m.group(4)
    if size == "X":
        if bit is None:
            raise ValueError(f"'{text}': a bit address needs its bit number, as in %{area}X0.3")
        if int(bit) > 7:
            raise ValueError(f"'{text}': bit {bit} does not exist, bits are 0 to 7")
        return area, size, index, int(bit)
    if bit is not None:
        raise ValueError(f"'{text}': only X addresses take a bit number")
    return area, size, index * SIZE_LETTERS[size], None


def location_fits(type_name, size_letter):
    size = ELEMENTARY[type_name][0]
    if size_letter == "X":
        return type_name == "BOOL"
    return type_name not in ("BOOL", "STRING") and size == SIZE_LETTERS[size_letter]


# ---- the model --------------------------------------------------------------------------

class Var:
    """A monitorable variable (a var_list entry) or another declared name."""

    def __init__(self, **kw):
        self.name = kw["name"]          # IEC path: A1, Main.Counter
        self.ident = kw["ident"]        # C field name
        self.type = kw["type"]
        self.owner = kw["owner"]        # "resource", "system" or the program's instance
        self.line = kw["line"]
        self.init = kw.get("init")      # (C expression, JSON value) or None
        self.at = kw.get("at")          # (area, size letter, byte, bit) or None
        self.at_text = kw.get("at_text")
        self.retain = kw.get("retain", False)
        self.constant = kw.get("constant", False)
        self.tag = kw.get("tag")
        self.sys_id = kw.get("sys_id")
        self.enum = kw.get("enum")
        self.index = None
        self.offset = 0
        self.offset_old = 0

    @property
    def size(self):
        return ELEMENTARY[self.type][0]

    @property
    def is_sys(self):
        return self.owner == "system"

    @property
    def monitor_size(self):
        return self.size

    @property
    def mask(self):
        return (1 << self.at[3]) if self.at and self.at[1] == "X" else 0


class Project:
    pass


def ident_ok(name):
    return isinstance(name, str) and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) is not None


def wrap_comment(text, width=91):
    """A block comment, words filled up to `width` columns, the closing mark after the
    last word."""
    words = text.split()
    lines, cur = [], "/*"
    for w in words:
        if len(cur) + 1 + len(w) > width and cur not in ("/*", " *"):
            lines.append(cur)
            cur = " *"
        cur += " " + w
    lines.append(cur + " */")
    return "\n".join(lines) + "\n"


def number_word(n):
    words = ["no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
    return words[n] if n < len(words) else str(n)


def join_names(names):
    if len(names) <= 1:
        return "".join(names)
    return ", ".join(names[:-1]) + " and " + names[-1]


def format_us(us):
    if us % 1_000_000 == 0:
        return f"{us // 1_000_000} s"
    if us % 1000 == 0:
        return f"{us // 1000} ms"
    return f"{us} us"


def layout_id(image, resource, items):
    """Identifier of a retain layout: a hash of the image, resource and every item's name,
    type and offset, so a layout that returns is recognised and another project's is not."""
    h = hashlib.sha256()
    h.update(f"{image}\0{resource}\0".encode())
    for name, type_name, offset in items:
        h.update(f"{name}\0{type_name}\0{offset}\0".encode())
    v = int.from_bytes(h.digest()[:8], "little")
    return v or 1


def load_description(path):
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"line (\d+)", str(e))
        raise DescriptionError(f"{path}:{m.group(1) if m else 1}: description: {e}")
    return doc, Lines(text)


def build(path, lock_path=None, image=None):
    """Reads and checks a description; returns the Project or raises DescriptionError with
    every problem found."""
    doc, lines = load_description(path)
    rep = Reporter(path, lines)
    base = os.path.dirname(os.path.abspath(path))
    p = Project()
    p.path = path
    p.base = base

    known_top = {"project", "resource", "areas", "task", "global", "system", "program"}
    for k in doc:
        if k not in known_top:
            rep.error(lines.table(k), f"table '{k}'", "unknown table (expected one of "
                      + ", ".join(sorted(known_top)) + ")")

    proj = doc.get("project", {})
    pline = lines.table("project")
    p.image = image or proj.get("name", "")
    if not ident_ok(p.image):
        rep.error(lines.key(pline, "name"), "project", "'name' must be an identifier (the "
                  "image's name)")
        p.image = "image"
    p.title = proj.get("title", f"project {p.image}")
    p.static_checks = proj.get("static_checks", True)
    p.retain_pin = proj.get("retain_id")
    if p.retain_pin is not None and (not isinstance(p.retain_pin, int)
                                     or not 0 < p.retain_pin < 2**64):
        rep.error(lines.key(pline, "retain_id"), "project",
                  "retain_id must be a nonzero 64-bit integer such as 0x5A3C96E1D2B4F807")
        p.retain_pin = None
    libs = proj.get("libraries", ["misc"])
    for k in proj:
        if k not in ("name", "title", "static_checks", "retain_id", "libraries"):
            rep.error(lines.key(pline, k), "project", f"unknown key '{k}'")

    res = doc.get("resource", {})
    p.resource = res.get("name", "default_resource")
    if not ident_ok(p.resource):
        rep.error(lines.key(lines.table("resource"), "name"), "resource",
                  "'name' must be an identifier")
        p.resource = "default_resource"

    # Tasks.
    p.tasks = []
    names = {}

    def claim(name, line, what):
        if name in names:
            rep.error(line, f"{what} '{name}'", f"duplicate name (first declared at line "
                      f"{names[name]})")
            return False
        names[name] = line
        return True

    def named_rows(section, label, keys, keys_hint=""):
        # The entries of [[section]] that have an identifier for a name, each as (line, name,
        # "label 'name'", entry) once its unknown keys are reported.
        for i, d in enumerate(doc.get(section, [])):
            tl = lines.table(section, i)
            name = d.get("name")
            if not ident_ok(name):
                rep.error(tl, label, "'name' must be an identifier")
                continue
            what = f"{label} '{name}'"
            for k in d:
                if k not in keys:
                    rep.error(lines.key(tl, k), what, f"unknown key '{k}'{keys_hint}")
            yield tl, name, what, d

    task_names = {}
    # A misspelt key (`intervall`) is an error, never silently the default.
    for tl, name, _, t in named_rows("task", "task", ("name", "priority", "interval")):
        if name in task_names:
            rep.error(tl, f"task '{name}'", f"duplicate name (first declared at line "
                      f"{task_names[name]})")
            continue
        task_names[name] = tl
        prio = t.get("priority", 1)
        if not isinstance(prio, int) or isinstance(prio, bool) or not 0 <= prio < 2**32:
            rep.error(lines.key(tl, "priority"), f"task '{name}'",
                      "priority must be an unsigned integer")
            prio = 1
        try:
            interval = parse_duration_us(str(t.get("interval", "")))
            if interval <= 0:
                raise ValueError("the interval must be longer than 0")
        except ValueError as e:
            rep.error(lines.key(tl, "interval"), f"task '{name}'", str(e))
            interval = 1
        p.tasks.append({"name": name, "priority": prio, "interval_us": interval,
                        "programs": [], "line": tl})
    if not p.tasks:
        rep.error(1, "project", "no [[task]]: a project needs at least one task")

    # Areas.
    areas_doc = doc.get("areas", {})
    p.area_size = {}
    for letter, _, _, _ in AREAS:
        v = areas_doc.get(letter)
        if v is not None and (not isinstance(v, int) or isinstance(v, bool) or v <= 0
                              or v % 8 or v > AREA_MAX_SIZE):
            rep.error(lines.key(lines.table("areas"), letter), f"area '{letter}'",
                      f"size must be a multiple of 8 bytes, 8 to {AREA_MAX_SIZE}")
            v = None
        p.area_size[letter] = v
    for k in areas_doc:
        if k not in ("I", "M", "Q"):
            rep.error(lines.key(lines.table("areas"), k), f"area '{k}'",
                      "unknown area (I, M or Q)")

    def resolve_type(type_name, line, what, allow_ref=False, allow_block=False):
        if not isinstance(type_name, str):
            rep.error(line, what, "'type' is missing")
            return None
        t = TYPE_ALIASES.get(type_name.upper(), type_name.upper())
        if t in ELEMENTARY:
            return t
        if allow_ref and type_name in REF_TYPES:
            return type_name
        if allow_block and type_name in BLOCKS:
            return type_name
        rep.error(line, what, f"unknown type '{type_name}'")
        return None

    def common_var(d, tl, what, owner, ident, path_name, enum, allow_located):
        line_type = lines.key(tl, "type")
        t = resolve_type(d.get("type"), line_type, what, allow_ref=(owner == "resource"))
        if t is None:
            return None
        v = Var(name=path_name, ident=ident, type=t, owner=owner, line=tl, enum=enum)
        v.retain = bool(d.get("retain", False))
        v.constant = bool(d.get("constant", False))
        v.tag = d.get("tag")
        if v.tag is not None and (not isinstance(v.tag, str) or not v.tag
                                  or len(v.tag.encode()) > 255 or "\0" in v.tag):
            rep.error(lines.key(tl, "tag"), what, "a tag is a non-empty name")
            v.tag = None
        if t in REF_TYPES:
            for k in ("retain", "at", "constant"):
                if d.get(k):
                    rep.error(lines.key(tl, k), what, f"a {t} cannot be {k}")
            if v.tag is not None:
                rep.error(lines.key(tl, "tag"), what, f"a tag on a non-monitorable variable "
                          f"(a {t} is a reference record, not in var_list)")
            init = d.get("init", -1)
            if not isinstance(init, int) or isinstance(init, bool) or not -128 <= init <= 127:
                rep.error(lines.key(tl, "init"), what, f"the init of a {t} is the axis "
                          "index, -128 to 127 (negative: a new axis)")
                init = -1
            v.init = (str(init), init)
            return v
        if "at" in d:
            if not allow_located:
                rep.error(lines.key(tl, "at"), what, "only global variables can be located")
            else:
                try:
                    v.at = parse_location(str(d["at"]))
                    v.at_text = str(d["at"]).strip().upper()
                    if not location_fits(t, v.at[1]):
                        rep.error(lines.key(tl, "at"), what,
                                  f"{v.at_text} does not fit a {t} (X holds a BOOL; B, W, D, L "
                                  "hold types of 1, 2, 4, 8 bytes)")
                        v.at = None
                except ValueError as e:
                    rep.error(lines.key(tl, "at"), what, str(e))
        if "init" in d:
            try:
                v.init = convert_value(t, d["init"])
            except ValueError as e:
                rep.error(lines.key(tl, "init"), what, f"bad initial value: {e}")
        if v.constant:
            if v.init is None:
                rep.error(tl, what, "a constant needs an initial value")
            for k in ("retain", "at"):
                if d.get(k):
                    rep.error(lines.key(tl, k), what, f"a constant cannot be {k}")
                    v.at = None if k == "at" else v.at
                    v.retain = False if k == "retain" else v.retain
            if v.tag is not None:
                rep.error(lines.key(tl, "tag"), what, "a tag on a non-monitorable variable "
                          "(a constant is not in var_list)")
                v.tag = None
        return v

    # Globals.
    p.globals = []
    global_keys = {"name", "type", "init", "at", "retain", "constant", "tag"}
    for tl, name, what, g in named_rows("global", "global", global_keys):
        if not claim(name, tl, "global"):
            continue
        v = common_var(g, tl, what, "resource", name, name, f"{p.resource}_{name}", True)
        if v is not None:
            p.globals.append(v)

    # System variables.
    p.sysvars = []
    for tl, name, what, s in named_rows("system", "system variable", ("name", "type", "id", "tag"),
                                        " (a system variable has name, type, id, tag)"):
        if not claim(name, tl, "system variable"):
            continue
        sid = s.get("id", name)
        if not isinstance(sid, str) or not sid:
            rep.error(lines.key(tl, "id"), what, "'id' is the host's name of the variable")
            continue
        t = resolve_type(s.get("type"), lines.key(tl, "type"), what)
        if t is None:
            continue
        if t == "STRING":
            rep.error(lines.key(tl, "type"), what, "a system variable cannot be a STRING")
            continue
        v = Var(name=name, ident=name, type=t, owner="system", line=tl,
                enum=f"{p.resource}_{name}", sys_id=sid, tag=s.get("tag"))
        p.sysvars.append(v)

    # Programs.
    p.programs = []
    prog_names = {}
    program_keys = ("name", "task", "instance", "comment", "body", "raw_body", "externals", "var")
    for tl, name, what, pr in named_rows("program", "program", program_keys):
        if name in prog_names or name in names:
            rep.error(tl, what, "duplicate name (first declared at line "
                      f"{prog_names.get(name, names.get(name))})")
            continue
        prog_names[name] = tl
        prog = {"name": name, "line": tl, "comment": pr.get("comment", ""),
                "vars": [], "blocks": [], "externals": [], "order": []}
        task = pr.get("task")
        tasks = [t for t in p.tasks if t["name"] == task]
        if not tasks:
            rep.error(lines.key(tl, "task"), what, f"unknown task '{task}'" if task else
                      "'task' names the task that runs the program")
        else:
            tasks[0]["programs"].append(prog)
            prog["task"] = tasks[0]["name"]
        inst = pr.get("instance", f"{task}_{name}_1")
        if not ident_ok(inst):
            rep.error(lines.key(tl, "instance"), what, "'instance' must be an identifier")
            inst = f"{name}_1"
        prog["instance"] = inst
        if inst in names or inst in prog_names:
            rep.error(lines.key(tl, "instance"), what, f"duplicate name '{inst}'")
        names.setdefault(inst, tl)
        # The body: a C++ file written against the accessors, or generated-form text.
        if "raw_body" in pr:
            prog["raw_body"] = pr["raw_body"]
        else:
            body = pr.get("body")
            bl = lines.key(tl, "body")
            if not isinstance(body, str) or not body:
                rep.error(bl, what, "the program body is missing ('body' names its C++ file)")
            else:
                bpath = os.path.join(base, body)
                if not os.path.isfile(bpath):
                    rep.error(bl, what, f"the program body '{body}' is missing (no such file "
                              f"beside the description)")
                else:
                    with open(bpath, encoding="utf-8") as f:
                        prog["body_text"] = f.read()
                    prog["body_file"] = body.replace(os.sep, "/")
                    prog["body_path"] = bpath
        local_names = {}
        for ext in pr.get("externals", []):
            el = lines.find_in(lines.key(tl, "externals"), f'"{ext}"')
            if ext in local_names:
                rep.error(el, f"{what} external '{ext}'", "duplicate name")
                continue
            local_names[ext] = el
            prog["externals"].append((ext, el))
            prog["order"].append(("external", ext))
        for j, d in enumerate(pr.get("var", [])):
            vl = lines.table("program.var", j, after=tl)
            vname = d.get("name")
            if not ident_ok(vname):
                rep.error(vl, f"{what} variable", "'name' must be an identifier")
                continue
            vwhat = f"variable '{name}.{vname}'"
            for k in d:
                if k not in ("name", "type", "kind", "init", "retain", "tag", "params",
                             "constant", "at"):
                    rep.error(lines.key(vl, k), vwhat, f"unknown key '{k}'")
            if vname in local_names:
                rep.error(vl, vwhat, f"duplicate name (first declared at line "
                          f"{local_names[vname]})")
                continue
            local_names[vname] = vl
            kind = d.get("kind", "VAR")
            if kind not in VAR_KINDS:
                rep.error(lines.key(vl, "kind"), vwhat, f"unknown kind '{kind}' (VAR, "
                          "VAR_INPUT, VAR_OUTPUT; globals are reached through 'externals')")
            t = d.get("type")
            if isinstance(t, str) and t in BLOCKS:
                for k in ("retain", "init", "at", "constant"):
                    if k in d:
                        rep.error(lines.key(vl, k), vwhat, f"a block instance cannot take "
                                  f"'{k}' (set its inputs through 'params')")
                if "tag" in d:
                    rep.error(lines.key(vl, "tag"), vwhat, f"a tag on a non-monitorable "
                              f"variable (a {t} instance is not in var_list)")
                params = d.get("params", {})
                blk = {"name": vname, "type": t, "params": [], "line": vl}
                if not isinstance(params, dict):
                    rep.error(lines.key(vl, "params"), vwhat, "'params' is a table")
                    params = {}
                for pk, pv in params.items():
                    pl = lines.find_in(lines.key(vl, "params"), pk)
                    if not ident_ok(pk):
                        rep.error(pl, vwhat, f"parameter '{pk}' is not a field name")
                        continue
                    blk["params"].append((pk, pv, pl))
                prog["blocks"].append(blk)
                prog["order"].append(("block", vname))
                continue
            if "params" in d:
                rep.error(lines.key(vl, "params"), vwhat, "only block instances take 'params'")
            v = common_var(d, vl, vwhat, inst, vname, f"{name}.{vname}", f"{inst}_{vname}",
                           False)
            if v is None:
                continue
            v.kind = kind
            if v.type in REF_TYPES:
                rep.error(lines.key(vl, "type"), vwhat, f"a {v.type} is declared as a global")
                continue
            prog["vars"].append(v)
            prog["order"].append(("var", vname))
        p.programs.append(prog)

    # Externals resolve to globals or system variables; block parameters may name a
    # global reference record.
    by_name = {v.name: v for v in p.globals + p.sysvars}
    for prog in p.programs:
        resolved = []
        for ext, el in prog["externals"]:
            g = by_name.get(ext)
            if g is None:
                rep.error(el, f"program '{prog['name']}' external '{ext}'",
                          "no global or system variable of that name")
                continue
            if g.type in REF_TYPES:
                rep.error(el, f"program '{prog['name']}' external '{ext}'",
                          f"a {g.type} is bound to blocks through their 'params' (Axis = "
                          f"\"{ext}\"), not used as an external")
                continue
            resolved.append(g)
        prog["externals"] = resolved
        for blk in prog["blocks"]:
            conv = []
            for pk, pv, pl in blk["params"]:
                g = by_name.get(pv) if isinstance(pv, str) else None
                if g is not None and g.type in REF_TYPES:
                    conv.append((pk, None, g))
                    continue
                try:
                    conv.append((pk, block_param_value(pv), None))
                except ValueError as e:
                    rep.error(pl, f"variable '{prog['name']}.{blk['name']}'",
                              f"parameter {pk}: {e}")
            blk["params"] = conv

    # Libraries: the declared ones plus what the blocks need.
    p.libraries = []
    if not isinstance(libs, list):
        rep.error(lines.key(pline, "libraries"), "project", "'libraries' is a list")
        libs = []
    for lib in libs:
        if lib not in LIBRARIES:
            rep.error(lines.key(pline, "libraries"), "project", f"unknown library '{lib}' "
                      f"({', '.join(LIBRARY_ORDER)})")
    need = set(lib for lib in libs if lib in LIBRARIES)
    for prog in p.programs:
        for blk in prog["blocks"]:
            if BLOCKS[blk["type"]][1]:
                need.add(BLOCKS[blk["type"]][1])
    for g in p.globals:
        if g.type in REF_TYPES:
            need.add(REF_TYPES[g.type][1])
    p.libraries = [lib for lib in LIBRARY_ORDER if lib in need]

    # Located variables: areas, overlaps, sizes.
    located = [v for v in p.globals if v.at is not None]
    for letter, _, _, word in AREAS:
        in_area = sorted((v for v in located if v.at[0] == letter),
                         key=lambda v: (v.at[2], v.at[3] or 0))
        end = 0
        for v in in_area:
            end = max(end, v.at[2] + (1 if v.at[1] == "X" else v.size))
        size = p.area_size[letter]
        if size is None:
            size = max(AREA_DEFAULT_SIZE, (end + 7) // 8 * 8)
            if size > AREA_MAX_SIZE:
                size = AREA_MAX_SIZE
            p.area_size[letter] = size
        for v in in_area:
            vend = v.at[2] + (1 if v.at[1] == "X" else v.size)
            if vend > size:
                rep.error(lines.key(v.line, "at"), f"global '{v.name}'",
                          f"{v.at_text} lies beyond the {word} area ({size} bytes)")
        # Overlaps: bits share a byte only with other bits of other numbers.
        occupied = {}
        for v in in_area:
            if v.at[1] == "X":
                cells = [(v.at[2], v.at[3])]
            else:
                cells = [(b, k) for b in range(v.at[2], v.at[2] + v.size) for k in range(8)]
            for c in cells:
                other = occupied.get(c)
                if other is not None and other is not v:
                    rep.error(lines.key(v.line, "at"), f"global '{v.name}'",
                              f"{v.at_text} overlaps {other.at_text} of '{other.name}'")
                    break
                occupied[c] = v
            else:
                continue

    # Tags: unique, on monitorable variables.
    tags = {}
    for v in p.globals + p.sysvars + [v for pr in p.programs for v in pr["vars"]]:
        if v.tag is None or v.constant or v.type in REF_TYPES:
            continue
        if v.tag in tags:
            rep.error(lines.key(v.line, "tag"), f"variable '{v.name}'", f"tag '{v.tag}' is "
                      f"already published by '{tags[v.tag].name}'")
            continue
        tags[v.tag] = v

    if rep.errors:
        raise DescriptionError("\n".join(rep.errors))

    # var_list order: the identifier, globals, system variables, program variables.
    p.var_list = []
    for v in p.globals:
        if not v.constant and v.type not in REF_TYPES:
            p.var_list.append(v)
    p.var_list += p.sysvars
    for prog in p.programs:
        p.var_list += [v for v in prog["vars"] if not v.constant]
    for i, v in enumerate(p.var_list, 1):
        v.index = i
    p.tags = sorted(tags.values(), key=lambda v: v.index)

    retained = [v for v in p.var_list if v.retain]
    p.retained = retained
    retain_layout(p, rep, lock_path or os.path.join(base, "retain.lock"))
    if rep.errors:
        raise DescriptionError("\n".join(rep.errors))
    return p


# ---- retain layout across versions ------------------------------------------------------

def read_lock(path):
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        try:
            return tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            raise DescriptionError(f"{path}:1: retain.lock: {e}")


def layout_items(retained):
    items, offset = [], 8
    for v in retained:
        items.append((v.name, v.type, offset))
        offset += v.size
    return items


def retain_layout(p, rep, lock_path):
    """Places the retained variables after the identifier and decides the identifiers: the
    layout of retain.lock is kept when nothing changed; a changed layout gets a new
    identifier and the lock's layout becomes the previous one (offset_old)."""
    p.lock_path = lock_path
    items = layout_items(p.retained)
    for v, (_, _, off) in zip(p.retained, items):
        v.offset = off
        if off + v.size > 65536:
            rep.error(v.line, f"variable '{v.name}'", "retain storage beyond 65536 bytes")
    lock = read_lock(lock_path)
    current = [{"name": n, "type": t, "offset": o} for n, t, o in items]
    new_id = p.retain_pin or layout_id(p.image, p.resource, items)
    prev_id, prev_items = 0, []
    if lock is not None:
        lock_items = lock.get("items", [])
        same = [(i.get("name"), i.get("type"), i.get("offset")) for i in lock_items] == items
        lock_id = lock.get("id", 0)
        if same and (p.retain_pin is None or lock_id == p.retain_pin):
            new_id = lock_id
            prev_id = lock.get("previous_id", 0)
            prev_items = lock.get("previous_items", [])
        elif same:
            prev_id = lock.get("previous_id", 0)
            prev_items = lock.get("previous_items", [])
        else:
            if p.retain_pin is not None and p.retain_pin == lock_id:
                rep.error(1, "project", f"the retained layout changed but retain_id is pinned "
                          f"to the layout's identifier 0x{lock_id:016X} of {lock_path}; "
                          "give a new retain_id or remove it")
            prev_id = lock_id
            prev_items = lock_items
            if new_id == prev_id:
                new_id = (new_id ^ 0x9E3779B97F4A7C15) or 1
    old = {(i.get("name"), i.get("type")): i.get("offset", 0) for i in prev_items}
    for v in p.retained:
        v.offset_old = old.get((v.name, v.type), 0)
    p.retain_id = new_id
    p.retain_id_old = prev_id
    p.lock_text = render_lock(p, current, prev_id, prev_items)


def render_lock(p, current, prev_id, prev_items):
    out = [f"# Retain layout of image {p.image}, kept by tools/plc_project.py: the identifier "
           "and offsets of",
           "# the current layout and of the previous one, so storage saved by either is "
           "recovered.",
           "# Keep it under version control beside the description.",
           f"id = 0x{p.retain_id:016X}",
           f"previous_id = 0x{prev_id:016X}",
           ""]

    def table(name, items):
        for i in items:
            out.append(f"[[{name}]]")
            out.append(f"name = {json.dumps(i.get('name'))}")
            out.append(f"type = {json.dumps(i.get('type'))}")
            out.append(f"offset = {i.get('offset')}")
            out.append("")

    table("items", current)
    table("previous_items", prev_items)
    return "\n".join(out).rstrip("\n") + "\n"


# ---- rendering --------------------------------------------------------------------------

def res_obj(p):
    return f"resource_{p.resource}"


def res_init(p):
    """The resource's initialisation: default_resource -> resource_default_init__."""
    short = p.resource[:-len("_resource")] if p.resource.endswith("_resource") else p.resource
    return f"resource_{short or p.resource}_init__"


def res_type(p):
    return f"RESOURCE_{p.resource.upper()}"


def sys_obj(p):
    return f"resource_{p.resource}_sys"


def sys_type(p):
    return f"RESOURCE_{p.resource.upper()}_SYS"


def wrapper(t, form="t"):
    return f"__IEC_{t}_{form}"


def area_of(letter):
    return next(a for a in AREAS if a[0] == letter)


def align(x, a):
    return (x + a - 1) // a * a


def record_size(fields):
    """Size of a record of (size, alignment) fields in order."""
    off, maxa = 0, 1
    for s, a in fields:
        off = align(off, a) + s
        maxa = max(maxa, a)
    return align(off, maxa) if fields else 1


def field_layout(v, ptr):
    if v.type in REF_TYPES:
        return (align(2 * ptr + 1, ptr), ptr)  # handle, object, index and the padding
    s, a, _ = ELEMENTARY[v.type]
    return (align(s + 1, a), a)


def sys_layout(v, ptr):
    s, a, _ = ELEMENTARY[v.type]
    return (record_size([(s, a), (1, 1), (1, 1), (ptr, ptr)]), max(a, ptr))


def value_ref(p, v):
    """Expression of the variable's wrapper."""
    if v.owner == "resource":
        return f"{res_obj(p)}.{v.ident}"
    if v.owner == "system":
        return f"{sys_obj(p)}.{v.ident}"
    return f"{v.owner}.{v.ident}"


def element_ref(v):
    area, letter, byte, _ = v.at
    obj = area_of(area)[1]
    if letter in ("X", "B"):
        return f"{obj}.B[{byte}]"
    return f"{obj}.{letter}[{byte // SIZE_LETTERS[letter]}]"


def includes(p):
    inc = set()
    for lib in p.libraries:
        inc.update(LIBRARIES[lib][1])
    for prog in p.programs:
        for blk in prog["blocks"]:
            inc.add(BLOCKS[blk["type"]][0])
    for g in p.globals:
        if g.type in REF_TYPES:
            inc.add(REF_TYPES[g.type][0])
    return inc


def render_configuration_h(p):
    o = []
    title = p.title[0].upper() + p.title[1:]
    o.append(wrap_comment(f"{title}'s configuration: resource, task glue and located areas. "
                          "Generated."))
    o.append("#ifndef CONFIGURATION_H\n#define CONFIGURATION_H\n\n")
    inc = {"common_def.h", "mem_def.h", "plc_vars.h"}
    for prog in p.programs:
        for blk in prog["blocks"]:
            inc.add(BLOCKS[blk["type"]][0])
    for g in p.globals:
        if g.type in REF_TYPES:
            inc.add(REF_TYPES[g.type][0])
    for h in sorted(inc):
        o.append(f'#include "{h}"\n')
    o.append("\nPLC_EXTERN_C_BEGIN\n\n")
    gl = p.globals
    n_loc = sum(1 for v in gl if v.at)
    areas_used = sorted({v.at[0] for v in gl if v.at})
    if gl and n_loc == len(gl) and len(areas_used) == 1:
        where = f", all located in the {area_of(areas_used[0])[3]} area"
    elif n_loc == 0:
        where = ", none located"
    else:
        where = f", {n_loc} of {len(gl)} located"
    o.append(wrap_comment(f"Global variables of resource {p.resource}{where}."))
    o.append("typedef struct {\n")
    for v in gl:
        if v.type in REF_TYPES:
            o.append(f"  {v.type} {v.ident};\n")
        elif v.constant:
            continue
        else:
            o.append(f"  {wrapper(v.type)} {v.ident};\n")
    if not [v for v in gl if not v.constant]:
        o.append("  uint8_t unused__;\n")
    o.append(f"}} {res_type(p)};\n\n")
    o.append(f"extern {res_type(p)} {res_obj(p)};\n\n")
    if p.sysvars:
        o.append(wrap_comment(f"System variables of resource {p.resource}, bound by name at "
                              "start."))
        o.append("typedef struct {\n")
        for v in p.sysvars:
            o.append(f"  {wrapper(v.type, 'o')} {v.ident};\n")
        o.append(f"}} {sys_type(p)};\n\n")
        o.append(f"extern {sys_type(p)} {sys_obj(p)};\n\n")
    for prog in p.programs:
        name = prog["name"]
        parts = []
        ext_names = [g.name for g in prog["externals"]]
        if ext_names:
            parts.append(f"references to the resource's {join_names(ext_names)}, bound by "
                         "the task's init")
        if prog["vars"]:
            parts.append(f"variables {join_names([v.ident for v in prog['vars']])}")
        if prog["blocks"]:
            parts.append("block instances " + join_names(
                [f"{b['name']} ({b['type']})" for b in prog["blocks"]]))
        desc = "; ".join(parts) if parts else "no variables"
        o.append(wrap_comment(f"Program {name}: {desc}."))
        o.append("typedef struct {\n")
        fields = 0
        for kind, n in prog["order"]:
            if kind == "external":
                g = next((x for x in prog["externals"] if x.name == n), None)
                if g is None:
                    continue
                if g.constant:
                    continue
                o.append(f"  {wrapper(g.type, 'p')} {n};\n")
            elif kind == "var":
                v = next(x for x in prog["vars"] if x.ident == n)
                if v.constant:
                    continue
                o.append(f"  {wrapper(v.type)} {n};\n")
            else:
                b = next(x for x in prog["blocks"] if x["name"] == n)
                o.append(f"  {b['type']}_t {n};\n")
            fields += 1
        if not fields:
            o.append("  uint8_t unused__;\n")
        o.append(f"}} {name};\n\n")
        o.append(wrap_comment(f"The instance of {name} that task {prog['task']} runs."))
        o.append(f"extern {name} {prog['instance']};\n\n")
        low = name.lower()
        o.append(f"PlcAppRet {low}_init__({name}* data__);\n")
        o.append(f"void {low}_body__({name}* data__);\n\n")
    o.append(f"PlcAppRet {res_init(p)}(void);\n")
    for t in p.tasks:
        o.append(f"PlcAppRet task_{t['name']}_init(void);\n")
        o.append(f"int32_t task_{t['name']}_run(void);\n")
        o.append(f"int32_t task_{t['name']}_trigger(void);\n")
    o.append("\nPLC_EXTERN_C_END\n\n")
    o.append(size_assert(p, res_type(p), [v for v in gl if not v.constant], field_layout,
                         "resource record size"))
    if p.sysvars:
        o.append(size_assert(p, sys_type(p), p.sysvars, sys_layout, "system record size"))
    o.append("\n#endif\n")
    return "".join(o)


def size_assert(p, type_name, fields, layout, message):
    sizes = {}
    for ptr in (4, 8):
        sizes[ptr] = record_size([layout(v, ptr) for v in fields]) if fields else 1
    if sizes[4] == sizes[8]:
        expr = str(sizes[4])
    else:
        expr = f"(sizeof(void*) == 4 ? {sizes[4]} : {sizes[8]})"
    return f'PLC_STATIC_ASSERT(sizeof({type_name}) == {expr}, "{message}");\n'


def area_groups(p, letter):
    """Located variables of one area in address order, cut into runs without gaps of one
    element size."""
    vs = sorted((v for v in p.globals if v.at and v.at[0] == letter),
                key=lambda v: (v.at[2], v.at[3] or 0))
    groups = []
    for v in vs:
        g = groups[-1] if groups else None
        if g and g[-1].at[1] == v.at[1]:
            last = g[-1]
            if v.at[1] == "X":
                nxt = last.at[2] * 8 + last.at[3] + 1
                if v.at[2] * 8 + v.at[3] == nxt:
                    g.append(v)
                    continue
            elif v.at[2] == last.at[2] + last.size:
                g.append(v)
                continue
        groups.append([v])
    return groups


def render_mem_def(p):
    o = []
    sizes = [p.area_size[a[0]] for a in AREAS]
    o.append(wrap_comment(f"Located areas of {p.title}: inputs (%I, {sizes[0]} bytes), markers "
                          f"(%M, {sizes[1]} bytes) and outputs (%Q, {sizes[2]} bytes). "
                          "Generated."))
    o.append("#ifndef MEM_DEF_H\n#define MEM_DEF_H\n\n#include \"iec_std_types.h\"\n\n")
    o.append("PLC_EXTERN_C_BEGIN\n\n")
    asserts = []
    for letter, obj, tname, _ in AREAS:
        size = p.area_size[letter]
        o.append("typedef union {\n")
        o.append(f"  uint64_t L[{size // 8}];\n")
        o.append(f"  uint32_t D[{size // 4}];\n")
        o.append(f"  uint16_t W[{size // 2}];\n")
        o.append(f"  uint8_t B[{size}];\n")
        o.append(f"  uint8_t X[{size}];\n")
        rev = 0
        for g in area_groups(p, letter):
            first = g[0]
            o.append("  struct {\n")
            sl = first.at[1]
            if sl == "X":
                if first.at[2]:
                    rev += 1
                    o.append(f"    uint8_t rev{rev}[{first.at[2]}];\n")
                if first.at[3]:
                    o.append(f"    uint8_t : {first.at[3]};\n")
                for v in g:
                    o.append(f"    BOOL {v.ident} : 1;\n")
            else:
                n = first.at[2] // SIZE_LETTERS[sl]
                if n:
                    rev += 1
                    o.append(f"    {ELEMENT_C[sl]} rev{rev}[{n}];\n")
                for v in g:
                    o.append(f"    {v.type} {v.ident};\n")
                cond = f"offsetof({tname}, {first.ident}) == {first.at[2]}"
                if len(g) > 1:
                    cond += f" && offsetof({tname}, {g[-1].ident}) == {g[-1].at[2]}"
                asserts.append(f'PLC_STATIC_ASSERT({cond}, "{tname} {UNIT_NAMES[sl]}");\n')
            o.append("  };\n")
        o.append(f"}} {tname};\n\n")
    for _, obj, tname, _ in AREAS:
        o.append(f"extern {tname} {obj};\n")
    o.append("\nPLC_EXTERN_C_END\n\n")
    for letter, _, tname, _ in AREAS:
        o.append(f'PLC_STATIC_ASSERT(sizeof({tname}) == {p.area_size[letter]}, '
                 f'"{tname} size");\n')
    o.extend(asserts)
    o.append("\n#endif\n")
    return "".join(o)


def access_decl(p, v, ref):
    """The accessor a program body uses for variable `v`, reached through `ref` (the
    wrapper's address)."""
    if v.owner == "system":
        return f"plc::SysVar<{wrapper(v.type, 'o')}>{{{ref}}}"
    if v.at is None:
        return f"plc::Var<{wrapper(v.type)}>{{{ref}}}"
    if v.at[1] == "X":
        return (f"plc::LocatedBit{{{ref}, &{area_of(v.at[0])[1]}.B[{v.at[2]}], "
                f"0x{v.mask:02X}}}")
    return f"plc::Located<{wrapper(v.type)}>{{{ref}, &{area_of(v.at[0])[1]}.{v.ident}}}"


def render_pous(p):
    o = [wrap_comment(f"Programs of {p.title}. Generated; included by configuration.cpp.")]
    for prog in p.programs:
        name, low = prog["name"], prog["name"].lower()
        comment = prog["comment"].strip()
        head = f"Program {name} (its record is declared in configuration.h)"
        o.append("\n")
        o.append(wrap_comment(f"{head}: {comment}" if comment else f"{head}."))
        o.append("\n")
        o.append(f"PlcAppRet {low}_init__({name}* data__) {{\n")
        if prog["vars"] or prog["blocks"]:
            o.append("  memset(data__, 0, sizeof(*data__));\n")
            for v in prog["vars"]:
                if v.init is not None:
                    o.append(f"  data__->{v.ident}.value = {v.init[0]};\n")
            for b in prog["blocks"]:
                o.append(f"  {b['type']}_init__(&data__->{b['name']});\n")
                for pk, val, g in b["params"]:
                    if g is not None:
                        o.append(f"  data__->{b['name']}.{pk} = {res_obj(p)}.{g.ident};\n")
                    else:
                        o.append(f"  data__->{b['name']}.{pk} = {val};\n")
        else:
            o.append("  (void)data__;\n")
        o.append("  return PlcAppRet{kPlcApp_Success, nullptr};\n}\n\n")
        if "raw_body" in prog:
            o.append(prog["raw_body"])
            continue
        o.append(f"void {low}_body__({name}* data__) {{\n")
        for kind, n in prog["order"]:
            if kind == "external":
                g = next((x for x in prog["externals"] if x.name == n), None)
                if g is None:
                    continue
                if g.constant:
                    o.append(f"  [[maybe_unused]] constexpr {g.type} {n} = {g.init[0]};\n")
                    continue
                ref = f"data__->{n}._o" if g.is_sys else f"data__->{n}._t"
                o.append(f"  [[maybe_unused]] const auto {n} = {access_decl(p, g, ref)};\n")
            elif kind == "var":
                v = next(x for x in prog["vars"] if x.ident == n)
                o.append(f"  [[maybe_unused]] const auto {n} = "
                         f"{access_decl(p, v, '&data__->' + n)};\n")
            else:
                b = next(x for x in prog["blocks"] if x["name"] == n)
                o.append(f"  [[maybe_unused]] {b['type']}_t& {n} = data__->{n};\n")
        if not prog["order"]:
            o.append("  (void)data__;\n")
        o.append(f'#line 1 "{prog["body_file"]}"\n')
        body = prog["body_text"]
        o.append(body if body.endswith("\n") or not body else body + "\n")
        o.append("}\n")
    return "".join(o)


def render_plc_vars(p):
    o = [wrap_comment(f"Descriptor tables of {p.title}. Generated; included by "
                      "configuration.cpp."), "\n"]
    o.append("enum PlcVarIndex {\n  alias_retain_unique_id = 0,\n")
    for v in p.var_list:
        o.append(f"  {v.enum},\n")
    o.append("  kNumOfPlcVarIndex\n};\n\n")
    if p.retain_id_old:
        o.append("/* Identifiers of this project's retain layout and of the previous one. */\n")
    else:
        o.append("/* Identifier of this project's retain layout; no previous layout. */\n")
    o.append(f"const uint64_t retain_unique_id = 0x{p.retain_id:016X}ull;\n")
    old = f"0x{p.retain_id_old:016X}ull" if p.retain_id_old else "0"
    o.append(f"const uint64_t retain_unique_id_old = {old};\n\n")

    # Located resource variables are rows of one macro per type and area.
    macro_areas = {}
    for v in p.var_list:
        if v.owner == "resource" and v.at:
            macro_areas.setdefault(v.type, set()).add(v.at[0])
    macros = []

    def macro_name(v):
        n = f"PLC_VAR_{v.type}"
        return n if len(macro_areas[v.type]) == 1 else f"{n}_{v.at[0]}"

    rows = []
    for v in p.var_list:
        if v.owner == "resource" and v.at:
            m = macro_name(v)
            if m not in [x[0] for x in macros]:
                obj = area_of(v.at[0])[1]
                r = res_obj(p)
                if v.at[1] == "X":
                    macros.append((m, f"#define {m}(name, byte, mask) \\\n"
                                      f"  {{&{r}.name.value, 1, &{r}.name.is_force, \\\n"
                                      f"   {{&{obj}.B[byte]}}, {{mask}}, false}}\n"))
                else:
                    arr, par = ("B", "byte") if v.at[1] == "B" else (v.at[1], {
                        "W": "word", "D": "dword", "L": "lword"}[v.at[1]])
                    macros.append((m, f"#define {m}(name, {par}) \\\n"
                                      f"  {{&{r}.name.value, {v.size}, &{r}.name.is_force, "
                                      f"\\\n   {{&{obj}.{arr}[{par}]}}, {{0}}, false}}\n"))
            if v.at[1] == "X":
                rows.append(f"    {m}({v.ident}, {v.at[2]}, 0x{v.mask:02X}),\n")
            else:
                rows.append(f"    {m}({v.ident}, {v.at[2] // SIZE_LETTERS[v.at[1]]}),\n")
        elif v.is_sys:
            w = value_ref(p, v)
            rows.append(f"    {{&{w}.value, {v.size}, &{w}.is_force, "
                        f"{{.data_ptr = (void**)&{w}.data}}, {{.bit_mask_ptr = &{w}.bit_mask}}, "
                        "true},\n")
        else:
            w = value_ref(p, v)
            rows.append(f"    {{&{w}.value, {v.size}, &{w}.is_force, {{nullptr}}, {{0}}, "
                        "false},\n")
    for _, text in macros:
        o.append(text)
    if macros:
        o.append("\n")
    dim = "" if p.static_checks else "kNumOfPlcVarIndex"
    o.append(f"const MonitorVarDesc var_list[{dim}] = {{\n")
    o.append("    {(void*)&retain_unique_id, 8, nullptr, {nullptr}, {0}, false},\n")
    o.extend(rows)
    o.append("};\nconst uint32_t var_list_size = kNumOfPlcVarIndex;\n\n")
    o.append("const RetainVarDesc retain_list[] = {\n    {alias_retain_unique_id, 0, 0},\n")
    for v in p.retained:
        o.append(f"    {{{v.enum}, {v.offset}, {v.offset_old}}},\n")
    o.append("};\nconst uint32_t retain_list_size = sizeof(retain_list) / "
             "sizeof(retain_list[0]);\n\n")
    if p.tags:
        o.append("const TagVarDesc tag_list[] = {\n")
        for v in p.tags:
            o.append(f"    {{{c_string(v.tag)}, {{{v.enum}, 0, 0}}}},\n")
        o.append("};\nconst uint32_t tag_list_size = sizeof(tag_list) / sizeof(tag_list[0]);\n")
    else:
        o.append("/* No published tags. One unused element keeps the array well-formed. */\n")
        o.append("const TagVarDesc tag_list[1] = {{nullptr, {0, 0, 0}}};\n")
        o.append("const uint32_t tag_list_size = 0;\n")
    if p.static_checks:
        o.append("\n/* The tables agree with the index enumeration and with the sizes the "
                 "generator placed. */\n")
        o.append("static_assert(sizeof(var_list) / sizeof(var_list[0]) == kNumOfPlcVarIndex, "
                 '"var_list and PlcVarIndex");\n')
        for v in p.var_list:
            o.append(f"static_assert(sizeof({value_ref(p, v)}.value) == {v.size}, "
                     f'"size of {v.name}");\n')
        for a, b in zip(p.retained, p.retained[1:] + [None]):
            end = b.offset if b else 65536
            o.append(f"static_assert({a.offset} + sizeof({value_ref(p, a)}.value) <= {end}, "
                     f'"retain offset of {a.name}");\n')
    if macros:
        o.append("\n")
        for m, _ in macros:
            o.append(f"#undef {m}\n")
    return "".join(o)


def task_summary(p):
    parts = []
    for t in p.tasks:
        progs = [pr["name"] for pr in t["programs"]]
        what = (f"program {progs[0]}" if len(progs) == 1 else
                f"programs {join_names(progs)}" if progs else "no program")
        parts.append(f"{t['name']} running {what} every {format_us(t['interval_us'])}")
    n = len(p.tasks)
    head = f"{number_word(n)} cyclic task{'s' if n != 1 else ''}"
    return head + " " + "; ".join(parts) if n == 1 else head + ": " + "; ".join(parts)


def render_configuration_cpp(p):
    o = [wrap_comment(f"Configuration of {p.title}: one resource, {task_summary(p)}. "
                      "Generated.")]
    o.append('#include "configuration.h"\n\n#include <string.h>\n\n')
    inc = includes(p)
    if any("raw_body" not in pr for pr in p.programs):
        inc.add("plc_program.h")
    for h in sorted(inc):
        o.append(f'#include "{h}"\n')
    o.append('\nextern "C" {\n\n')
    for _, obj, tname, _ in AREAS:
        o.append(f"{tname} {obj};\n")
    o.append(f"\n{res_type(p)} {res_obj(p)};\n")
    if p.sysvars:
        o.append(f"{sys_type(p)} {sys_obj(p)};\n")
    o.append('\n#include "pous.inc"\n\n')
    for prog in p.programs:
        o.append(f"{prog['name']} {prog['instance']};\n")
    o.append('\n#include "plc_vars.inc"\n\n')
    o.append(f"PlcAppRet {res_init(p)}(void) {{\n")
    for i, lib in enumerate(p.libraries):
        fn = LIBRARIES[lib][0]
        decl = "const char* missing" if i == 0 else "missing"
        o.append(f"  {decl} = {fn}();\n")
        o.append("  if (missing != nullptr) return PlcAppRet{kPlcApp_SysLibApiNotFound, "
                 "missing};\n")
    if p.libraries:
        o.append("\n")
    o.append(f"  memset(&{res_obj(p)}, 0, sizeof({res_obj(p)}));\n")
    inits = []
    for v in p.globals:
        if v.constant or v.init is None:
            continue
        if v.type in REF_TYPES:
            inits.append(f"  {res_obj(p)}.{v.ident}.index = {v.init[0]};\n")
        elif v.at is None:
            inits.append(f"  {res_obj(p)}.{v.ident}.value = {v.init[0]};\n")
        elif v.at[1] == "X":
            op = f"|= 0x{v.mask:02X}" if v.init[1] else f"&= (uint8_t)~0x{v.mask:02X}"
            inits.append(f"  {area_of(v.at[0])[1]}.B[{v.at[2]}] {op};\n")
        else:
            inits.append(f"  {area_of(v.at[0])[1]}.{v.ident} = {v.init[0]};\n")
    if p.sysvars:
        inits.append(f"  memset(&{sys_obj(p)}, 0, sizeof({sys_obj(p)}));\n")
        for v in p.sysvars:
            w = f"{sys_obj(p)}.{v.ident}"
            inits.append(f"  {w}.data = ({v.type}*)plc_find_sys_var({c_string(v.sys_id)}, "
                         f"&{w}.bit_mask);\n")
            inits.append(f"  if ({w}.data == nullptr) return PlcAppRet{{kPlcApp_SysVarNotFound, "
                         f"{c_string(v.sys_id)}}};\n")
    # Program instances are initialised here, before retain recovery runs after start: an
    # init in the task's first cycle would overwrite recovered values.
    for prog in p.programs:
        if prog["vars"] or prog["blocks"]:
            inits.append(f"  {prog['name'].lower()}_init__(&{prog['instance']});\n")
    o.extend(inits)
    o.append("\n")
    for t in p.tasks:
        n = t["name"]
        o.append(f"  if (plc_create_task({c_string(n)}, {t['priority']}, {t['interval_us']}, "
                 f"task_{n}_init, task_{n}_run, task_{n}_trigger) != 0) {{\n")
        o.append(f"    return PlcAppRet{{kPlcApp_CreateTaskFailed, {c_string(n)}}};\n  }}\n")
    o.append("  return PlcAppRet{kPlcApp_Success, nullptr};\n}\n\n")
    o.append(f"PlcAppRet configuration_default_init(void) {{ return {res_init(p)}(); }}\n")
    for t in p.tasks:
        n = t["name"]
        o.append(f"\nPlcAppRet task_{n}_init(void) {{\n")
        for prog in t["programs"]:
            for g in prog["externals"]:
                if g.constant:
                    continue
                inst = prog["instance"]
                if g.is_sys:
                    # The cache of a system variable is the wrapper's value and force flag.
                    o.append(f"  {inst}.{g.name}.cache.value = {sys_obj(p)}.{g.ident}.value;\n")
                    o.append(f"  {inst}.{g.name}.cache.is_force = {sys_obj(p)}.{g.ident}"
                             ".is_force;\n")
                    o.append(f"  {inst}.{g.name}._o = &{sys_obj(p)}.{g.ident};\n")
                else:
                    o.append(f"  {inst}.{g.name}.cache = {res_obj(p)}.{g.ident};\n")
                    o.append(f"  {inst}.{g.name}._t = &{res_obj(p)}.{g.ident};\n")
        o.append("  return PlcAppRet{kPlcApp_Success, nullptr};\n}\n\n")
        o.append(f"int32_t task_{n}_run(void) {{\n")
        for prog in t["programs"]:
            o.append(f"  {prog['name'].lower()}_body__(&{prog['instance']});\n")
        o.append("  return 0;\n}\n\n")
        o.append(f"int32_t task_{n}_trigger(void) {{ return 0; }}\n")
    o.append('\n}  // extern "C"\n')
    return "".join(o)


def render_vars_json(p):
    doc = {
        "version": 1,
        "image": p.image,
        "tasks": [{"name": t["name"], "priority": t["priority"],
                   "interval_us": t["interval_us"]} for t in p.tasks],
        "vars": [{"index": 0, "name": "retain_unique_id", "type": "LWORD", "size": 8,
                  "forceable": False, "location": None, "retain": False, "system": False,
                  "tag": None}],
    }
    for v in p.var_list:
        doc["vars"].append({
            "index": v.index, "name": v.name, "type": v.type, "size": v.monitor_size,
            "forceable": True,
            "location": (f"%{v.at[0]}X{v.at[2]}.{v.at[3]}" if v.at and v.at[1] == "X" else
                         f"%{v.at[0]}{v.at[1]}{v.at[2] // SIZE_LETTERS[v.at[1]]}" if v.at
                         else None),
            "retain": v.retain, "system": v.is_sys, "tag": v.tag})
    return json.dumps(doc, indent=2) + "\n"


def render_all(p):
    return {
        "configuration.cpp": render_configuration_cpp(p),
        "configuration.h": render_configuration_h(p),
        "pous.inc": render_pous(p),
        "plc_vars.inc": render_plc_vars(p),
        "mem_def.h": render_mem_def(p),
        f"{p.image}.vars.json": render_vars_json(p),
    }


def write_if_changed(path, text):
    if os.path.isfile(path):
        with open(path, encoding="utf-8", newline="") as f:
            if f.read() == text:
                return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


def generate(desc, out_dir, lock=None, depfile=None, image=None, depfile_target=None):
    p = build(desc, lock, image)
    files = render_all(p)
    os.makedirs(out_dir, exist_ok=True)
    for name, text in files.items():
        write_if_changed(os.path.join(out_dir, name), text)
    write_if_changed(p.lock_path, p.lock_text)
    if depfile:
        deps = [os.path.abspath(desc), p.lock_path] + [
            pr["body_path"] for pr in p.programs if "body_path" in pr]
        target = depfile_target or os.path.join(os.path.abspath(out_dir), "configuration.cpp")
        write_if_changed(depfile, f"{esc_dep(target)}: " + " ".join(esc_dep(d) for d in deps)
                         + "\n")
    return p


def esc_dep(path):
    return path.replace(" ", "\\ ")


# ---- a new project ----------------------------------------------------------------------

NEW_DESCRIPTION = '''# Description of {name}; tools/plc_project.py turns it into the generated units.
# Schema: docs/project.md of the PLC runtime.

[project]
name = "{name}"
libraries = ["misc"]

[[task]]
name = "Main"
priority = 1
interval = "T#10ms"

# A located input and output, a retained counter and a published tag.
[[global]]
name = "Start"
type = "BOOL"
at = "%IX0.0"

[[global]]
name = "Lamp"
type = "BOOL"
at = "%QX0.0"

[[global]]
name = "Count"
type = "DINT"
retain = true
tag = "count"

[[program]]
name = "Blink"
task = "Main"
body = "blink.cpp"
externals = ["Start", "Lamp", "Count"]

[[program.var]]
name = "Pulse"
type = "TON"
params = {{ PT = "T#500ms" }}
'''

NEW_BODY = '''// Body of program Blink: while Start is off the lamp blinks every 500 ms and Count counts
// the blinks. Accessors: get(), set(v), forced(); blocks are records with their _body__.
Pulse.IN = !Pulse.Q;
TON_body__(&Pulse);
if (Pulse.Q && !Start.get()) {
  Lamp.set(!Lamp.get());
  Count.set(Count.get() + 1);
}
'''

NEW_CMAKE = '''cmake_minimum_required(VERSION 3.25)
project({name} LANGUAGES C CXX)

find_package(PlcRuntime REQUIRED)
enable_testing()

# {name}.so (native) or {name}.elf/.bin/.hex/.map (cortex-m7), {name}.vars.json and its tests.
plc_add_project({name} project.toml)
'''


def new_presets(runtime_prefix):
    prefix = runtime_prefix or "$env{PLC_RUNTIME_PREFIX}"

    def preset(name, build_type, extra=None):
        # Each preset builds against the runtime installed from the build of the same name.
        d = {"name": name, "generator": "Unix Makefiles",
             "binaryDir": "${sourceDir}/build/" + name,
             "cacheVariables": {"CMAKE_PREFIX_PATH": prefix + "/" + name,
                                "CMAKE_BUILD_TYPE": build_type}}
        d.update(extra or {})
        return d

    doc = {
        "version": 6,
        "cmakeMinimumRequired": {"major": 3, "minor": 25, "patch": 0},
        "configurePresets": [
            preset("host", "RelWithDebInfo"),
            preset("cortex-m7", "MinSizeRel", {
                "toolchainFile": prefix + "/cortex-m7/share/plc_runtime/cmake/cortex-m7.cmake"}),
        ],
        "buildPresets": [{"name": "host", "configurePreset": "host"},
                         {"name": "cortex-m7", "configurePreset": "cortex-m7"}],
        "testPresets": [
            {"name": "host", "configurePreset": "host", "output": {"outputOnFailure": True}},
            {"name": "cortex-m7", "configurePreset": "cortex-m7",
             "output": {"outputOnFailure": True}}],
    }
    return json.dumps(doc, indent=2) + "\n"


def installed_prefix():
    """The runtime's install prefix root when this script runs from an installed runtime
    (<root>/<preset>/share/plc_runtime/tools/plc_project.py), else None."""
    here = os.path.dirname(os.path.abspath(__file__))
    parts = here.split(os.sep)
    if len(parts) >= 5 and parts[-1] == "tools" and parts[-2] == "plc_runtime" \
            and parts[-3] == "share":
        return os.sep.join(parts[:-4]) or os.sep
    return None


def new_project(directory, name=None):
    name = name or re.sub(r"[^A-Za-z0-9_]", "_", os.path.basename(os.path.abspath(directory)))
    if not ident_ok(name):
        name = "plc_" + name
    if os.path.exists(os.path.join(directory, "project.toml")):
        raise DescriptionError(f"{directory}: already holds a project.toml; nothing written")
    os.makedirs(directory, exist_ok=True)
    files = {
        "project.toml": NEW_DESCRIPTION.format(name=name),
        "blink.cpp": NEW_BODY,
        "CMakeLists.txt": NEW_CMAKE.format(name=name),
        "CMakePresets.json": new_presets(installed_prefix()),
        ".gitignore": "build/\n",
    }
    for fname, text in files.items():
        write_if_changed(os.path.join(directory, fname), text)
    return name


def main(argv=None):
    ap = argparse.ArgumentParser(description="PLC project generator.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate", help="write the generated units of a description")
    g.add_argument("description")
    g.add_argument("-o", "--out", required=True, help="output directory")
    g.add_argument("--lock", help="retain lock file (default: retain.lock beside the "
                   "description)")
    g.add_argument("--depfile", help="also write a Make dependency file")
    g.add_argument("--depfile-target", help="the target the dependency file names")
    g.add_argument("--image", help="image name (default: the description's project.name)")
    n = sub.add_parser("new", help="write a starting project into DIR")
    n.add_argument("directory")
    n.add_argument("--name", help="image name (default: the directory's name)")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "generate":
            generate(args.description, args.out, args.lock, args.depfile, args.image,
                     args.depfile_target)
        else:
            name = new_project(args.directory, args.name)
            print(f"new project {name} in {args.directory}")
    except DescriptionError as e:
        print(str(e), file=sys.stderr)
        return 1
    except OSError as e:
        print(f"plc_project: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
