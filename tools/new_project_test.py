#!/usr/bin/python3
"""A new user's first project, from outside the tree: install this build of the runtime into
a temporary prefix, make a project there with the installed `plcc new`, configure, build
and test it with its own presets, with no option, against the installed runtime only.

    new_project_test.py --build BUILD_DIR --preset host|cortex-m7

host: the project's ctest runs its image on the installed plc-host; cortex-m7: its ctest
runs the inspector and the image on the QEMU board. Exit status 0 when every step passed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def step(what, cmd, cwd=None, env=None):
    print(f"--- {what}: {' '.join(cmd)}", flush=True)
    r = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout[-6000:])
        print(r.stderr[-6000:], file=sys.stderr)
        raise SystemExit(f"FAIL {what} (exit {r.returncode})")
    return r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--preset", required=True, choices=["host", "cortex-m7"])
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="plc_new_project_")
    try:
        root = os.path.join(tmp, "runtime")
        step("install the runtime", ["cmake", "--install", args.build, "--prefix",
                                     os.path.join(root, args.preset)])
        plcc = os.path.join(root, args.preset, "bin", "plcc")
        project = os.path.join(tmp, "my_machine")
        step("new project", [plcc, "new", project])
        # Nothing of the source tree may be reachable: the project sees only the prefix.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("CMAKE_", "PLC_"))}
        step("configure", ["cmake", "--preset", args.preset], cwd=project, env=env)
        step("build", ["cmake", "--build", "--preset", args.preset, "-j4"], cwd=project,
             env=env)
        out = step("test", ["ctest", "--preset", args.preset], cwd=project, env=env)
        print(out)
        build = os.path.join(project, "build", args.preset)
        want = ["my_machine.vars.json"] + (
            ["my_machine.elf", "my_machine.bin", "my_machine.hex", "my_machine.map"]
            if args.preset == "cortex-m7" else ["my_machine.so"])
        missing = [f for f in want if not os.path.isfile(os.path.join(build, f))]
        if missing:
            raise SystemExit(f"FAIL outputs missing: {', '.join(missing)}")
        tests = "my_machine.plc_host" if args.preset == "host" else "my_machine.qemu"
        if tests not in out:
            raise SystemExit(f"FAIL the project's own test {tests} did not run")
        with open(os.path.join(project, "retain.lock")) as f:
            if "Count" not in f.read():
                raise SystemExit("FAIL retain.lock does not hold the retained Count")
        print("PASS new project built and ran against the installed runtime")
        return 0
    finally:
        if args.keep:
            print(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
