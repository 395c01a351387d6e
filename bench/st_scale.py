#!/usr/bin/python3
"""Scale benchmark of Structured Text projects: generates projects of 1,000, 10,000 and
100,000 lines (st_scale_gen.py: many POUs, instance trees 30 blocks deep, arrays and arrays of
structures) and reports per size

- `plcc check` and `plcc build`: median wall and CPU time of RUNS and peak resident memory
  (plcc runs on one core);
- the image build against an installed runtime (a user's project, as `plcc new` writes it),
  for the host and the Cortex-M7: the first build (configure excluded; it compiles the
  runtime's sources too), and the generated code alone (its units touched, rebuilt and
  linked), each as wall time at -j JOBS and as CPU time (what one core would take);
- the Cortex-M7 image's flash and RAM against the controller's (bench/footprint.py); an
  image that does not fit the RAM is reported with the linker's message and measured again
  against a copy of the package whose linker script has 1 MiB of RAM;
- edit to image (sizes in --edit): one function block's body edited, the image rebuilt; and
  one program's body.

It is a figure, not a pass/fail test.

    st_scale.py --host-build build/host [--m7-build build/cortex-m7] [--sizes 1000,10000]
                [--runs 3] [--jobs 4] [--units 8] [--edit 10000] [--work DIR] [--keep]
                [--no-images | --no-host-images]

The runtime is installed from each build tree into WORK/pkg (cmake --install). --units is
the number of generated units (plc_add_project's UNITS; 0 is the one-unit layout).
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import st_scale_gen  # noqa: E402

CMAKE = """cmake_minimum_required(VERSION 3.25)
project(scale LANGUAGES C CXX)
find_package(PlcRuntime REQUIRED)
enable_testing()
plc_add_project(scale project.toml UNITS {units})
"""


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if p.returncode != 0:
        sys.exit(f"FAIL {' '.join(cmd)}:\n{p.stdout[-4000:]}")
    return p.stdout


def measure(cmd):
    """(wall seconds, peak resident KiB, CPU seconds) of one run."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"FAIL {' '.join(cmd)}: {p.stderr.read().decode()[-4000:]}")
    p.stderr.close()
    return wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


class BuildFailed(Exception):
    pass


