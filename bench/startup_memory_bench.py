#!/usr/bin/env python3
"""Idle memory and start-up of the exporter against the floor (scrape_floor), in the same run.

Idle: the exporter's resident memory after its first poll (3 services, fake systemctl; the poll
comes ~10 s after start), against the floor's after a few scrapes; each with its resident memory by
mapping (smaps, summed by file; "[anon]" for the rest).
Start-up: from just before exec to the first 200 on /metrics, a connect and GET tried every 1 ms;
the median of 15 starts each, exporter and floor taking turns under the same harness.

Usage: startup_memory_bench.py EXPORTER_BINARY FLOOR_BINARY   (loopback only; STARTUP_BENCH_STARTS
starts each)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import exporter_harness as h

SERVICES = 3
STARTS = int(os.environ.get("STARTUP_BENCH_STARTS", "15"))
IDLE_GOAL_MIB = 3.5
STARTUP_GOAL = 1.25


def first_200(port):
    try:
        return h.get(port, timeout=1)[0] == 200
    except OSError:
        return False


def startup_ms(argv, env, port):
    """Milliseconds from just before exec to the first 200 on port."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not first_200(port):
            if proc.poll() is not None:
                raise RuntimeError(f"{argv[0]} exited with {proc.returncode} before answering")
            if time.perf_counter() - start > 10:
                raise RuntimeError(f"{argv[0]} did not answer in 10 s")
            time.sleep(0.001)
        return (time.perf_counter() - start) * 1000
    finally:
        h.stop(proc)


def by_mapping(pid):
    return ", ".join(f"{name} {kib}" for kib, name in h.resident_by_mapping(pid))


def main():
    if len(sys.argv) != 3:
        print("\n".join(__doc__.strip().splitlines()[-2:]), file=sys.stderr)
        return 2
    exporter, floor = (os.path.abspath(a) for a in sys.argv[1:])
    tmp = tempfile.mkdtemp(prefix="startup_memory_bench")
    procs = []
    try:
        idle, idle_port, env = h.serve_exporter(exporter, SERVICES, tmp)
        procs.append(idle)
        body_file = h.save_body(idle_port, tmp)

        # The starts run while the idle exporter waits for its first poll.
        times = {"exporter": [], "floor": []}
        for _ in range(STARTS):
            port = h.free_port()
            argv = [exporter, f"--server={h.services(SERVICES)}", f"--port={port}"]
            times["exporter"].append(startup_ms(argv, env, port))
            port = h.free_port()
            times["floor"].append(startup_ms([floor, str(port), body_file], env, port))

        h.wait_for_series(idle_port, idle)
        base, base_port = h.start_floor(floor, body_file)
        procs.append(base)
        h.wait_answering(base_port, base)
        h.scrape_one_by_one(base_port, 3)
        time.sleep(0.5)
        ours_rss = h.proc_status(idle.pid)[0]
        floor_rss = h.proc_status(base.pid)[0]
        print(f"idle RSS after first poll ({SERVICES} services): exporter "
              f"{h.mib(ours_rss):.2f} MiB, floor {h.mib(floor_rss):.2f} MiB, "
              f"ratio {ours_rss / floor_rss:.2f} (goal exporter <= {IDLE_GOAL_MIB} MiB) "
              f"{'ok' if h.mib(ours_rss) <= IDLE_GOAL_MIB else 'ABOVE GOAL'}")
        print(f"  exporter by mapping (KiB): {by_mapping(idle.pid)}")
        print(f"  floor by mapping (KiB): {by_mapping(base.pid)}")

        e = statistics.median(times["exporter"])
        b = statistics.median(times["floor"])
        print(f"start-up to first 200 (median of {STARTS}): exporter {e:.2f} ms, floor {b:.2f} ms, "
              f"ratio {e / b:.2f} (goal <= {STARTUP_GOAL}) "
              f"{'ok' if e / b <= STARTUP_GOAL else 'ABOVE GOAL'}")
        return 0 if idle.poll() is None else 1
    finally:
        for p in reversed(procs):
            h.stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
