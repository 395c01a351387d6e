#!/usr/bin/env python3
"""Rewrites includes of host headers to the tree's one rule, and the renamed names with them.

The rule: a host header is included by its path below host/, which names its room first:
    #include "core/retain/retain_store.h"
    #include "services/modbus/modbus_service.h"
    #include "app/online/dispatcher.h"
Each host library exports an include root that holds only its own room (see host/CMakeLists.txt),
so such a path resolves only where the layering allows it.

Older spellings are resolved the way the old include paths did (the including file's folder,
then the old roots host/core, host/, host/app, host/app/http, host/services/<name>), or by a
path that only one host header ends with, then written in the new form. Headers that moved are
followed (MOVED). Renamed identifiers (RENAMED) are replaced in every file that includes a host
header or lies in host/. Files it changes are given to clang-format, which sorts the includes.

Run from anywhere in the tree, as often as wanted (a second run changes nothing):
    python3 tools/rewrite_host_includes.py [--check] [FILE_OR_DIR...]
Without arguments it takes host/, tests/, firmware/ and bench/. --check changes nothing and
exits 1 when a file would change.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")

# Old path below host/ -> new path below host/.
MOVED = {
    "core/online/online.h": "core/image_access/image_access.h",
    "app/online/client.h": "app/client/client.h",
    "app/cli_values.h": "app/cli/cli_values.h",
    "core/retain/retain_saver.h": "core/retain_saver/retain_saver.h",
}
# Whole-word identifiers of the host that were renamed (regex -> replacement).
RENAMED = [
    (re.compile(r"\bOnline\b"), "ImageAccess"),        # core's image entries under the lock
    (re.compile(r"\bonline\(\)"), "image_access()"),    # Host's accessor of it
    # The client left the online service's room and namespace.
    (re.compile(r"\bonline::(ClientCommands|kClientRefused|kClientBadCommandLine|kClientNoHost)\b"),
     r"client::\1"),
]

# Headers that "core/service.h" no longer brings along (it only declares these types): a file
# that includes it and uses the name gets the header itself.
SERVICE_H = "core/service.h"
BROUGHT_BY_SERVICE_H = [
    (re.compile(r"\bRegistry\b"), "core/rte/registry.h"),
    (re.compile(r"\b(CycleHook|before_cycle|after_cycle)\b"), "core/scheduler/cycle_hook.h"),
]

# Renames inside one file only (path below the tree's root -> regex, replacement).
RENAMED_IN = {
    "host/app/host.h": [(re.compile(r"\bonline_\b"), "image_access_")],
    "host/app/host.cpp": [(re.compile(r"\bonline_\b"), "image_access_")],
}

SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^(\s*#\s*include\s+)"([^"]+)"', re.M)
ROOMS = ("core/", "services/", "app/")


def host_headers():
    out = set()
    for d, _, files in os.walk(HOST):
        for f in files:
            if f.endswith((".h", ".hpp")):
                out.add(os.path.relpath(os.path.join(d, f), HOST))
    return out


HEADERS = host_headers()
OLD_ROOTS = ["core", "", "app", "app/http"] + sorted(
    os.path.join("services", s) for s in os.listdir(os.path.join(HOST, "services"))
    if os.path.isdir(os.path.join(HOST, "services", s)))


def norm(p):
    return os.path.normpath(p).replace(os.sep, "/")


def existing(rel):
    """rel below host/ (after following moves) if that header exists."""
    rel = norm(rel)
    rel = MOVED.get(rel, rel)
    return rel if rel in HEADERS else None


def resolve(includer, spelled):
    """The header's path below host/, or None when it is not a host header."""
    here = os.path.dirname(includer)
    local = os.path.join(here, spelled)
    if os.path.isfile(local) and not norm(os.path.abspath(local)).startswith(norm(HOST) + "/"):
        return None  # a header of the includer's own folder outside host/
    if norm(os.path.abspath(local)).startswith(norm(HOST) + "/"):
        hit = existing(os.path.relpath(os.path.abspath(local), HOST))
        if hit:
            return hit
    hits = []
    for r in OLD_ROOTS:
        hit = existing(os.path.join(r, spelled))
        if hit and hit not in hits:
            hits.append(hit)
    if len(hits) == 1:
        return hits[0]
    if len(hits) > 1:
        # The new form names its room; an old bare form that two roots share is ambiguous.
        if spelled.startswith(ROOMS) and existing(spelled):
            return existing(spelled)
        raise SystemExit(f"{includer}: \"{spelled}\" could be any of {hits}")
    # A moved header by its old spelling below any old root.
    for old, new in MOVED.items():
        for r in OLD_ROOTS:
            if norm(os.path.join(r, spelled)) == old:
                return new
    # Last: the one host header whose path ends with the spelling (a test's bare name).
    ends = [h for h in HEADERS if h == spelled or h.endswith("/" + spelled)]
    if len(ends) == 1 and not os.path.exists(os.path.join(ROOT, "runtime", "contract", spelled)):
        return ends[0]
    return None


def rewrite(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()

    def sub(m):
        target = resolve(path, m.group(2))
        return m.group(0) if target is None else f'{m.group(1)}"{target}"'

    new = INCLUDE.sub(sub, text)
    spelled = [t[1] for t in INCLUDE.findall(new)]
    if SERVICE_H in spelled and not path.endswith(os.path.join("core", "service.h")):
        for rx, header in BROUGHT_BY_SERVICE_H:
            if header not in spelled and rx.search(new):
                new = new.replace(f'#include "{SERVICE_H}"',
                                  f'#include "{SERVICE_H}"\n#include "{header}"', 1)
                spelled.append(header)
    in_host = norm(os.path.abspath(path)).startswith(norm(HOST) + "/")
    if in_host or any(t.startswith(ROOMS) for t in INCLUDE.findall(new) for t in [t[1]]):
        for rx, rep in RENAMED:
            new = rx.sub(rep, new)
    for rx, rep in RENAMED_IN.get(norm(os.path.relpath(os.path.abspath(path), ROOT)), []):
        new = rx.sub(rep, new)
    return text, new


def files(args):
    roots = args or [os.path.join(ROOT, d) for d in ("host", "tests", "firmware", "bench")]
    for r in roots:
        if os.path.isfile(r):
            yield r
            continue
        for d, dirs, fs in os.walk(r):
            dirs[:] = [x for x in dirs if x not in ("node_modules", "build", ".git")]
            for f in sorted(fs):
                if f.endswith(SOURCE_EXT):
                    yield os.path.join(d, f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true")
    ap.add_argument("paths", nargs="*")
    a = ap.parse_args()
    changed = []
    for p in files(a.paths):
        old, new = rewrite(p)
        if new != old:
            changed.append(p)
            if not a.check:
                with open(p, "w", encoding="utf-8") as f:
                    f.write(new)
    if changed and a.check:
        print("rewrite_host_includes: these files do not include host headers by their room "
              "(tools/rewrite_host_includes.py rewrites them):", file=sys.stderr)
    for p in changed:
        print(os.path.relpath(p, ROOT))
    if changed and not a.check:
        fmt = shutil.which("clang-format")
        if fmt:
            subprocess.run([fmt, "-i", "--style=file"] + changed, check=True, cwd=ROOT)
        else:
            print("clang-format not found: sort the includes of these files", file=sys.stderr)
    return 1 if (a.check and changed) else 0


if __name__ == "__main__":
    sys.exit(main())