def timed_build(build_dir, jobs):
    """(wall seconds, CPU seconds of every process of the build); BuildFailed with the
    linker's complaints (a region overflowed) when it fails."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    p = subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        why = [ln.strip() for ln in p.stdout.splitlines() if "overflow" in ln]
        raise BuildFailed("\n".join(why) or p.stdout[-3000:])
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def install(build, prefix):
    run(["cmake", "--install", build, "--prefix", prefix])
    return prefix


def configure(project, kind, prefix, m7):
    build = os.path.join(project, "build-" + kind)
    cmd = ["cmake", "-S", project, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix]
    if m7:
        cmd += ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(prefix, "share/plc_runtime/cmake/"
                                                        "cortex-m7.cmake"),
                "-DCMAKE_BUILD_TYPE=MinSizeRel"]
    else:
        cmd += ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    run(cmd)
    return build


def widened_ram(prefix, copy):
    if not os.path.exists(copy):
        shutil.copytree(prefix, copy, symlinks=True)
        ld = os.path.join(copy, "share/plc_runtime/runtime/app_image.ld")
        edit(ld, "LENGTH = 0x30000", "LENGTH = 0x100000")
    return copy


def touch_generated(build):
    gen = os.path.join(build, "scale_generated")
    now = time.time()
    for f in os.listdir(gen):
        if f.endswith((".cpp", ".h", ".inc")) and f != "mem_def.h":
            os.utime(os.path.join(gen, f), (now, now))


def edit(path, old, new):
    with open(path) as f:
        text = f.read()
    if old not in text:
        sys.exit(f"FAIL {path} has no {old!r}")
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


def footprint(build):
    out = subprocess.run([sys.executable, os.path.join(HERE, "footprint.py"), "--build", build,
                          "--image", "scale", "--flash-size", str(2 << 20),
                          "--ram-size", str(0x30000)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    return [ln for ln in out.splitlines()
            if re.match(r"\s*(flash:|RAM:|controller|ELF)", ln)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host-build", required=True)
    ap.add_argument("--m7-build")
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--units", type=int, default=8)
    ap.add_argument("--edit", default="10000")
    ap.add_argument("--no-images", action="store_true", help="plcc figures only")
    ap.add_argument("--no-host-images", action="store_true", help="Cortex-M7 images only")
    ap.add_argument("--work")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="st_scale_")
    os.makedirs(work, exist_ok=True)
    sizes = [int(s) for s in a.sizes.split(",")]
    edits = {int(s) for s in a.edit.split(",") if s}
    try:
        kinds = [] if a.no_host_images else [("host", os.path.abspath(a.host_build), False)]
        if a.m7_build:
            kinds.append(("cortex-m7", os.path.abspath(a.m7_build), True))
        prefixes = {}
        if not a.no_images:
            for kind, build, _ in kinds:
                prefixes[kind] = install(build, os.path.join(work, "pkg", kind))
        plcc = os.path.join(next(iter(prefixes.values()), ""), "bin", "plcc")
        if a.no_images:
            plcc = os.path.join(os.path.abspath(a.host_build), "compiler", "plcc")
        print(f"units: {a.units}, jobs: {a.jobs}, runs: {a.runs}")
        for n in sizes:
            project = os.path.join(work, f"p{n}")
            info = st_scale_gen.generate(project, n)
            with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
                f.write(CMAKE.format(units=a.units))
            desc = os.path.join(project, "project.toml")
            print(f"\n== {info['lines']} lines: {info['files']} files, {info['pous']} POUs "
                  f"({info['programs']} programs)", flush=True)
            for what, cmd in (("check", [plcc, "check", desc]),
                              ("build", [plcc, "build", desc, "-o",
                                         os.path.join(work, "out"), "--units", str(a.units)])):
                rs = [measure(cmd) for _ in range(a.runs)]
                print(f"plcc {what:<6} {statistics.median(r[0] for r in rs) * 1000:9.1f} ms "
                      f"wall {statistics.median(r[2] for r in rs) * 1000:9.1f} ms CPU "
                      f"{max(r[1] for r in rs) / 1024:8.1f} MiB", flush=True)
            if a.no_images:
                continue
            for kind, _, m7 in kinds:
                build = configure(project, kind, prefixes[kind], m7)
                try:
                    measure_image(build, kind, m7, project, n in edits, a.jobs)
                except BuildFailed as e:
                    print(f"{kind:<9} image does not link:\n  " +
                          str(e).replace("\n", "\n  "), flush=True)
                    if m7 and "RAM' overflowed" in str(e):
                        # Measured all the same: linked with a RAM region of 1 MiB (an image
                        # for no controller), judged against the controller's.
                        big = widened_ram(prefixes[kind], os.path.join(work, "pkg", "m7-1M"))
                        shutil.rmtree(build, ignore_errors=True)
                        build = configure(project, kind + "-1M", big, True)
                        measure_image(build, kind + "+1M", m7, project, False, a.jobs)
                shutil.rmtree(build, ignore_errors=True)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


def measure_image(build, kind, m7, project, edits, jobs):
    """First build, generated code alone, footprint (Cortex-M7) and the edits."""
    wall, cpu = timed_build(build, jobs)
    print(f"{kind:<9} image, first build   {wall:8.1f} s wall {cpu:8.1f} s CPU",
          flush=True)
    touch_generated(build)
    wall, cpu = timed_build(build, jobs)
    print(f"{kind:<9} generated code alone {wall:8.1f} s wall {cpu:8.1f} s CPU",
          flush=True)
    if m7:
        for line in footprint(build):
            print("  " + line.strip())
    if edits:
        block = os.path.join(project, "src", "g00003.st")
        edit(block, "s.a := s.a + 1;", "s.a := s.a + 2;")
        wall, cpu = timed_build(build, jobs)
        print(f"{kind:<9} edit C_3's body -> image {wall:8.1f} s wall "
              f"{cpu:8.1f} s CPU", flush=True)
        edit(block, "s.a := s.a + 2;", "s.a := s.a + 1;")
        timed_build(build, jobs)
        prog = os.path.join(project, "src", "g00009.st")
        edit(prog, "  n := n + 1;\n  top(", "  n := n + 2;\n  top(")
        wall, cpu = timed_build(build, jobs)
        print(f"{kind:<9} edit P_0's body -> image {wall:8.1f} s wall "
              f"{cpu:8.1f} s CPU", flush=True)
        edit(prog, "  n := n + 2;\n  top(", "  n := n + 1;\n  top(")
        timed_build(build, jobs)


if __name__ == "__main__":
    main()
