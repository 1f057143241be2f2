#!/usr/bin/env python3
"""What one scrape touches, against the floor: the fixed work that a scrape right after a poll
pays for in cold caches.

A scrape that follows a poll finds the processor's caches emptied by the poll's children, so it pays
for every cache line it touches; the wrk loops of the scale bench hide that. Here callgrind counts,
for one plain scrape of 10 and of 1,000 services (the static fake systemctl answering; two warm-up
scrapes before it, all families kept), the instructions run in user space and the distinct cache
lines touched, code and data (its simulated last-level misses from an empty cache), for the exporter
and for the floor (scrape_floor, the same /proc reads and the same body, its changing values
formatted anew), with their ratios. The counts do not depend on the machine's speed, as timings do,
but they move from run to run with what the scrape finds: which families changed since the last one,
and whether a new second began for the Date header (a few percent for the exporter, up to half for
the floor's small count); compare several runs. The kernel's share (the same system calls for both,
bar one) is not in them. There is no goal here: the figures say where the after-poll ratios of the
scale bench come from.

Usage: scrape_footprint_bench.py EXPORTER_BINARY FLOOR_BINARY FAKE_SYSTEMCTL   (loopback only;
SCRAPE_FOOTPRINT_COUNTS the counts, "10,1000")
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import exporter_harness as h
import scrape_scale_bench as scale

COUNTS = [int(n) for n in os.environ.get("SCRAPE_FOOTPRINT_COUNTS", "10,1000").split(",")]
EVENTS = ("Ir", "ILmr", "DLmr", "DLmw")


def native(binary):
    """Whether binary is built for this machine's processor (ELF e_machine)."""
    machines = {"x86_64": 62, "aarch64": 183}
    with open(binary, "rb") as f:
        head = f.read(20)
    return int.from_bytes(head[18:20], "little") == machines.get(os.uname().machine)


def under_callgrind(cmd, out_file):
    # A file per thread: the poll thread's cycles, which run back to back at 1,000 services
    # under callgrind, are not the scrape's.
    return ["valgrind", "--tool=callgrind", "--cache-sim=yes", "--instr-atstart=no",
            "--separate-threads=yes", f"--callgrind-out-file={out_file}"] + cmd


def totals(out_file):
    """The events of EVENTS of the main thread, the one that serves, in callgrind's output."""
    names = values = None
    with open(out_file + "-01") as f:
        for line in f:
            if line.startswith("events:"):
                names = line.split()[1:]
            elif line.startswith("totals:"):
                values = [int(v) for v in line.split()[1:]]
    counts = dict(zip(names, values))
    return {e: counts.get(e, 0) for e in EVENTS}


def footprint(proc, port, out_file):
    """The events of one scrape over a keep-alive connection, after two."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        for _ in range(2):
            s.sendall(h.request())
            h.read_answer(s)
        control = ["callgrind_control", "--instr=on", str(proc.pid)]
        subprocess.run(control, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.sendall(h.request())
        status, _ = h.read_answer(s)
        control[1] = "--instr=off"
        subprocess.run(control, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if status != 200:
        raise RuntimeError(f"status {status}")
    h.stop(proc)
    return totals(out_file)


def lines(t):
    return f"{t['Ir']} instructions, {t['ILmr']} code lines, {t['DLmr'] + t['DLmw']} data lines"


def main():
    if len(sys.argv) != 4:
        print("\n".join(__doc__.strip().splitlines()[-2:]), file=sys.stderr)
        return 2
    exporter, floor, fake = (os.path.abspath(a) for a in sys.argv[1:])
    if not shutil.which("valgrind") or not native(exporter):
        print("scrape_footprint_bench: skipped (needs valgrind, and a binary of this machine's "
              "processor: valgrind does not run under qemu)")
        return 0
    for count in COUNTS:
        tmp = tempfile.mkdtemp(prefix="scrape_footprint_bench")
        procs = []
        try:
            port = h.free_port()
            with open(os.path.join(tmp, "exporter.log"), "w") as log:
                ours = subprocess.Popen(
                    h.SERVER_CPUS + under_callgrind(
                        [exporter, f"--server={h.services(count)}", f"--port={port}"],
                        os.path.join(tmp, "exporter.out")),
                    env=scale.fake_env(tmp, fake, False), stdout=subprocess.DEVNULL, stderr=log)
            procs.append(ours)
            h.wait_answering(port, ours, timeout=60)
            scale.wait_for_all_series(port, ours, count, timeout=300)
            body = h.save_body(port, tmp)
            time.sleep(1)  # past the first poll's last writes
            mine = footprint(ours, port, os.path.join(tmp, "exporter.out"))

            port = h.free_port()
            base = subprocess.Popen(
                h.SERVER_CPUS + under_callgrind([floor, str(port), body],
                                                os.path.join(tmp, "floor.out")),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(base)
            h.wait_answering(port, base, timeout=60)
            theirs = footprint(base, port, os.path.join(tmp, "floor.out"))

            ratio = lambda a, b: a / b if b else float("inf")  # noqa: E731
            print(f"footprint/scrape {count} services plain: exporter {lines(mine)}; floor "
                  f"{lines(theirs)}; ratios {ratio(mine['Ir'], theirs['Ir']):.1f}, "
                  f"{ratio(mine['ILmr'], theirs['ILmr']):.1f}, "
                  f"{ratio(mine['DLmr'] + mine['DLmw'], theirs['DLmr'] + theirs['DLmw']):.1f} "
                  f"(no goal)", flush=True)
        finally:
            h.stop_all(procs, tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
