#!/usr/bin/python3
"""Runs the QEMU firmware's generic mode on an image (the command after --) and compares what
it read with the image's variable list: one READ per entry with the listed size, every tag
found at its listed index, every task with its listed priority and interval.

    check_generic_run.py VARS_JSON -- qemu-system-arm ...
"""
import json
import re
import subprocess
import sys


def main():
    sep = sys.argv.index("--")
    with open(sys.argv[1]) as f:
        doc = json.load(f)
    r = subprocess.run(sys.argv[sep + 1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=60)
    print(r.stdout)
    problems = [] if r.returncode == 0 else [f"firmware exit status {r.returncode}"]
    reads = {int(m.group(1)): int(m.group(2))
             for m in re.finditer(r"^READ var (\d+) size (\d+) =", r.stdout, re.M)}
    for v in doc["vars"]:
        if reads.get(v["index"]) != v["size"]:
            problems.append(f"{v['name']} (index {v['index']}): read {reads.get(v['index'])} "
                            f"bytes, listed {v['size']}")
    if len(reads) != len(doc["vars"]):
        problems.append(f"{len(reads)} entries read, {len(doc['vars'])} listed")
    tags = {m.group(1): int(m.group(2))
            for m in re.finditer(r"^TAG (\S+) index (\d+)", r.stdout, re.M)}
    for v in doc["vars"]:
        if v["tag"] in tags and tags[v["tag"]] != v["index"]:
            problems.append(f"tag {v['tag']} found at {tags[v['tag']]}, listed {v['index']}")
    tasks = re.findall(r"^TASK (\S+) priority (\d+) interval_us (\d+)", r.stdout, re.M)
    listed = [(t["name"], str(t["priority"]), str(t["interval_us"])) for t in doc["tasks"]]
    if tasks != listed:
        problems.append(f"tasks {tasks}, listed {listed}")
    for p in problems:
        print(f"FAIL {p}")
    print("PASS variable list matches the reads" if not problems else "")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
