#!/usr/bin/env python3
"""The run-time event counters of a Structured Text image in plc-host's statistics.

    st_events_stats.py IMAGE -- PLC_HOST_COMMAND...

IMAGE is tests/project/st_events: five divisions by zero at line 11 of src/stuck.st (in
PROGRAM Stuck), then a
cycle that never ends. While that cycle holds the image, `stats` (the client's table and the
JSON reply) must answer at once with the counts of the five cycles before; once the watchdog
has ended the cycle, it must show them beside the exception state, and so must the statistics
plc-host prints at exit.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

EXPECTED = {"DivZero": 5, "DivZeroLine": 11, "DivZeroSite": 0, "DivZeroPou": "Stuck",
            "DivZeroFile": "src/stuck.st", "Bounds": 0, "BoundsLine": 0, "BoundsSite": 0,
            "ForStep0": 0, "ForStep0Line": 0, "ForStep0Site": 0}
LINE = "StEvents: Bounds 0, DivZero 5 (first at src/stuck.st:11 in Stuck), ForStep0 0"


def client(host, sock, *args, timeout=10):
    t0 = time.monotonic()
    p = subprocess.run(host + list(args) + ["--connect", sock], capture_output=True, text=True,
                       timeout=timeout)
    return p, time.monotonic() - t0


def main():
    sep = sys.argv.index("--")
    image, host = sys.argv[1], sys.argv[sep + 1:]
    failures = []
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o700)
        sock = os.path.join(d, "host.sock")
        # Stepped, so that the host stays up in the exception state until told to stop; the
        # watchdog leaves time to look at the stuck cycle first.
        run = subprocess.Popen(host + ["run", "--image", image, "--virtual-time", "--stepped",
                                       "--online", sock, "--watchdog", "Control=3000"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, XDG_RUNTIME_DIR=d))
        step = None
        try:
            until = time.monotonic() + 30
            while not os.path.exists(sock) and time.monotonic() < until:
                time.sleep(0.05)
            # Answered only once the watchdog has ended the sixth cycle.
            step = subprocess.Popen(host + ["step", "--cycles", "10", "--connect", sock],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            stats = None
            # Stuck: the sixth cycle holds the image; stats answers from the snapshot.
            while time.monotonic() < until:
                if os.path.exists(sock):
                    p, took = client(host, sock, "stats", "--json")
                    if p.returncode == 0:
                        stats = json.loads(p.stdout)
                        if stats["tasks"] and stats["tasks"][0]["cycles"] >= 5:
                            break
                time.sleep(0.05)
            if stats is None:
                failures.append("no stats from the host")
            else:
                if stats.get("st_events") != EXPECTED:
                    failures.append("stats while stuck: st_events %s, expected %s"
                                    % (stats.get("st_events"), EXPECTED))
                if stats["state"] != "running" or stats["tasks"][0]["cycles"] != 5:
                    failures.append("stats while stuck: state %s after %d cycles"
                                    % (stats["state"], stats["tasks"][0]["cycles"]))
                p, took = client(host, sock, "stats")
                if LINE not in p.stdout.splitlines():
                    failures.append("client while stuck printed:\n" + p.stdout + p.stderr)
                if took > 2:
                    failures.append("stats took %.1f s while a cycle held the image" % took)
            # The watchdog ends the cycle: the counts stay beside the exception.
            p = None
            while time.monotonic() < until:
                p, _ = client(host, sock, "stats")
                if "state: exception" in p.stdout:
                    break
                time.sleep(0.1)
            if p is None or LINE not in p.stdout.splitlines() or "state: exception" not in p.stdout:
                failures.append("client in the exception state printed:\n" +
                                (p.stdout + p.stderr if p else "nothing"))
            client(host, sock, "stop")
            out, err = run.communicate(timeout=30)
        finally:
            if step is not None and step.poll() is None:
                step.kill()
                step.wait()
            if run.poll() is None:
                run.kill()
                run.communicate()
        if run.returncode != 3:
            failures.append("plc-host run exited %d, expected 3 (exception)" % run.returncode)
        if LINE not in out.splitlines():
            failures.append("the statistics at exit lack the counters:\n" + out + err)
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("stats showed " + LINE + " while stuck and after the watchdog")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
