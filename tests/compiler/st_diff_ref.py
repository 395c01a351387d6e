"""The reference semantics of Structured Text expressions and statements, for the differential
test (st_difftest.py): an interpreter of the generator's program trees (st_diff_gen.py),
written from docs/st.md and sharing nothing with the compiler.

Values: integers and bit strings as Python ints in their type's range (unsigned for bit
strings, 0/1 for BOOL), TIME as a signed 64-bit count of microseconds, LREAL as a float, REAL
as a float that binary32 can hold: every REAL operation is done in double and rounded to
binary32, which gives the correctly rounded binary32 result for + - * / and SQRT (double has
more than twice binary32's precision plus two bits).
"""
import math
import struct
from fractions import Fraction

SIGNED = {"SINT": 8, "INT": 16, "DINT": 32, "LINT": 64}
UNSIGNED = {"USINT": 8, "UINT": 16, "UDINT": 32, "ULINT": 64}
BITS = {"BOOL": 1, "BYTE": 8, "WORD": 16, "DWORD": 32, "LWORD": 64}
REALS = ("REAL", "LREAL")
INTS = dict(SIGNED, **UNSIGNED)
WIDTH = dict(INTS, **BITS, REAL=32, LREAL=64, TIME=64)
ALL_TYPES = list(SIGNED) + list(UNSIGNED) + list(BITS) + list(REALS) + ["TIME"]


def is_signed(t):
    return t in SIGNED or t == "TIME"


def int_range(t):
    if t in SIGNED or t == "TIME":
        w = 64 if t == "TIME" else SIGNED[t]
        return -(1 << (w - 1)), (1 << (w - 1)) - 1
    w = WIDTH[t]
    return 0, (1 << w) - 1


def wrap(v, t):
    """v reduced to t's width, two's complement for the signed types."""
    if t == "BOOL":
        return v & 1
    w = WIDTH[t]
    v &= (1 << w) - 1
    if is_signed(t) and v >> (w - 1):
        v -= 1 << w
    return v


def f32(x):
    """The binary32 value nearest to the double x (ties to even), as a double."""
    if math.isnan(x) or math.isinf(x):
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def round_int_to_binary(n, mant):
    """The integer n rounded to a float of `mant` significand bits, ties to even (as C++'s
    conversion from an integer type does); the result as a double (or inf for REAL)."""
    if n == 0:
        return 0.0
    sign = -1 if n < 0 else 1
    m = abs(n)
    shift = m.bit_length() - mant
    if shift > 0:
        q, r = divmod(m, 1 << shift)
        half = 1 << (shift - 1)
        if r > half or (r == half and q & 1):
            q += 1
        m = q << shift
    if mant == 24 and m >= 2 ** 128:
        return sign * math.inf
    return sign * float(m)


def round_half_away(x):
    """C's round(): the nearest integer, halves away from zero (x finite)."""
    f = math.floor(x)
    d = x - f
    if d > 0.5 or (d == 0.5 and x > 0):
        return int(f) + 1
    return int(f)


def convert(v, src, dst):
    """X_TO_Y and the implicit widenings."""
    if src == dst:
        return v
    if dst == "BOOL":
        if src in REALS:
            return 0 if v == 0 else 1  # NaN <> 0
        return 1 if v != 0 else 0
    if dst in REALS:
        if src in REALS:
            return f32(v) if dst == "REAL" else v
        return round_int_to_binary(v, 24 if dst == "REAL" else 53)
    if src in REALS:
        if math.isnan(v):
            return 0
        lo, hi = int_range(dst)
        if math.isinf(v):
            return hi if v > 0 else lo
        r = round_half_away(v)
        return max(lo, min(hi, r))
    return wrap(v, dst)


def trunc_conv(v, dst):
    """TRUNC: toward zero, saturating, NaN giving 0."""
    if math.isnan(v):
        return 0
    lo, hi = int_range(dst)
    if math.isinf(v):
        return hi if v > 0 else lo
    return max(lo, min(hi, int(v)))


def real_div(a, b):
    if b == 0:
        if a == 0 or math.isnan(a):
            return math.nan
        neg = (math.copysign(1, a) < 0) != (math.copysign(1, b) < 0)
        return -math.inf if neg else math.inf
    return a / b


