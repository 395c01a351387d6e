#!/usr/bin/python3
"""Differential test of the project compiler against the Python generator it replaces:
every description of the tree (fresh and with its checked-in lock), the migration
fixtures chained through one lock, the projects `new` writes and a large generated
description give the same bytes from `plcc build` as from `plc_project.py generate`.

    plcc_differential_test.py PLCC
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYGEN = os.path.join(HERE, "plc_project.py")


def descriptions():
    out = []
    for top in ("project", "tests", "bench", "host", "firmware"):
        for d, _, files in os.walk(os.path.join(ROOT, top)):
            if "project.toml" in files and "node_modules" not in d:
                out.append(os.path.join(d, "project.toml"))
    return sorted(out)


def run_both(plcc, desc, lock_src, work, label, image=None):
    """Generates `desc` with both, each with its own copy of `lock_src` (or none); returns
    the number of files compared, raises on a difference."""
    results = []
    for tool in ("py", "cc"):
        d = os.path.join(work, label, tool)
        os.makedirs(d)
        lock = os.path.join(d, "retain.lock")
        if lock_src and os.path.isfile(lock_src):
            shutil.copy(lock_src, lock)
        out = os.path.join(d, "out")
        args = [desc, "-o", out, "--lock", lock, "--depfile", os.path.join(d, "dep.d"),
                "--depfile-target", "TARGET"]
        if image:
            args += ["--image", image]
        cmd = ([sys.executable, PYGEN, "generate"] if tool == "py" else [plcc, "build"]) + args
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"FAIL {label} {tool}: exit {r.returncode}\n{r.stderr}")
        files = {}
        for name in sorted(os.listdir(out)):
            with open(os.path.join(out, name), "rb") as f:
                files[name] = f.read()
        with open(lock, "rb") as f:
            files["retain.lock"] = f.read()
        with open(os.path.join(d, "dep.d"), "rb") as f:
            files["dep.d"] = f.read().replace(lock.encode(), b"LOCK")
        results.append(files)
    py, cc = results
    if sorted(py) != sorted(cc):
        raise SystemExit(f"FAIL {label}: files {sorted(py)} vs {sorted(cc)}")
    for name in py:
        if py[name] != cc[name]:
            a = os.path.join(work, label, "py", "out", name)
            raise SystemExit(f"FAIL {label}: {name} differs (see {a} and the cc twin)")
    return len(py)


def main():
    plcc = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="plcc_diff_")
    n_desc = n_files = 0
    try:
        cases = []
        for desc in descriptions():
            rel = os.path.relpath(os.path.dirname(desc), ROOT).replace(os.sep, "_")
            lock = os.path.join(os.path.dirname(desc), "retain.lock")
            cases.append((desc, lock, rel + "_locked", None))
            cases.append((desc, None, rel + "_fresh", None))
            cases.append((desc, lock, rel + "_image", "other_name"))
        mig = os.path.join(ROOT, "tests", "project", "migrate")
        cases.append((os.path.join(mig, "v2", "project.toml"),
                      os.path.join(mig, "v1", "retain.lock"), "migrate_v1_to_v2", None))
        cases.append((os.path.join(mig, "v1", "project.toml"),
                      os.path.join(mig, "v2", "retain.lock"), "migrate_v2_to_v1", None))
        newp = os.path.join(work, "new", "my_machine")
        subprocess.run([sys.executable, PYGEN, "new", newp], check=True, capture_output=True)
        cases.append((os.path.join(newp, "project.toml"), None, "new_python", None))
        newc = os.path.join(work, "new", "my-plant 2")
        subprocess.run([plcc, "new", newc], check=True, capture_output=True)
        cases.append((os.path.join(newc, "project.toml"), None, "new_plcc", None))
        big = os.path.join(work, "big")
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "project_description.py"),
                        big], check=True)
        cases.append((os.path.join(big, "project.toml"), None, "bench_description", None))
        for desc, lock, label, image in cases:
            n_files += run_both(plcc, desc, lock, work, label, image)
            n_desc += 1
        print(f"PASS {n_desc} generations ({len(descriptions())} descriptions of the tree), "
              f"{n_files} files equal")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
