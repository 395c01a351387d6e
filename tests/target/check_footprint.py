#!/usr/bin/env python3
"""The footprint report of a user's image (not the example): sized against the controller's
flash and RAM from its linker map, with no word of the example's 8 KiB goal; --check fails
only when the image does not fit the controller it is given.

    check_footprint.py FOOTPRINT_PY BUILD_DIR IMAGE
"""
import re
import subprocess
import sys


def run(*extra):
    p = subprocess.run([sys.executable, sys.argv[1], "--build", sys.argv[2], "--image",
                        sys.argv[3], "--check", *extra], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main():
    failures = []
    status, out = run()
    if status != 0:
        failures.append("--check of an image that fits returned %d" % status)
    if not re.search(r"^controller flash: 2097152 bytes at 0x60200000: \d+\.\d % used, fits$",
                     out, re.M):
        failures.append("no controller flash line of 2 MiB at 0x60200000")
    if not re.search(r"^controller RAM:  196608 bytes at 0x20200000: \d+\.\d % used, fits$",
                     out, re.M):
        failures.append("no controller RAM line of 192 KiB at 0x20200000")
    if "goal" in out:
        failures.append("a user's image is measured against the example's goal")
    status, out = run("--flash-size", "1K")
    if status != 1 or "controller flash: 1024 bytes: " not in out or "DOES NOT FIT" not in out:
        failures.append("an image larger than --flash-size 1K passed --check (%d)" % status)
    status, out = run("--ram-size", "12x")
    if status != 2:
        failures.append("a bad --ram-size was taken (%d)" % status)
    for f in failures:
        print("FAIL " + f)
    print(out if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