def real_op(op, a, b, t):
    if op == "+":
        r = a + b
    elif op == "-":
        r = a - b
    elif op == "*":
        r = a * b
    else:
        r = real_div(a, b)
    return f32(r) if t == "REAL" else r


def int_div(a, b):
    if b == 0:
        return 0
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def int_mod(a, b):
    if b == 0:
        return 0
    return a - int_div(a, b) * b


def int_op(op, a, b, t):
    if op == "+":
        r = a + b
    elif op == "-":
        r = a - b
    elif op == "*":
        r = a * b
    elif op == "/":
        r = int_div(a, b)
    elif op == "MOD":
        r = int_mod(a, b)
    elif op == "AND":
        r = a & b
    elif op == "OR":
        r = a | b
    elif op == "XOR":
        r = a ^ b
    else:
        raise ValueError(op)
    return wrap(r, t)


def compare(op, a, b):
    if op == "<":
        return a < b
    if op == ">":
        return a > b
    if op == "<=":
        return a <= b
    if op == ">=":
        return a >= b
    if op == "=":
        return a == b
    return a != b


def shift(f, a, n, t):
    w = WIDTH[t]
    if f in ("SHL", "SHR"):
        if n < 0 or n >= w:
            return 0
        return wrap(a << n, t) if f == "SHL" else a >> n
    k = n % w
    if f == "ROR":
        k = (w - k) % w
    return ((a << k) | (a >> (w - k))) & ((1 << w) - 1) if k else a


def time_real(op, a, b):
    """TIME * REAL and TIME / REAL: in double, then rounded to microseconds and saturated."""
    x = round_int_to_binary(a, 53)  # the microsecond count as the nearest double
    r = x * b if op == "*" else real_div(x, b)
    return convert(r, "LREAL", "TIME")


