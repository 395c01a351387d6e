#!/usr/bin/env python3
"""Single-point mutation testing of C++ sources against the project's ctest suites.

Plants one fault at a time in the given files (a comparison negated, a boundary moved, an
integer constant off by one, a condition negated, a statement removed, an error return turned
into success), rebuilds incrementally, runs the chosen tests and reports which mutants the
tests killed and which survived, with file:line and the change. See docs/testing.md.

    tools/mutate.py --build-dir build/host -L host \\
        host/app/online/trace_recorder.cpp@on_cycle,edge_seen host/core/scheduler/task_stats.cpp:20-40

Standard library only.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

OPERATORS = ("negate-cmp", "boundary", "const", "negate-cond", "remove-stmt", "error-success")
BACKUP_SUFFIX = ".mutate-orig"


# ------------------------------------------------------------------------------------------
# Source scanning


def code_mask(text: str) -> str:
    """The text with comments, string and character literals and preprocessor lines blanked
    (same length, newlines kept), so patterns only match code. String literals keep their
    quotes so that a mutation can still see that a string is there."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            # preprocessor line, with continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out[i] = " "
                    i += 2
                    continue
                out[i] = " "
                i += 1
            continue
        line_start = False
        if c == "\n":
            line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            for k in range(i + 1, j - 1):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c in "\"'":
            # a digit separator (1'000) is not a character literal
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


@dataclasses.dataclass
class Mutant:
    file: str  # as given (relative to the source root)
    line: int
    op: str
    start: int  # offsets into the file text
    end: int
    original: str
    replacement: str
    function: str = ""
    status: str = "pending"  # killed, survived, timeout, build-failed
    detail: str = ""
    seconds: float = 0.0

    def describe(self) -> str:
        a = " ".join(self.original.split())
        b = " ".join(self.replacement.split())
        if len(a) > 60:
            a = a[:57] + "..."
        if len(b) > 60:
            b = b[:57] + "..."
        return f"{self.op}: `{a}` -> `{b}`"

    def key(self) -> str:
        return f"{self.file}:{self.line}:{self.op}:{self.start}:{self.replacement}"


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


