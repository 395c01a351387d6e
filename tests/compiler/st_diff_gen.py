"""Random, well-typed Structured Text programs for the differential test (st_difftest.py):
program trees, their ST text, and single-step reductions of them for the shrinker.

A program has variables of the elementary types (SINT..ULINT, BOOL, BYTE..LWORD, REAL, LREAL,
TIME) with initial values, CONSTANTs whose values are constant expressions (folded by the
compiler's checker), and a body of assignments, bit assignments, nested IF, CASE and FOR
(with EXIT and CONTINUE). Expressions use every operator, implicit widenings, conversions,
shifts and rotations, MOD and division (by zero too), comparisons, the selection functions
and constant sub-expressions, so that the checker's folding and the generated code are both
compared with the reference (st_diff_ref.py). Only operations whose result IEEE 754 fixes
are generated for reals (+ - * /, SQRT, conversions): no transcendental functions.
"""
import math
import random
import struct

from st_diff_ref import (ALL_TYPES, BITS, INTS, REALS, SIGNED, UNSIGNED, WIDTH, Budget,
                         decimal_to_real, f32, int_range, run)

# docs/st.md, implicit conversions: what each type widens to.
WIDENS = {
    "SINT": ["INT", "DINT", "LINT", "REAL", "LREAL"],
    "INT": ["DINT", "LINT", "REAL", "LREAL"],
    "DINT": ["LINT", "LREAL"],
    "USINT": ["UINT", "UDINT", "ULINT", "INT", "DINT", "LINT", "REAL", "LREAL"],
    "UINT": ["UDINT", "ULINT", "DINT", "LINT", "REAL", "LREAL"],
    "UDINT": ["ULINT", "LINT", "LREAL"],
    "REAL": ["LREAL"],
    "BOOL": ["BYTE", "WORD", "DWORD", "LWORD"],
    "BYTE": ["WORD", "DWORD", "LWORD"],
    "WORD": ["DWORD", "LWORD"],
    "DWORD": ["LWORD"],
}
NARROWER = {t: [s for s in WIDENS if t in WIDENS[s]] for t in ALL_TYPES}
NUMERIC = list(INTS) + list(REALS)
ORDERED = list(INTS) + list(BITS) + list(REALS) + ["TIME"]
PREC = {"OR": 1, "XOR": 2, "AND": 3, "=": 4, "<>": 4, "<": 5, ">": 5, "<=": 5, ">=": 5, "+": 6,
        "-": 6, "*": 7, "/": 7, "MOD": 7}


class E:
    """An expression: kind (lit var const widen un bin cmp bitof call), its type t, op, args;
    a literal's value and text, a name, a bit number."""
    __slots__ = ("kind", "t", "op", "args", "value", "text", "name", "bit", "untyped")

    def __init__(self, kind, t, op=None, args=(), value=None, text=None, name=None, bit=None):
        self.kind, self.t, self.op, self.args = kind, t, op, list(args)
        self.value, self.text, self.name, self.bit = value, text, name, bit
        # A literal's text without its type (5, 16#FF, 1.5), where it may stand untyped.
        self.untyped = None
        if kind == "lit" and text and t not in ("TIME", "BOOL") and "#" in text:
            body = text.split("#", 1)[1]
            if not body.startswith("-") and not (t in REALS and "E" in body and
                                                  body.split("E")[1].startswith("-4")):
                self.untyped = body

    def size(self):
        return 1 + sum(a.size() for a in self.args)


class S:
    """A statement: assign, bitassign, if (branches, else_body), case (value, branches of
    ([(lo, hi)], body), else_body), for (name, start, to, by, body), exit, continue."""

    def __init__(self, kind, **kw):
        self.kind = kind
        self.name = kw.get("name")
        self.value = kw.get("value")
        self.bit = kw.get("bit")
        self.branches = kw.get("branches", [])
        self.else_body = kw.get("else_body")
        self.start, self.to, self.by = kw.get("start"), kw.get("to"), kw.get("by")
        self.body = kw.get("body", [])

    def size(self):
        n = 1
        for x in (self.value, self.start, self.to, self.by):
            if x is not None:
                n += x.size()
        for c, b in self.branches:
            n += sum(s.size() for s in b) + (c.size() if isinstance(c, E) else 0)
        n += sum(s.size() for s in (self.else_body or [])) + sum(s.size() for s in self.body)
        return n


class Var:
    """A variable; an array has bounds (lo, hi), its elements of type t, init a list."""

    def __init__(self, name, t, init, init_text, bounds=None):
        self.name, self.t, self.init, self.init_text = name, t, init, init_text
        self.bounds = bounds


class Const:
    def __init__(self, name, t, value):
        self.name, self.t, self.value = name, t, value