def to_bytes(v, t):
    if t == "REAL":
        return struct.pack("<f", v)
    if t == "LREAL":
        return struct.pack("<d", v)
    n = max(1, WIDTH[t] // 8)
    return (v & ((1 << (8 * n)) - 1)).to_bytes(n, "little")


def from_bytes(b, t):
    if t == "REAL":
        return struct.unpack("<f", b)[0]
    if t == "LREAL":
        return struct.unpack("<d", b)[0]
    return wrap(int.from_bytes(b, "little"), t)


def same_value(a, b, t):
    """Bit for bit, except that any NaN equals any NaN: IEEE 754 leaves the sign and payload
    of a NaN an operation makes to the processor (x86 and Arm differ)."""
    if t in REALS and math.isnan(a) and math.isnan(b):
        return True
    return to_bytes(a, t) == to_bytes(b, t)


def decimal_to_real(text, t):
    """A real literal: read as LREAL (correctly rounded), then rounded to REAL for a REAL."""
    v = float(Fraction(text.replace("_", "")))
    return f32(v) if t == "REAL" else v


class Budget(Exception):
    """The program runs longer than the generator allows."""


class Interp:
    """Runs one program's statement list on its variables, cycle after cycle."""

    def __init__(self, prog, budget=20000):
        self.prog = prog
        self.env = {v.name: list(v.init) if v.bounds else v.init for v in prog.vars}
        self.types = {v.name: v.t for v in prog.vars}
        self.bounds = {v.name: v.bounds for v in prog.vars if v.bounds}
        self.consts = {}
        for c in prog.consts:
            self.consts[c.name] = self.expr(c.value)
        self.budget = budget

    def cycle(self):
        self.steps = 0
        self.block(self.prog.body)

    def tick(self):
        self.steps += 1
        if self.steps > self.budget:
            raise Budget()

    def block(self, stmts):
        for s in stmts:
            r = self.stmt(s)
            if r:
                return r
        return None

    def stmt(self, s):
        self.tick()
        k = s.kind
        if k == "assign":
            self.env[s.name] = convert(self.expr(s.value), s.value.t, self.types[s.name])
        elif k == "elemassign":
            # Outside the bounds a write changes nothing (the value is still computed).
            i = self.expr(s.start)
            v = convert(self.expr(s.value), s.value.t, self.types[s.name])
            lo, hi = self.bounds[s.name]
            if lo <= i <= hi:
                self.env[s.name][i - lo] = v
        elif k == "bitassign":
            old = self.env[s.name]
            t = self.types[s.name]
            bit = self.expr(s.value)
            u = old & ((1 << WIDTH[t]) - 1)
            u = (u | (1 << s.bit)) if bit else (u & ~(1 << s.bit))
            self.env[s.name] = wrap(u, t)
        elif k == "if":
            for cond, body in s.branches:
                if self.expr(cond):
                    return self.block(body)
            if s.else_body is not None:
                return self.block(s.else_body)
        elif k == "case":
            v = self.expr(s.value)
            for labels, body in s.branches:
                if any(lo <= v <= hi for lo, hi in labels):
                    return self.block(body)
            if s.else_body is not None:
                return self.block(s.else_body)
        elif k == "for":
            return self.for_loop(s)
        elif k in ("while", "repeat"):
            while True:
                if k == "while" and not self.expr(s.value):
                    break
                if self.block(s.body) == "exit":
                    break
                if k == "repeat" and self.expr(s.value):
                    break
                self.tick()
        elif k in ("exit", "continue"):
            return k
        return None

    def for_loop(self, s):
        t = self.types[s.name]
        lo, hi = int_range(t)
        to = convert(self.expr(s.to), s.to.t, t)
        by = convert(self.expr(s.by), s.by.t, t) if s.by is not None else 1
        self.env[s.name] = convert(self.expr(s.start), s.start.t, t)
        if by == 0:
            return None
        cur = self.env[s.name]
        if not (cur <= to if by > 0 else cur >= to):
            return None
        while True:
            r = self.block(s.body)
            if r == "exit":
                break
            cur = self.env[s.name]
            # The control variable steps while the next value stays within TO (and its type).
            nxt = cur + by
            if (by > 0 and (cur >= to or nxt > to)) or (by < 0 and (cur <= to or nxt < to)):
                break
            self.env[s.name] = nxt
            self.tick()
        return None

    # ---- expressions ------------------------------------------------------------------
    def expr(self, e):
        k = e.kind
        if k == "lit":
            return e.value
        if k == "var":
            return self.env[e.name]
        if k == "const":
            return self.consts[e.name]
        if k == "elem":
            # Outside the bounds a read gives the element type's default.
            i = self.expr(e.args[0])
            lo, hi = self.bounds[e.name]
            if lo <= i <= hi:
                return self.env[e.name][i - lo]
            return 0.0 if e.t in REALS else 0
        if k == "widen":
            return convert(self.expr(e.args[0]), e.args[0].t, e.t)
        if k == "un":
            a = self.expr(e.args[0])
            if e.op == "NOT":
                return 1 - a if e.t == "BOOL" else wrap(~a, e.t)
            if e.t in REALS:
                return -a
            return wrap(-a, e.t)
        if k == "bin":
            return self.binary(e)
        if k == "cmp":
            a = self.expr(e.args[0])
            b = self.expr(e.args[1])
            return 1 if compare(e.op, a, b) else 0
        if k == "bitof":
            a = self.expr(e.args[0])
            return (a >> e.bit) & 1
        if k == "call":
            return self.call(e)
        raise ValueError(k)

    def binary(self, e):
        a = self.expr(e.args[0])
        b = self.expr(e.args[1])
        ta, tb = e.args[0].t, e.args[1].t
        if e.t == "TIME" and ta == "TIME" and tb != "TIME":  # TIME * number, TIME / number
            if tb in REALS:
                return time_real(e.op, a, b)
            b = wrap(b, "TIME")
            return int_div(a, b) if e.op == "/" else wrap(a * b, "TIME")
        a = convert(a, ta, e.t)
        b = convert(b, tb, e.t)
        if e.t in REALS:
            return real_op(e.op, a, b, e.t)
        return int_op(e.op, a, b, e.t)

    def call(self, e):
        f = e.op
        vals = [self.expr(a) for a in e.args]
        ts = [a.t for a in e.args]
        if "_TO_" in f:
            return convert(vals[0], ts[0], e.t)
        if f == "TRUNC":
            return trunc_conv(vals[0], e.t)
        if f in ("SHL", "SHR", "ROL", "ROR"):
            return shift(f, vals[0], vals[1], e.t)
        if f == "ABS":
            v = convert(vals[0], ts[0], e.t)
            if e.t in REALS:
                return abs(v)
            return wrap(abs(v), e.t)
        if f == "SQRT":
            v = convert(vals[0], ts[0], e.t)
            if math.isnan(v) or v < 0:
                return math.nan
            r = math.sqrt(v)
            return f32(r) if e.t == "REAL" else r
        if f == "SEL":
            return convert(vals[2] if vals[0] else vals[1], ts[2] if vals[0] else ts[1], e.t)
        if f == "MUX":
            k = vals[0]
            ins = [convert(v, t, e.t) for v, t in zip(vals[1:], ts[1:])]
            return ins[k] if 0 <= k < len(ins) else ins[0]
        if f in ("GT", "GE", "EQ", "LE", "LT", "NE"):
            op = {"GT": ">", "GE": ">=", "EQ": "=", "LE": "<=", "LT": "<", "NE": "<>"}[f]
            return 1 if all(compare(op, vals[i], vals[i + 1]) for i in range(len(vals) - 1)) else 0
        ins = [convert(v, t, e.t) for v, t in zip(vals, ts)]
        if f == "MAX":
            r = ins[0]
            for v in ins[1:]:
                r = r if r > v else v
            return r
        if f == "MIN":
            r = ins[0]
            for v in ins[1:]:
                r = r if r < v else v
            return r
        if f == "LIMIT":
            mn, v, mx = ins
            return mn if v < mn else (mx if v > mx else v)
        if f in ("ADD", "MUL", "AND", "OR", "XOR"):
            op = {"ADD": "+", "MUL": "*"}.get(f, f)
            r = ins[0]
            for v in ins[1:]:
                r = real_op(op, r, v, e.t) if e.t in REALS else int_op(op, r, v, e.t)
            return r
        if f in ("SUB", "DIV", "MOD"):
            op = {"SUB": "-", "DIV": "/", "MOD": "MOD"}[f]
            return real_op(op, ins[0], ins[1], e.t) if e.t in REALS else int_op(op, ins[0], ins[1],
                                                                                e.t)
        raise ValueError(f)


def run(prog, cycles):
    """The program's variables after `cycles` cycles."""
    it = Interp(prog)
    for _ in range(cycles):
        it.cycle()
    return it.env


def check_examples():
    """The examples docs/st.md gives for the run-time rules: the reference must agree with
    them before any program is compared with it."""
    inf, nan = math.inf, math.nan
    cases = [
        (int_op("+", 32767, 1, "INT"), -32768), (int_op("-", 0, 1, "USINT"), 255),
        (wrap(-(-2**63), "LINT"), -2**63), (int_op("/", -7, 2, "INT"), -3),
        (int_op("MOD", -7, 2, "INT"), -1), (int_op("/", -128, -1, "SINT"), -128),
        (int_op("/", 5, 0, "DINT"), 0), (int_op("MOD", 5, 0, "DINT"), 0),
        (shift("SHL", 1, 8, "BYTE"), 0), (shift("SHR", 128, -1, "BYTE"), 0),
        (shift("ROL", 0x81, -1, "BYTE"), shift("ROR", 0x81, 1, "BYTE")),
        (shift("ROL", 0x81, 1, "BYTE"), 0x03),
        (convert(2.5, "LREAL", "INT"), 3), (convert(-2.5, "LREAL", "INT"), -3),
        (convert(1000.0, "REAL", "SINT"), 127), (convert(-1.0, "LREAL", "UDINT"), 0),
        (convert(nan, "LREAL", "DINT"), 0), (convert(inf, "LREAL", "LINT"), 2**63 - 1),
        (convert(nan, "LREAL", "BOOL"), 1), (convert(-0.0, "LREAL", "BOOL"), 0),
        (convert(300, "INT", "SINT"), 44), (convert(16777217, "DINT", "REAL"), 16777216.0),
        (convert(1e39, "LREAL", "REAL"), inf), (trunc_conv(-2.7, "DINT"), -2),
        (time_real("*", 3, 0.5), 2), (time_real("/", 1, 0.0), 2**63 - 1),
    ]
    for got, want in cases:
        assert got == want, (got, want)
    assert math.isnan(real_div(0.0, 0.0)) and real_div(-1.0, 0.0) == -inf
    assert real_op("+", f32(0.1), f32(0.2), "REAL") == f32(0.30000001192092896)