def match_paren(mask: str, open_at: int) -> int:
    """Offset of the bracket closing the one at `open_at`, or -1."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    o = mask[open_at]
    c = pairs[o]
    depth = 0
    for k in range(open_at, len(mask)):
        if mask[k] == o:
            depth += 1
        elif mask[k] == c:
            depth -= 1
            if depth == 0:
                return k
    return -1


KEYWORDS_NOT_FUNCTIONS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "static_assert",
                          "alignof", "decltype", "noexcept", "defined"}


def function_spans(mask: str) -> list[tuple[str, int, int]]:
    """(name, body start, body end) of every function definition: a name and its parameter
    list followed, after qualifiers, an initialiser list or a trailing return type, by a
    body in braces."""
    spans = []
    for m in re.finditer(r"([A-Za-z_~][\w:~]*)\s*\(", mask):
        name = m.group(1).split("::")[-1]
        if name in KEYWORDS_NOT_FUNCTIONS:
            continue
        close = match_paren(mask, m.end() - 1)
        if close < 0:
            continue
        k = close + 1
        # qualifiers, trailing return type, member initialisers up to the body
        tail = re.match(r"[\s\w:&*<>,\->]*", mask[k:])
        k += tail.end() if tail else 0
        if k < len(mask) and mask[k] == ":":
            # constructor initialiser list: skip balanced groups until the body
            k += 1
            while k < len(mask):
                if mask[k] in "({":
                    end = match_paren(mask, k)
                    if end < 0:
                        break
                    nxt = re.match(r"\s*", mask[end + 1:])
                    after = end + 1 + nxt.end()
                    if mask[k] == "{" and (after >= len(mask) or mask[after] != ","):
                        # a brace group not followed by a comma is the body unless it is an
                        # initialiser; an initialiser is preceded by a name
                        prev = mask[:k].rstrip()
                        if prev.endswith(")") or prev.endswith("}"):
                            break
                    k = end + 1
                elif mask[k] in ";":
                    break
                elif mask[k] == "{":
                    break
                else:
                    k += 1
        if k < len(mask) and mask[k] == "{":
            end = match_paren(mask, k)
            if end > 0:
                spans.append((name, k, end))
    return spans


def enclosing_function(spans, offset: int) -> str:
    best = ""
    best_len = None
    for name, s, e in spans:
        if s <= offset <= e and (best_len is None or e - s < best_len):
            best, best_len = name, e - s
    return best


CMP_NEGATE = {"==": "!=", "!=": "==", "<": ">=", ">=": "<", ">": "<=", "<=": ">"}
CMP_BOUNDARY = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}
NOT_STATEMENTS = re.compile(
    r"^(return|break|continue|goto|case|default|using|typedef|static_assert|namespace|template|"
    r"public|private|protected|friend|extern|enum|struct|class|union|else|do)\b")
DECLARATION = re.compile(
    r"^(?:(?:const|constexpr|static|inline|thread_local|volatile|mutable|unsigned|signed|auto)\s+)*"
    r"[A-Za-z_][\w:]*(?:<.*>)?(?:\s*[*&]+\s*|\s+)[*&]*[A-Za-z_]\w*\s*(?:=|;|\{|\(|\[|,)")


def find_mutants(rel: str, text: str) -> list[Mutant]:
    mask = code_mask(text)
    spans = function_spans(mask)
    found: list[Mutant] = []

    def add(op, start, end, repl):
        found.append(Mutant(rel, line_of(text, start), op, start, end, text[start:end], repl,
                            enclosing_function(spans, start)))

    def in_function(offset):
        return any(s < offset < e for _, s, e in spans)

    # Comparisons: binary operators as clang-format writes them, with a blank on each side
    # (template brackets never have one).
    for m in re.finditer(r"(?<=[\w)\]}\"' ])\s(==|!=|<=|>=|<|>)\s(?=[\w(!\-\"'{:~])", mask):
        op = m.group(1)
        s = m.start(1)
        if not in_function(s):
            continue
        # not part of a longer operator or a template closing ('> >' is never written)
        if mask[s - 1] in "<>=!" or mask[m.end(1)] in "<>=":
            continue
        add("negate-cmp", s, m.end(1), CMP_NEGATE[op])
        if op in CMP_BOUNDARY:
            add("boundary", s, m.end(1), CMP_BOUNDARY[op])

    # Integer constants, decimal or hexadecimal, with digit separators and suffixes.
    for m in re.finditer(r"(?<![\w.'])(0[xX][0-9A-Fa-f']+|\d[\d']*)([uUlL]*)(?![\w.'])", mask):
        s = m.start()
        if not in_function(s):
            continue
        digits = m.group(1).replace("'", "")
        prev = mask[:s].rstrip()
        # array extents and bit-field widths rarely make a useful mutant; templates need
        # constants the compiler checks anyway
        if prev.endswith("<") and not prev.endswith(" <"):
            continue
        value = int(digits, 16) if digits[:2] in ("0x", "0X") else int(digits, 8 if len(digits) > 1 and digits[0] == "0" else 10)
        hexa = digits[:2] in ("0x", "0X")
        for delta in (1, -1):
            v = value + delta
            if v < 0:
                continue
            lit = (hex(v) if hexa else str(v)) + m.group(2)
            add("const", s, m.end(), lit)

    # Conditions of if / while.
    for m in re.finditer(r"\b(if|while)\s*(?:constexpr\s*)?\(", mask):
        open_at = m.end() - 1
        close = match_paren(mask, open_at)
        if close < 0:
            continue
        inner = mask[open_at + 1:close]
        if ";" in inner:  # if with an initialiser: negate the condition after it
            semi = open_at + 1 + inner.rfind(";") + 1
            while mask[semi] == " ":
                semi += 1
            cond_start = semi
        else:
            cond_start = open_at + 1
        cond = text[cond_start:close]
        if not cond.strip() or re.search(r"\b(auto|const|int|bool|size_t)\b\s+\w+\s*=", mask[cond_start:close]):
            continue
        add("negate-cond", cond_start, close, "!(" + cond + ")")

    # Error returns: a string or a nonzero integer, or false.
    for m in re.finditer(r"\breturn\b", mask):
        s = m.start()
        semi = s
        depth = 0
        while semi < len(mask):
            ch = mask[semi]
            if ch in "({[":
                depth += 1
            elif ch in ")}]":
                depth -= 1
            elif ch == ";" and depth == 0:
                break
            semi += 1
        expr = mask[m.end():semi].strip()
        raw = text[m.end():semi].strip()
        if expr == "false":
            add("error-success", s, semi, "return true")
        elif re.fullmatch(r"-?\s*(0[xX][0-9A-Fa-f]+|[1-9][\d']*)[uUlL]*", expr) or re.fullmatch(r"-\s*k\w+", expr):
            add("error-success", s, semi, "return 0")
        elif '"' in expr and not raw.startswith("std::") and "?" not in expr:
            add("error-success", s, semi, "return {}")

    # Statements: one complete expression statement on its own line(s) of a function body.
    lines = mask.split("\n")
    offsets = []
    o = 0
    for ln in lines:
        offsets.append(o)
        o += len(ln) + 1
    prev_end = ""
    for idx, ln in enumerate(lines):
        st = ln.strip()
        if not st:
            continue
        start = offsets[idx] + (len(ln) - len(ln.lstrip()))
        ok = (st.endswith(";") and prev_end in (";", "{", "}", ":", ")") and in_function(start)
              and not NOT_STATEMENTS.match(st) and not DECLARATION.match(st)
              and st.count("(") == st.count(")") and st.count("{") == st.count("}")
              and not st.startswith(("}", "{", ")", "[", "\"", "<<", "?", ":")) and st != ";"
              and re.match(r"^(\+\+|--|\*|\(|[A-Za-z_])", st) is not None)
        if ok and prev_end == ")":
            # the body of an if/for/while without braces: the statement is still removable
            pass
        if ok:
            end = start + len(st)
            add("remove-stmt", start, end, "{}")
        prev_end = st[-1]
    found.sort(key=lambda x: (x.start, OPERATORS.index(x.op), x.replacement))
    return found


def parse_spec(spec: str):
    """PATH[:A-B[,C-D...]][@FUNC[,FUNC...]]"""
    funcs = []
    ranges = []
    if "@" in spec:
        spec, f = spec.split("@", 1)
        funcs = [x for x in f.split(",") if x]
    m = re.fullmatch(r"(.*?):([\d,\-]+)", spec)
    if m:
        spec = m.group(1)
        for part in m.group(2).split(","):
            a, _, b = part.partition("-")
            ranges.append((int(a), int(b or a)))
    return spec, ranges, funcs


# ------------------------------------------------------------------------------------------
# Running


class Interrupted(Exception):
    pass


def on_signal(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


class Workspace:
    """The tree being mutated: the source tree in place, or a scratch copy of it. Every file
    mutated is restored before the next mutant, and at the end whatever happens (exception,
    Ctrl-C, SIGTERM); a backup beside it survives even a SIGKILL (--restore puts it back)."""

    def __init__(self, root: Path):
        self.root = root
        self.current: Path | None = None
        self.original: bytes | None = None

    def apply(self, m: Mutant, text: str):
        path = self.root / m.file
        self.current = path
        self.original = text.encode()
        backup = path.with_name(path.name + BACKUP_SUFFIX)
        backup.write_bytes(self.original)
        mutated = text[:m.start] + m.replacement + text[m.end:]
        tmp = path.with_name(path.name + ".mutate-tmp")
        tmp.write_bytes(mutated.encode())
        os.replace(tmp, path)

    def restore(self):
        if self.current is None:
            return
        path = self.current
        tmp = path.with_name(path.name + ".mutate-tmp")
        tmp.write_bytes(self.original)
        os.replace(tmp, path)
        # The restored file is newer than the mutant's object, so the next build recompiles it.
        now = time.time()
        os.utime(path, (now, now))
        path.with_name(path.name + BACKUP_SUFFIX).unlink(missing_ok=True)
        self.current = None
        self.original = None


def restore_leftovers(root: Path, files) -> int:
    n = 0
    for f in files:
        p = root / f
        b = p.with_name(p.name + BACKUP_SUFFIX)
        if b.exists():
            tmp = p.with_name(p.name + ".mutate-tmp")
            shutil.copyfile(b, tmp)
            os.replace(tmp, p)
            b.unlink()
            print(f"restored {f} from {b.name}")
            n += 1
    return n


def run(cmd, cwd=None, timeout=None, log=None):
    """Runs `cmd` in a process group of its own; on a time-out, or when this run is
    interrupted, the whole group is killed (a mutant's endless test loop included)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, errors="replace", start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        kill_group(p)
        out, _ = p.communicate()
        rc = None
    except BaseException:
        kill_group(p)
        p.communicate()
        raise
    if log is not None:
        log.write(f"$ {' '.join(map(str, cmd))}\n{out}\n")
        log.flush()
    return rc, out, time.monotonic() - t0


def kill_group(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def build_cmd(args, build_dir):
    cmd = ["cmake", "--build", str(build_dir), "-j", str(args.jobs)]
    for t in args.target:
        cmd += ["--target", t]
    return cmd


def test_cmd(args, build_dir):
    cmd = ["ctest", "--test-dir", str(build_dir), "-j", str(args.jobs), "--timeout",
           str(args.test_timeout), "--stop-on-failure", "--output-on-failure"]
    if args.label:
        cmd += ["-L", args.label]
    if args.regex:
        cmd += ["-R", args.regex]
    if args.exclude:
        cmd += ["-E", args.exclude]
    return cmd


def failed_tests(out: str) -> str:
    names = re.findall(r"^\s*\d+ - (\S+) \(", out, re.M)
    if names:
        return ", ".join(names[:4])
    return "timeout" if "Timeout" in out else ""


def prepare_scratch(args, src_root: Path) -> tuple[Path, Path]:
    scratch = Path(args.scratch).resolve()
    tree = scratch / "src"
    tree.mkdir(parents=True, exist_ok=True)
    copied = 0
    if args.rev:
        # The tree of that commit exactly: its files, and nothing the working tree added since.
        listing = subprocess.run(["git", "ls-tree", "-r", "-z", args.rev], cwd=src_root,
                                 stdout=subprocess.PIPE, check=True).stdout.decode()
        modes = {}
        for entry in listing.split("\0"):
            if entry:
                meta, path = entry.split("\t", 1)
                modes[path] = meta.split()[0]
        files = set(modes)
        for d in sorted(tree.rglob("*"), reverse=True):
            rel = d.relative_to(tree).as_posix()
            if rel == "build" or rel.startswith("build/"):
                continue
            if d.is_file() and rel not in files:
                d.unlink()
                copied += 1
        for f in sorted(files):
            data = subprocess.run(["git", "show", f"{args.rev}:{f}"], cwd=src_root,
                                  stdout=subprocess.PIPE, check=True).stdout
            d = tree / f
            if d.is_file() and d.read_bytes() == data:
                continue
            d.parent.mkdir(parents=True, exist_ok=True)
            d.write_bytes(data)
            if modes[f] == "100755":
                d.chmod(0o755)
            copied += 1
    else:
        # The tracked files as they are in the working tree.
        files = subprocess.run(["git", "ls-files", "-z"], cwd=src_root, stdout=subprocess.PIPE,
                               check=True).stdout.decode().split("\0")
        for f in files:
            if not f:
                continue
            s = src_root / f
            d = tree / f
            if not s.is_file():
                continue
            if d.exists() and d.stat().st_size == s.stat().st_size and d.read_bytes() == s.read_bytes():
                continue
            d.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(s, d)
            copied += 1
    print(f"scratch tree {tree}: {copied} files brought up to date")
    # The npm packages the configure step needs (the monitor page's) are not tracked: the
    # copy uses the source tree's own.
    modules = src_root / "web" / "node_modules"
    if modules.is_dir() and not os.path.lexists(tree / "web" / "node_modules"):
        (tree / "web").mkdir(parents=True, exist_ok=True)
        (tree / "web" / "node_modules").symlink_to(modules.resolve(), target_is_directory=True)
    build = tree / "build" / args.preset
    # A configure that failed half-way leaves a cache but no build files: configure again.
    if not any((build / f).exists() for f in ("Makefile", "build.ninja")):
        rc, out, _ = run(["cmake", "--preset", args.preset], cwd=tree)
        if rc != 0:
            sys.exit(f"mutate: configuring the scratch tree failed:\n{out[-3000:]}")
    return tree, build


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        description="Single-point mutation testing against ctest (docs/testing.md).",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="SPEC is PATH[:A-B[,C-D]][@FUNC[,FUNC]]: a source file relative to the tree, "
               "optionally restricted to line ranges and/or function names.")
    ap.add_argument("specs", nargs="+", metavar="SPEC")
    ap.add_argument("--source", default=".", help="source tree (default: the current directory)")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--build-dir", help="build dir of the tree, mutated in place (restored after every mutant)")
    where.add_argument("--scratch", metavar="DIR", help="copy the tree to DIR/src and build there (--preset)")
    ap.add_argument("--rev", help="with --scratch: the tree of this git commit instead of the working tree")
    ap.add_argument("--preset", default="host", help="configure preset of a scratch tree (default host)")
    ap.add_argument("-L", "--label", help="ctest label to run")
    ap.add_argument("-R", "--regex", help="ctest name regex to run")
    ap.add_argument("-E", "--exclude", help="ctest name regex to leave out")
    ap.add_argument("--target", action="append", default=[], help="build only these targets (repeatable)")
    ap.add_argument("--ops", default=",".join(OPERATORS), help="operators to apply (default all)")
    ap.add_argument("--sample", type=int, default=0, help="a random sample of N mutants (0: all)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the sample (default 1)")
    ap.add_argument("-j", "--jobs", type=int, default=6)
    ap.add_argument("--test-timeout", type=int, default=120, help="seconds per ctest test (default 120)")
    ap.add_argument("--json", help="write the results to this file")
    ap.add_argument("--log", help="append build and test output here")
    ap.add_argument("--list", action="store_true", help="list the mutants and stop")
    ap.add_argument("--restore", action="store_true", help="only put back files left mutated by a killed run")
    ap.add_argument("--keep-going", action="store_true", help="go on even if the unmutated tests fail")
    args = ap.parse_args(argv)

    ops = [o for o in args.ops.split(",") if o]
    for o in ops:
        if o not in OPERATORS:
            ap.error(f"unknown operator {o} (one of {', '.join(OPERATORS)})")
    src_root = Path(args.source).resolve()
    parsed = [parse_spec(s) for s in args.specs]
    if args.rev and not args.scratch:
        ap.error("--rev needs --scratch")
    for f, _, _ in parsed:
        if not args.rev and not (src_root / f).is_file():
            ap.error(f"no such file: {f}")

    if args.restore:
        root = (Path(args.scratch).resolve() / "src") if args.scratch else src_root
        restore_leftovers(root, [f for f, _, _ in parsed])
        return 0

    # Mutants, in a fixed order: file order as given, then by offset and operator.
    mutants: list[Mutant] = []
    texts: dict[str, str] = {}
    for f, ranges, funcs in parsed:
        if args.rev:
            text = subprocess.run(["git", "show", f"{args.rev}:{f}"], cwd=src_root,
                                  stdout=subprocess.PIPE, check=True).stdout.decode()
        else:
            text = (src_root / f).read_text()
        texts[f] = text
        for m in find_mutants(f, text):
            if m.op not in ops:
                continue
            if ranges and not any(a <= m.line <= b for a, b in ranges):
                continue
            if funcs and m.function not in funcs:
                continue
            mutants.append(m)
    if args.sample and args.sample < len(mutants):
        rng = random.Random(args.seed)
        chosen = sorted(rng.sample(range(len(mutants)), args.sample))
        mutants = [mutants[i] for i in chosen]

    if args.list:
        for m in mutants:
            print(f"{m.file}:{m.line}: [{m.function}] {m.describe()}")
        print(f"{len(mutants)} mutants")
        return 0
    if not args.label and not args.regex:
        ap.error("name the tests to run: -L LABEL and/or -R REGEX")
    if not args.build_dir and not args.scratch:
        ap.error("give --build-dir (in place) or --scratch DIR")

    if args.scratch:
        root, build_dir = prepare_scratch(args, src_root)
        for f in texts:
            if (root / f).read_text() != texts[f]:
                sys.exit(f"mutate: scratch copy of {f} differs")
    else:
        root, build_dir = src_root, Path(args.build_dir).resolve()
    if restore_leftovers(root, list(texts)):
        for f in texts:
            texts[f] = (root / f).read_text()

    log = open(args.log, "a") if args.log else None
    ws = Workspace(root)
    old_int = signal.signal(signal.SIGINT, on_signal)
    old_term = signal.signal(signal.SIGTERM, on_signal)
    old_hup = signal.signal(signal.SIGHUP, on_signal)
    interrupted = None
    try:
        print(f"baseline: building {build_dir} and running the tests", flush=True)
        rc, out, _ = run(build_cmd(args, build_dir), log=log)
        if rc != 0:
            print(out[-3000:])
            sys.exit("mutate: the unmutated tree does not build")
        rc, out, secs = run(test_cmd(args, build_dir), log=log)
        if "No tests were found" in out:
            sys.exit("mutate: no test matches the label/regex")
        if rc != 0 and not args.keep_going:
            print(out[-3000:])
            sys.exit("mutate: the unmutated tests fail (use --keep-going to go on anyway)")
        run_timeout = max(30.0, secs * 4 + 20)
        print(f"baseline passed in {secs:.1f} s; {len(mutants)} mutants", flush=True)
        for i, m in enumerate(mutants, 1):
            t0 = time.monotonic()
            try:
                ws.apply(m, texts[m.file])
                rc, out, _ = run(build_cmd(args, build_dir), log=log)
                if rc != 0:
                    m.status = "build-failed"
                else:
                    rc, out, _ = run(test_cmd(args, build_dir), timeout=run_timeout, log=log)
                    if rc is None:
                        m.status, m.detail = "timeout", "test run timed out"
                    elif rc != 0:
                        m.status, m.detail = "killed", failed_tests(out)
                    else:
                        m.status = "survived"
            finally:
                ws.restore()
            m.seconds = time.monotonic() - t0
            print(f"[{i}/{len(mutants)}] {m.status:12} {m.file}:{m.line}: {m.describe()}"
                  + (f"  ({m.detail})" if m.detail else ""), flush=True)
    except Interrupted as e:
        interrupted = str(e)
        print(f"\nmutate: {interrupted}: stopped, sources restored", flush=True)
    finally:
        ws.restore()
        signal.signal(signal.SIGINT, old_int)
        signal.signal(signal.SIGTERM, old_term)
        signal.signal(signal.SIGHUP, old_hup)
        # leave the build dir matching the restored sources
        if any(m.status != "pending" for m in mutants):
            run(build_cmd(args, build_dir), log=log)
        if log:
            log.close()

    done = [m for m in mutants if m.status != "pending"]
    report(done, args.json, interrupted)
    return 130 if interrupted else 0


def report(done: list[Mutant], json_path, interrupted):
    by_file: dict[str, dict[str, int]] = {}
    for m in done:
        d = by_file.setdefault(m.file, {"killed": 0, "timeout": 0, "survived": 0, "build-failed": 0})
        d[m.status] += 1
    print("\nSurviving mutants:")
    for m in done:
        if m.status == "survived":
            print(f"  {m.file}:{m.line}: [{m.function}] {m.describe()}")
    print("\n| File | Killed | Survived | Not built | Kill rate |")
    print("|---|---|---|---|---|")
    tk = ts = 0
    for f, d in by_file.items():
        k = d["killed"] + d["timeout"]
        s = d["survived"]
        tk += k
        ts += s
        rate = f"{100 * k / (k + s):.0f} %" if k + s else "-"
        print(f"| {f} | {k} | {s} | {d['build-failed']} | {rate} |")
    rate = f"{100 * tk / (tk + ts):.1f} %" if tk + ts else "-"
    print(f"\nkilled {tk} of {tk + ts} built mutants ({rate})")
    if json_path:
        Path(json_path).write_text(json.dumps({
            "interrupted": interrupted,
            "killed": tk, "survived": ts,
            "mutants": [dataclasses.asdict(m) for m in done],
        }, indent=2) + "\n")


if __name__ == "__main__":
    sys.exit(main())
