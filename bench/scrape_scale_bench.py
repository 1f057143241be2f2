#!/usr/bin/env python3
"""What a scrape costs at 10, 50, 1,000 and 10,000 services, against the floor.

For each count the exporter watches that many services, answered by the static fake systemctl
(one spawn costs little, so even 20,000 of them fit in a poll period), and the floor
(scrape_floor) answers a copy of the exporter's scrape with the same services. Figures are the
CPU time of the serving thread per scrape, plain and gzip, over one keep-alive connection:
- quiet: over a wrk run during which the poll task did not work (run again if it did), the
  scrapes of the time between two polls, whose families are all kept;
- after a poll: the first scrape after a poll cycle, one that wrote nothing (the fake answers a
  fixed activation time; the values stay, bit for bit) and one that wrote a new activation time
  for every service (the fake answers the current second), when every service family is encoded
  anew. Both follow a pause of the serving thread while the poll spawned its children, so their
  difference is what the writes cost the scrape.
The floor's figure is the same for both: it serves a fixed body.

Usage: scrape_scale_bench.py EXPORTER_BINARY FLOOR_BINARY FAKE_SYSTEMCTL   (loopback only;
SCRAPE_BENCH_SECONDS per wrk run, SCRAPE_SCALE_AFTER samples after a poll, SCRAPE_SCALE_COUNTS
the service counts, separated by commas)
"""
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

import exporter_harness as h
import scrape_load_bench as load

SECONDS = int(os.environ.get("SCRAPE_BENCH_SECONDS", "2"))
AFTER = int(os.environ.get("SCRAPE_SCALE_AFTER", "2"))
COUNTS = [int(c) for c in os.environ.get("SCRAPE_SCALE_COUNTS", "10,50,1000,10000").split(",")]


def fake_env(tmp, fake, moving):
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir, exist_ok=True)
    shutil.copy(fake, os.path.join(bindir, "systemctl"))
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""), TZ="UTC")
    if moving:
        env["FAKE_SYSTEMCTL_NOW"] = "1"
    else:
        env.pop("FAKE_SYSTEMCTL_NOW", None)
    return env


def wait_for_all_series(port, proc, count, timeout=120.0):
    """Until the body shows a status series for every service (a poll cycle has run through)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("exporter ended early")
        if h.get(port, timeout=30)[1].count(b"systemd_service_status{") >= count:
            return
        time.sleep(0.5)
    raise RuntimeError(f"not all {count} services after {timeout:.0f} s")


def poll_idle(pid, poll, quiet=0.3):
    """Waits until the poll thread has not run for `quiet` seconds."""
    last = load.thread_cpu_ns(pid, poll)
    while True:
        time.sleep(quiet)
        now = load.thread_cpu_ns(pid, poll)
        if now == last:
            return
        last = now


def serving_cpu_ns(pid, tids):
    return sum(load.thread_cpu_ns(pid, t) for t in tids)


def quiet_cost(pid, tids, poll, port, gzip):
    """Microseconds per scrape over a wrk run without a poll inside; and whether one ran anyway."""
    for _ in range(5):
        poll_idle(pid, poll)
        polled = load.thread_cpu_ns(pid, poll)
        before = serving_cpu_ns(pid, tids)
        n = h.wrk(f"http://127.0.0.1:{port}/metrics", 1, SECONDS, gzip)
        spent = serving_cpu_ns(pid, tids) - before
        if load.thread_cpu_ns(pid, poll) == polled:
            return spent / n / 1000, False
    return spent / n / 1000, True


def after_poll_cost(pid, tids, poll, port, gzip):
    """Microseconds of the first scrape after each of AFTER poll cycles, over one keep-alive
    connection as wrk's; the median."""
    costs = []
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        for _ in range(AFTER):
            start = load.thread_cpu_ns(pid, poll)
            while load.thread_cpu_ns(pid, poll) == start:
                time.sleep(0.05)
            poll_idle(pid, poll)
            before = serving_cpu_ns(pid, tids)
            s.sendall(h.request(gzip))
            status, _ = h.read_answer(s)
            if status != 200:
                raise RuntimeError(f"status {status}")
            costs.append((serving_cpu_ns(pid, tids) - before) / 1000)
    return statistics.median(costs)


def floor_cost(floor, body, port_pid, gzip):
    proc, port = port_pid
    before = h.cpu_ns(proc.pid)
    n = h.wrk(f"http://127.0.0.1:{port}/metrics", 1, SECONDS, gzip)
    return (h.cpu_ns(proc.pid) - before) / n / 1000


def main():
    if len(sys.argv) != 4:
        print("\n".join(__doc__.strip().splitlines()[-3:]), file=sys.stderr)
        return 2
    exporter, floor, fake = (os.path.abspath(a) for a in sys.argv[1:])
    if not shutil.which("wrk"):
        print("scrape_scale_bench: skipped (needs wrk; see scripts/deps)")
        return 0
    for count in COUNTS:
        tmp = tempfile.mkdtemp(prefix="scrape_scale_bench")
        procs = []
        try:
            row = {}
            for moving in (False, True):
                with open(os.path.join(tmp, "exporter.log"), "w") as log:
                    ours, port = h.start_exporter(exporter, count, fake_env(tmp, fake, moving), log)
                procs.append(ours)
                h.wait_answering(port, ours)
                wait_for_all_series(port, ours, count)
                poll = load.poll_thread(ours.pid)
                tids = load.serving_threads(ours.pid)
                if not moving:
                    body = h.save_body(port, tmp)
                    base = h.start_floor(floor, body)
                    procs.append(base[0])
                    h.wait_answering(base[1], base[0])
                for gzip in (False, True):
                    if moving:
                        row[("after", gzip)] = after_poll_cost(ours.pid, tids, poll, port, gzip)
                    else:
                        row[("quiet", gzip)] = quiet_cost(ours.pid, tids, poll, port, gzip)
                        row[("same", gzip)] = after_poll_cost(ours.pid, tids, poll, port, gzip)
                        row[("floor", gzip)] = floor_cost(floor, body, base, gzip)
                h.stop(ours)
            for gzip in (False, True):
                b = row[("floor", gzip)]
                q, polled = row[("quiet", gzip)]
                same, a = row[("same", gzip)], row[("after", gzip)]
                print(f"cpu/scrape {count} services {'gzip' if gzip else 'plain'}: "
                      f"floor {b:.1f} us; exporter quiet {q:.1f} us (ratio {q / b:.2f})"
                      f"{' (a poll ran)' if polled else ''}, after a poll that wrote nothing "
                      f"{same:.1f} us, after one that wrote every service {a:.1f} us "
                      f"(ratio {a / b:.2f})")
        finally:
            for p in reversed(procs):
                h.stop(p)
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