class Program:
    def __init__(self, name, vars_, consts, body):
        self.name, self.vars, self.consts, self.body = name, vars_, consts, body

    def size(self):
        return sum(s.size() for s in self.body) + len(self.vars) + sum(
            c.value.size() for c in self.consts)


# ---- literals ---------------------------------------------------------------------------
def real_text(v):
    """A text that reads back (as a double) to exactly v."""
    s = repr(v)
    if "e" in s:
        m, x = s.split("e")
        if "." not in m:
            m += ".0"
        return "%sE%d" % (m, int(x))
    if "." not in s:
        s += ".0"
    return s


def time_text(us):
    if us == 0:
        return "T#0s"
    sign, us, parts = ("-" if us < 0 else ""), abs(us), ""
    for unit, size in (("d", 86400000000), ("h", 3600000000), ("m", 60000000),
                       ("s", 1000000), ("ms", 1000), ("us", 1)):
        if us >= size:
            parts += "%d%s" % (us // size, unit)
            us %= size
    return "T#" + sign + parts


class Gen:
    def __init__(self, rng):
        self.r = rng

    # Values that find wrap, rounding and saturation faults.
    def int_value(self, t):
        lo, hi = int_range(t)
        c = self.r.random()
        if c < 0.35:
            return self.r.choice([lo, hi, 0, 1, lo + 1, hi - 1, hi // 2, (hi + 1) // 2] +
                                 ([-1, -2] if lo < 0 else [2, 3]))
        if c < 0.75:
            return max(lo, min(hi, self.r.randint(-20, 20)))
        return self.r.randint(lo, hi)

    def real_value(self, t):
        c = self.r.random()
        if c < 0.35:
            v = self.r.choice([0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, 2.5, -2.5, 0.1, 3.0,
                               100.25, 1e10, -1e10, 2147483647.5, 4294967296.0, -2147483648.6,
                               9.3e18, 1.8e19, 3.4e38, 1e-40, 65535.5, 255.5, -128.5, 1e300])
        elif c < 0.7:
            v = self.r.randint(-400, 400) / self.r.choice([1, 2, 4, 8, 10, 3])
        else:
            if t == "REAL":
                bits = self.r.getrandbits(32)
                v = struct.unpack("<f", struct.pack("<I", bits))[0]
            else:
                bits = self.r.getrandbits(64)
                v = struct.unpack("<d", struct.pack("<Q", bits))[0]
            if math.isnan(v) or math.isinf(v):
                v = 1.25
        if t == "REAL":
            v = f32(v)
            if math.isinf(v):
                v = 3.4e38
            v = f32(v)
        return v

    def time_value(self):
        c = self.r.random()
        if c < 0.5:
            return self.r.choice([0, 1, -1, 1000, 1500000, -250000, 86400000000, 3600000001])
        if c < 0.8:
            return self.r.randint(-10**7, 10**7)
        # A literal may span about +-106751 days.
        return self.r.randint(-9 * 10**15, 9 * 10**15)

    def literal(self, t, value=None):
        r = self.r
        if t in INTS or (t in BITS and t != "BOOL"):
            v = self.int_value(t) if value is None else value
            if t in BITS or (t in UNSIGNED and r.random() < 0.3):
                base = r.choice([10, 16, 16, 2, 8])
                if base == 10:
                    body = str(v)
                elif base == 16:
                    body = "16#%X" % v
                elif base == 8:
                    body = "8#%o" % v
                else:
                    body = "2#" + format(v, "b")
                return E("lit", t, value=v, text="%s#%s" % (t, body))
            return E("lit", t, value=v, text="%s#%d" % (t, v))
        if t == "BOOL":
            v = r.randint(0, 1) if value is None else value
            return E("lit", t, value=v, text=r.choice([["FALSE", "TRUE"][v], "BOOL#%d" % v]))
        if t in REALS:
            if value is None and r.random() < 0.3:
                text = r.choice(["0.1", "0.2", "0.3", "1.1", "3.3", "2.675", "1.0E-7", "6.02E23",
                                 "0.333333343267", "16777217.0", "1.0E38", "123.456"])
                if r.random() < 0.3:
                    text = "-" + text
                return E("lit", t, value=decimal_to_real(text, t), text="%s#%s" % (t, text))
            v = self.real_value(t) if value is None else value
            return E("lit", t, value=v, text="%s#%s" % (t, real_text(v)))
        if t == "TIME":
            v = self.time_value() if value is None else value
            text = time_text(v)
            if r.random() < 0.3:
                text = "TIME" + text[1:]
            return E("lit", t, value=v, text=text)
        raise ValueError(t)


class ProgramGen(Gen):
    def __init__(self, rng, name):
        super().__init__(rng)
        self.name = name
        self.vars = []
        self.consts = []
        self.loop_vars = set()  # FOR control variables of the loops around
        self.loop_depth = 0

    def make_vars(self):
        r = self.r
        types = r.sample(ALL_TYPES, r.randint(5, len(ALL_TYPES)))
        for t in ALL_TYPES:
            if t in types:
                for k in range(r.choice([1, 1, 2])):
                    name = "%s_%d" % (t.lower(), k)
                    if r.random() < 0.6:
                        lit = self.literal(t)
                        self.vars.append(Var(name, t, lit.value, lit.text))
                    else:
                        self.vars.append(Var(name, t, 0.0 if t in REALS else 0, None))
        # Arrays of elementary types, partly initialised.
        for k in range(r.choice([0, 0, 1, 2])):
            t = r.choice(ALL_TYPES)
            lo = r.choice([-2, 0, 1, 5])
            hi = lo + r.randint(0, 4)
            n = r.randint(0, hi - lo + 1)
            lits = [self.literal(t) for _ in range(n)]
            zero = 0.0 if t in REALS else 0
            init = [x.value for x in lits] + [zero] * (hi - lo + 1 - n)
            text = "[%s]" % ", ".join(x.text for x in lits) if lits else None
            self.vars.append(Var("arr_%d" % k, t, init, text, (lo, hi)))
        # CONSTANTs of constant expressions.
        for k in range(r.randint(0, 3)):
            t = r.choice(ALL_TYPES)
            self.consts.append(Const("c%d_%s" % (k, t.lower()), t, self.expr(t, 2, const=True)))

    def vars_of(self, t, writable=False):
        return [v for v in self.vars if v.t == t and not v.bounds and
                not (writable and v.name in self.loop_vars)]

    def arrays_of(self, t):
        return [v for v in self.vars if v.t == t and v.bounds]

    def index(self, a, d):
        """An index of array a: mostly within its bounds, sometimes outside (never a constant
        outside: the checker refuses that)."""
        lo, hi = a.bounds
        r = self.r

        def inside():
            v = r.randint(lo, hi)
            return self.literal(r.choice([t for t in INTS if int_range(t)[0] <= v]), v)
        if r.random() < 0.5:
            return inside()
        e = self.expr(r.choice(list(INTS)), min(d, 1))
        return inside() if folded(e) else e

    # ---- expressions -------------------------------------------------------------------
    def leaf(self, t, const):
        r = self.r
        cs = [c for c in self.consts if c.t == t]
        vs = [] if const else self.vars_of(t)
        c = r.random()
        arrs = [] if const else self.arrays_of(t)
        if arrs and c < 0.15:
            a = r.choice(arrs)
            return E("elem", t, name=a.name, args=[self.index(a, 1)])
        if vs and c < 0.55:
            v = r.choice(vs)
            return E("var", t, name=v.name)
        if cs and c < 0.7:
            return E("const", t, name=r.choice(cs).name)
        return self.literal(t)

    def expr(self, t, depth, const=False):
        """An expression of type t (const: of literals and CONSTANTs only)."""
        r = self.r
        if depth <= 0 or r.random() < 0.3:
            return self.leaf(t, const)
        # A sub-expression of constants, which the checker folds.
        if not const and r.random() < 0.08:
            return self.expr(t, depth, const=True)
        d = depth - 1
        makers = [self.widened, self.conversion, self.selection]
        if t in INTS or t in REALS:
            makers += [self.arith, self.arith, self.arith_fn]
            if t in SIGNED or t in REALS:
                makers.append(self.negate)
            makers.append(self.absolute)
        if t in INTS:
            makers.append(self.arith)
        if t in REALS:
            makers.append(self.sqrt)
        if t in BITS:
            makers += [self.logic, self.logic, self.bitnot]
            if t != "BOOL":
                makers += [self.shift, self.shift]
        if t == "BOOL":
            makers += [self.comparison, self.comparison, self.comparison, self.bit_of,
                       self.cmp_fn]
        if t == "TIME":
            makers += [self.time_arith, self.time_arith, self.negate]
        if t in INTS and not const:
            makers.append(self.trunc)
        for _ in range(4):
            e = r.choice(makers)(t, d, const)
            if e is not None:
                return e
        return self.leaf(t, const)

    def operand(self, t, d, const):
        """An expression of t or of a type that widens to t."""
        if NARROWER[t] and self.r.random() < 0.25:
            return self.expr(self.r.choice(NARROWER[t]), d, const)
        return self.expr(t, d, const)

    def widened(self, t, d, const):
        if not NARROWER[t]:
            return None
        # Only as an operand: a narrower value stands where t is asked for (assignment).
        return None

    def arith(self, t, d, const):
        ops = ["+", "-", "*", "/"] + (["MOD"] if t in INTS else [])
        op = self.r.choice(ops)
        a = self.operand(t, d, const)
        b = self.expr(t, d, const) if a.t != t else self.operand(t, d, const)
        if self.r.random() < 0.5:
            a, b = b, a
        if a.t != t and b.t != t:
            b = self.expr(t, d, const)
        return E("bin", t, op, [a, b])

    def arith_fn(self, t, d, const):
        if const:
            return None
        f = self.r.choice(["ADD", "MUL", "SUB", "DIV"] + (["MOD"] if t in INTS else []))
        n = self.r.randint(2, 3) if f in ("ADD", "MUL") else 2
        return E("call", t, f, [self.expr(t, d, const) for _ in range(n)])

    def negate(self, t, d, const):
        return E("un", t, "-", [self.expr(t, d, const)])

    def absolute(self, t, d, const):
        if const:
            return None
        return E("call", t, "ABS", [self.expr(t, d, const)])

    def sqrt(self, t, d, const):
        if const:
            return None
        return E("call", t, "SQRT", [self.expr(t, d, const)])

    def logic(self, t, d, const):
        op = self.r.choice(["AND", "OR", "XOR"])
        if self.r.random() < 0.2 and not const:
            return E("call", t, op, [self.expr(t, d, const) for _ in range(self.r.randint(2, 3))])
        a = self.operand(t, d, const)
        b = self.expr(t, d, const)
        if self.r.random() < 0.5:
            a, b = b, a
        return E("bin", t, op, [a, b])

    def bitnot(self, t, d, const):
        return E("un", t, "NOT", [self.expr(t, d, const)])

    def shift(self, t, d, const):
        if const:
            return None
        f = self.r.choice(["SHL", "SHR", "ROL", "ROR"])
        nt = self.r.choice(list(INTS))
        if self.r.random() < 0.7:
            lo, hi = int_range(nt)
            n = self.literal(nt, max(lo, min(hi, self.r.choice(
                [0, 1, 3, 7, 8, 15, 16, 31, 32, 63, 64, 65, -1, 100, self.r.randint(0, 70)]))))
        else:
            n = self.expr(nt, d, const)
        return E("call", t, f, [self.expr(t, d, const), n])

    def comparison(self, t, d, const):
        ct = self.r.choice(ORDERED)
        op = self.r.choice(["<", ">", "<=", ">=", "=", "<>"])
        a = self.operand(ct, d, const)
        b = self.operand(ct, d, const)
        if a.t != ct and b.t != ct:
            b = self.expr(ct, d, const)
        return E("cmp", "BOOL", op, [a, b])

    def cmp_fn(self, t, d, const):
        if const:
            return None
        ct = self.r.choice(ORDERED)
        f = self.r.choice(["GT", "GE", "EQ", "LE", "LT", "NE"])
        n = 2 if f == "NE" else self.r.randint(2, 3)
        return E("call", "BOOL", f, [self.expr(ct, d, const) for _ in range(n)])

    def bit_of(self, t, d, const):
        if const:
            return None
        wt = self.r.choice([x for x in list(INTS) + list(BITS) if x != "BOOL"])
        # A bit of a variable or of a CONSTANT (whose value the checker knows).
        vs = [E("var", wt, name=v.name) for v in self.vars_of(wt)]
        vs += [E("const", wt, name=c.name) for c in self.consts if c.t == wt]
        if not vs:
            return None
        return E("bitof", "BOOL", args=[self.r.choice(vs)], bit=self.r.randrange(WIDTH[wt]))

    def conversion(self, t, d, const):
        if const:
            return None
        src = self.r.choice(ALL_TYPES)
        if src == t:
            return None
        return E("call", t, "%s_TO_%s" % (src, t), [self.expr(src, d, const)])

    def trunc(self, t, d, const):
        if t != "DINT":  # TRUNC gives a DINT
            return None
        return E("call", t, "TRUNC", [self.expr(self.r.choice(REALS), d, const)])

    def selection(self, t, d, const):
        if const:
            return None
        r = self.r
        f = r.choice(["SEL", "MUX", "MAX", "MIN", "LIMIT"])
        if f == "SEL":
            return E("call", t, f, [self.expr("BOOL", d, const), self.operand(t, d, const),
                                    self.expr(t, d, const)])
        if f == "MUX":
            kt = r.choice(list(INTS))
            n = r.randint(2, 4)
            if r.random() < 0.7:
                k = self.literal(kt, max(int_range(kt)[0], min(int_range(kt)[1],
                                                               r.randint(-1, n))))
            else:
                k = self.expr(kt, d, const)
            return E("call", t, f, [k] + [self.expr(t, d, const) for _ in range(n)])
        if t == "BOOL" and f != "SEL":
            return None
        if f == "LIMIT":
            return E("call", t, f, [self.expr(t, d, const) for _ in range(3)])
        return E("call", t, f, [self.expr(t, d, const) for _ in range(r.randint(2, 4))])

    def time_arith(self, t, d, const):
        r = self.r
        c = r.random()
        if c < 0.5:
            return E("bin", t, r.choice(["+", "-"]), [self.expr(t, d, const),
                                                     self.expr(t, d, const)])
        if const:
            return None
        nt = r.choice(NUMERIC)
        return E("bin", t, r.choice(["*", "/"]), [self.expr(t, d, const), self.expr(nt, d, const)])

    # ---- statements --------------------------------------------------------------------
    def stmt(self, depth):
        r = self.r
        c = r.random()
        if depth > 0 and c < 0.12:
            return self.if_stmt(depth - 1)
        if depth > 0 and c < 0.2:
            return self.case_stmt(depth - 1)
        if depth > 0 and c < 0.25 and self.loop_depth < 2:
            s = self.for_stmt(depth - 1)
            if s:
                return s
        if depth > 0 and c < 0.3 and self.loop_depth < 2:
            s = self.while_stmt(depth - 1)
            if s:
                return s
        if self.loop_depth and c < 0.34:
            return S(r.choice(["exit", "continue"]))
        if c < 0.39:
            wt = r.choice([x for x in list(INTS) + list(BITS) if x != "BOOL"])
            vs = self.vars_of(wt, writable=True)
            if vs:
                return S("bitassign", name=r.choice(vs).name, bit=r.randrange(WIDTH[wt]),
                         value=self.expr("BOOL", 2))
        arrs = [x for x in self.vars if x.bounds]
        if arrs and c < 0.47:
            a = r.choice(arrs)
            return S("elemassign", name=a.name, start=self.index(a, 1),
                     value=self.expr(a.t, r.randint(1, 3)))
        plain = [x for x in self.vars if not x.bounds]
        v = r.choice([x for x in plain if x.name not in self.loop_vars] or plain)
        if v.name in self.loop_vars:
            return S("exit") if self.loop_depth else None
        src = v.t
        if NARROWER[v.t] and r.random() < 0.2:
            src = r.choice(NARROWER[v.t])
        return S("assign", name=v.name, value=self.expr(src, r.randint(1, 3)))

    def body(self, depth, n):
        out = []
        for _ in range(n):
            s = self.stmt(depth)
            if s is not None:
                out.append(s)
        return out

    def if_stmt(self, depth):
        r = self.r
        branches = [(self.expr("BOOL", 2), self.body(depth, r.randint(1, 3)))
                    for _ in range(r.randint(1, 3))]
        return S("if", branches=branches,
                 else_body=self.body(depth, r.randint(0, 2)) if r.random() < 0.5 else None)

    def case_stmt(self, depth):
        r = self.r
        t = r.choice([x for x in list(INTS) + list(BITS) if x != "BOOL"])
        lo, hi = int_range(t)
        used = []
        branches = []
        for _ in range(r.randint(1, 4)):
            labels = []
            for _ in range(r.randint(1, 3)):
                a = self.int_value(t)
                b = a if r.random() < 0.7 else min(hi, a + r.randint(0, 5))
                if a == lo and b == hi:
                    b = a
                if any(not (b < x or a > y) for x, y in used):
                    continue
                used.append((a, b))
                labels.append((a, b))
            if labels:
                branches.append((labels, self.body(depth, r.randint(1, 2))))
        if not branches:
            return None
        if r.random() < 0.5 and self.vars_of(t):
            sel = self.expr(t, 2)
        else:
            sel = self.expr(t, 2)
        return S("case", value=sel, branches=branches,
                 else_body=self.body(depth, r.randint(0, 2)) if r.random() < 0.6 else None)

    def while_stmt(self, depth):
        """WHILE or REPEAT counting a variable up to a bound (the count first in the body,
        so that CONTINUE cannot skip it), with a second condition."""
        r = self.r
        cands = [v for v in self.vars if v.t in INTS and v.name not in self.loop_vars and
                 not v.bounds]
        if not cands:
            return None
        v = r.choice(cands)
        lo, hi = int_range(v.t)
        start = max(lo, min(hi - 10, r.randint(-3, 3)))
        lim = self.literal(v.t, start + r.randint(0, 6))
        one = self.literal(v.t, 1)
        count = S("assign", name=v.name, value=E("bin", v.t, "+", [E("var", v.t, name=v.name),
                                                                   one]))
        self.loop_vars.add(v.name)
        self.loop_depth += 1
        body = [count] + self.body(depth, r.randint(1, 3))
        cond2 = self.expr("BOOL", 1)
        self.loop_depth -= 1
        self.loop_vars.discard(v.name)
        init = S("assign", name=v.name, value=self.literal(v.t, start))
        cv = E("var", v.t, name=v.name)
        if r.random() < 0.5:
            cond = E("bin", "BOOL", "AND", [E("cmp", "BOOL", "<", [cv, lim]), cond2])
            loop = S("while", value=cond, body=body)
        else:
            cond = E("bin", "BOOL", "OR", [E("cmp", "BOOL", ">=", [cv, lim]), cond2])
            loop = S("repeat", value=cond, body=body)
        return S("if", branches=[(E("lit", "BOOL", value=1, text="TRUE"), [init, loop])])

    def for_stmt(self, depth):
        r = self.r
        cands = [v for v in self.vars if v.t in INTS and v.name not in self.loop_vars and
                 not v.bounds]
        if not cands:
            return None
        v = r.choice(cands)
        lo, hi = int_range(v.t)

        def bound(near):
            if r.random() < 0.8:
                return self.literal(v.t, max(lo, min(hi, near + r.randint(-3, 3))))
            return self.expr(v.t, 2)
        a = r.choice([lo, 0, 1, hi - 3, -3 if lo < 0 else 2, self.int_value(v.t)])
        a = max(lo, min(hi, a))
        to = bound(a + r.randint(-2, 8))
        by = None
        if r.random() < 0.5:
            byv = r.choice([1, 2, 3, -1, -2, 0, 7] if lo < 0 else [1, 2, 3, 0, 7])
            by = self.literal(v.t, max(lo, min(hi, byv)))
        self.loop_vars.add(v.name)
        self.loop_depth += 1
        body = self.body(depth, r.randint(1, 3))
        self.loop_depth -= 1
        self.loop_vars.discard(v.name)
        return S("for", name=v.name, start=self.literal(v.t, a) if r.random() < 0.8
                 else self.expr(v.t, 2), to=to, by=by, body=body)


def generate(rng, name, cycles):
    """A program that the reference runs within its budget."""
    while True:
        g = ProgramGen(rng, name)
        g.make_vars()
        body = g.body(2, rng.randint(2, 6))
        p = Program(name, g.vars, g.consts, body)
        try:
            run(p, cycles)
        except Budget:
            continue
        return p


# ---- ST text ------------------------------------------------------------------------------
def text(e, parent=0, right=False):
    k = e.kind
    if k == "lit":
        return e.text
    if k in ("var", "const"):
        return e.name
    if k == "un":
        a = e.args[0]
        inner = text(a, 100)
        if a.kind not in ("var", "const", "call") and not (a.kind == "lit" and
                                                          not a.text.startswith("-")):
            inner = "(" + text(a) + ")"
        elif a.kind == "lit" and "#-" in a.text:
            inner = "(" + inner + ")"
        s = ("NOT " if e.op == "NOT" else "-") + inner
        return "(" + s + ")" if parent else s
    if k in ("bin", "cmp"):
        p = PREC[e.op]
        a, b = e.args
        # A literal beside a variable of its type may be untyped: it takes the variable's type.
        ta = text(a, p)
        tb = text(b, p, True)
        pick = sum(map(ord, ta + tb)) % 2  # half of them, the same for the same program
        if pick and a.kind == "var" and b.kind == "lit" and b.untyped and a.t == b.t:
            tb = b.untyped
        elif pick and b.kind == "var" and a.kind == "lit" and a.untyped and a.t == b.t:
            ta = a.untyped
        s = "%s %s %s" % (ta, e.op, tb)
        if p < parent or (p == parent and right):
            return "(" + s + ")"
        return s
    if k == "bitof":
        return "%s.%d" % (text(e.args[0], 100), e.bit)
    if k == "elem":
        return "%s[%s]" % (e.name, text(e.args[0]))
    if k == "call":
        return "%s(%s)" % (e.op, ", ".join(text(a) for a in e.args))
    raise ValueError(k)


def stmt_text(s, ind, out):
    pad = "  " * ind
    k = s.kind
    if k == "assign":
        out.append("%s%s := %s;" % (pad, s.name, text(s.value)))
    elif k == "bitassign":
        out.append("%s%s.%d := %s;" % (pad, s.name, s.bit, text(s.value)))
    elif k == "elemassign":
        out.append("%s%s[%s] := %s;" % (pad, s.name, text(s.start), text(s.value)))
    elif k == "if":
        for n, (c, b) in enumerate(s.branches):
            out.append("%s%s %s THEN" % (pad, "IF" if n == 0 else "ELSIF", text(c)))
            for x in b:
                stmt_text(x, ind + 1, out)
        if s.else_body is not None:
            out.append(pad + "ELSE")
            for x in s.else_body:
                stmt_text(x, ind + 1, out)
        out.append(pad + "END_IF;")
    elif k == "case":
        out.append("%sCASE %s OF" % (pad, text(s.value)))
        for labels, b in s.branches:
            ls = ", ".join(str(a) if a == b_ else "%d..%d" % (a, b_) for a, b_ in labels)
            out.append("%s  %s:" % (pad, ls))
            for x in b:
                stmt_text(x, ind + 2, out)
        if s.else_body is not None:
            out.append(pad + "  ELSE")
            for x in s.else_body:
                stmt_text(x, ind + 2, out)
        out.append(pad + "END_CASE;")
    elif k == "for":
        by = " BY %s" % text(s.by) if s.by is not None else ""
        out.append("%sFOR %s := %s TO %s%s DO" % (pad, s.name, text(s.start), text(s.to), by))
        for x in s.body:
            stmt_text(x, ind + 1, out)
        out.append(pad + "END_FOR;")
    elif k == "while":
        out.append("%sWHILE %s DO" % (pad, text(s.value)))
        for x in s.body:
            stmt_text(x, ind + 1, out)
        out.append(pad + "END_WHILE;")
    elif k == "repeat":
        out.append(pad + "REPEAT")
        for x in s.body:
            stmt_text(x, ind + 1, out)
        out.append("%sUNTIL %s" % (pad, text(s.value)))
        out.append(pad + "END_REPEAT;")
    elif k == "exit":
        out.append(pad + "EXIT;")
    elif k == "continue":
        out.append(pad + "CONTINUE;")


def program_text(p):
    out = ["PROGRAM " + p.name]
    if p.vars:
        out.append("  VAR")
        for v in p.vars:
            init = " := " + v.init_text if v.init_text else ""
            t = "ARRAY [%d..%d] OF %s" % (v.bounds[0], v.bounds[1], v.t) if v.bounds else v.t
            out.append("    %s : %s%s;" % (v.name, t, init))
        out.append("  END_VAR")
    if p.consts:
        out.append("  VAR CONSTANT")
        for c in p.consts:
            out.append("    %s : %s := %s;" % (c.name, c.t, text(c.value)))
        out.append("  END_VAR")
    for s in p.body:
        stmt_text(s, 1, out)
    out.append("END_PROGRAM")
    return "\n".join(out) + "\n"


# ---- reductions for the shrinker ----------------------------------------------------------
def expr_reductions(e):
    """Smaller expressions of the same type: a literal, an operand of the same type, the
    arguments reduced in turn."""
    out = []
    if e.kind != "lit":
        out.append(E("lit", e.t, value=0.0 if e.t in REALS else 0,
                     text=Gen(random.Random(0)).literal(e.t, 0.0 if e.t in REALS else 0).text))
    for a in e.args:
        if a.t == e.t and e.kind != "widen":
            out.append(a)
    for i, a in enumerate(e.args):
        for ra in expr_reductions(a):
            if ra.t != a.t:
                continue
            args = list(e.args)
            args[i] = ra
            out.append(E(e.kind, e.t, e.op, args, e.value, e.text, e.name, e.bit))
    return out


def list_reductions(stmts):
    out = []
    for i in range(len(stmts)):
        out.append(stmts[:i] + stmts[i + 1:])
    for i, s in enumerate(stmts):
        for rs in stmt_reductions(s):
            out.append(stmts[:i] + rs + stmts[i + 1:])
    return out


def stmt_reductions(s):
    """Replacements of s: by its sub-statements, or s with a part reduced."""
    out = []
    k = s.kind
    if k in ("assign", "bitassign"):
        for v in expr_reductions(s.value):
            out.append([S(k, name=s.name, bit=s.bit, value=v)])
    elif k == "elemassign":
        for v in expr_reductions(s.value):
            out.append([S(k, name=s.name, start=s.start, value=v)])
        for v in expr_reductions(s.start):
            out.append([S(k, name=s.name, start=v, value=s.value)])
    elif k == "if":
        for c, b in s.branches:
            out.append(b)
        if s.else_body:
            out.append(s.else_body)
        if len(s.branches) > 1:
            for i in range(len(s.branches)):
                out.append([S("if", branches=s.branches[:i] + s.branches[i + 1:],
                              else_body=s.else_body)])
        if s.else_body is not None:
            out.append([S("if", branches=s.branches, else_body=None)])
        for i, (c, b) in enumerate(s.branches):
            for rb in list_reductions(b):
                br = list(s.branches)
                br[i] = (c, rb)
                out.append([S("if", branches=br, else_body=s.else_body)])
            for rc in expr_reductions(c):
                br = list(s.branches)
                br[i] = (rc, b)
                out.append([S("if", branches=br, else_body=s.else_body)])
        if s.else_body:
            for rb in list_reductions(s.else_body):
                out.append([S("if", branches=s.branches, else_body=rb)])
    elif k == "case":
        for labels, b in s.branches:
            out.append(b)
        if s.else_body:
            out.append(s.else_body)
        if len(s.branches) > 1:
            for i in range(len(s.branches)):
                out.append([S("case", value=s.value, branches=s.branches[:i] + s.branches[i + 1:],
                              else_body=s.else_body)])
        if s.else_body is not None:
            out.append([S("case", value=s.value, branches=s.branches, else_body=None)])
        for i, (ls, b) in enumerate(s.branches):
            for rb in list_reductions(b):
                br = list(s.branches)
                br[i] = (ls, rb)
                out.append([S("case", value=s.value, branches=br, else_body=s.else_body)])
        if s.else_body:
            for rb in list_reductions(s.else_body):
                out.append([S("case", value=s.value, branches=s.branches, else_body=rb)])
        for rv in expr_reductions(s.value):
            out.append([S("case", value=rv, branches=s.branches, else_body=s.else_body)])
    elif k in ("while", "repeat"):
        out.append(strip_loop_exits(s.body))
        for rb in list_reductions(s.body):
            out.append([S(k, value=s.value, body=rb)])
        for rv in expr_reductions(s.value):
            out.append([S(k, value=rv, body=s.body)])
    elif k == "for":
        out.append(strip_loop_exits(s.body))
        for rb in list_reductions(s.body):
            out.append([S("for", name=s.name, start=s.start, to=s.to, by=s.by, body=rb)])
        if s.by is not None:
            out.append([S("for", name=s.name, start=s.start, to=s.to, by=None, body=s.body)])
        for part in ("start", "to", "by"):
            x = getattr(s, part)
            if x is None or x.kind == "lit":
                continue
            for rx in expr_reductions(x):
                kw = dict(name=s.name, start=s.start, to=s.to, by=s.by, body=s.body)
                kw[part] = rx
                out.append([S("for", **kw)])
    return out


def strip_loop_exits(stmts):
    """The statements without the EXITs and CONTINUEs that leave their loop (for a loop's
    body taken out of it)."""
    out = []
    for s in stmts:
        if s.kind in ("exit", "continue"):
            continue
        if s.kind in ("if", "case"):
            s = S(s.kind, value=s.value, branches=[(c, strip_loop_exits(b)) for c, b in
                                                   s.branches],
                  else_body=None if s.else_body is None else strip_loop_exits(s.else_body))
        out.append(s)
    return out


def folded(e):
    """Whether the checker folds e to a constant: literals and CONSTANTs under operators."""
    if e.kind in ("lit", "const"):
        return True
    if e.kind in ("un", "bin", "cmp"):
        return all(folded(a) for a in e.args)
    return False


def constant_indexes_inside(p):
    """Whether every folded index of p is within its array's bounds (a reduction may make an
    index constant: the checker refuses one outside)."""
    from st_diff_ref import Interp
    bounds = {v.name: v.bounds for v in p.vars if v.bounds}
    it = Interp(p)
    ok = [True]

    def ex(e):
        if e is None:
            return
        if e.kind == "elem" and folded(e.args[0]):
            lo, hi = bounds[e.name]
            ok[0] = ok[0] and lo <= it.expr(e.args[0]) <= hi
        for a in e.args:
            ex(a)

    def st(ss):
        for s in ss:
            if s.kind == "elemassign" and folded(s.start):
                lo, hi = bounds[s.name]
                ok[0] = ok[0] and lo <= it.expr(s.start) <= hi
            for x in (s.value, s.start, s.to, s.by):
                ex(x)
            for c, b in s.branches:
                if isinstance(c, E):
                    ex(c)
                st(b)
            st(s.else_body or [])
            st(s.body)
    st(p.body)
    return ok[0]


def names_used(p):
    """The variables and constants that p's statements and constants name."""
    used = set()

    def ex(e):
        if e is None:
            return
        if e.name:
            used.add(e.name)
        for a in e.args:
            ex(a)

    def st(ss):
        for s in ss:
            if s.name:
                used.add(s.name)
            for x in (s.value, s.start, s.to, s.by):
                ex(x)
            for c, b in s.branches:
                if isinstance(c, E):
                    ex(c)
                st(b)
            st(s.else_body or [])
            st(s.body)
    st(p.body)
    for c in p.consts:
        ex(c.value)
    return used


def program_reductions(p):
    """Programs one step smaller than p (the shrinker keeps any that still fails)."""
    used = names_used(p)
    out = [Program(p.name, [v for v in p.vars if v.name in used],
                   [c for c in p.consts if c.name in used], p.body)]
    for body in list_reductions(p.body):
        out.append(Program(p.name, p.vars, p.consts, body))
    for i, c in enumerate(p.consts):
        for rv in expr_reductions(c.value):
            cs = list(p.consts)
            cs[i] = Const(c.name, c.t, rv)
            out.append(Program(p.name, p.vars, cs, p.body))
    for i, v in enumerate(p.vars):
        if v.init_text:
            vs = list(p.vars)
            zero = 0.0 if v.t in REALS else 0
            vs[i] = Var(v.name, v.t, [zero] * len(v.init) if v.bounds else zero, None, v.bounds)
            out.append(Program(p.name, vs, p.consts, p.body))
    return out
