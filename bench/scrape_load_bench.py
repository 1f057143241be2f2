#!/usr/bin/env python3
"""What a scrape costs the exporter against the floor, and the soak.

The floor (scrape_floor) reads per request exactly what the exporter's process and runtime families
read and answers the body of a real scrape of the exporter, captured at the start with the same 50
services, with the values it read (and its scrape count) formatted into it; so the ratios show what
the exporter spends beyond what any exporter must. Both are measured in the same run, taking turns,
at 1 and 16 keep-alive connections, plain and gzip (wrk, loopback):
- CPU time of the server per scrape: its threads' on-CPU time over a wrk run, divided by the
  requests wrk completed; the median of the rounds. An exporter run during which its poll task
  worked is run again (see outside_polls).
- System calls per scrape: strace -c attached to the server's threads over a wrk run (the
  exporter's poll thread left out: its systemctl runs are not the scrape's), and the futex
  calls among them at 1 connection, where a scrape need wait for no other. As for the CPU time,
  an exporter run during which its poll task worked is run again: the allocator's figures of a
  scrape (mallinfo2) take each arena's lock in turn, the poll thread's among them, so a scrape
  and a poll cycle's allocations now and then wait for each other, a wait of the poll's.
Soak: at least 100,000 scrapes over 16 keep-alive connections while the poll task runs with 50
services; resident memory after them must stay within 1 MiB of the value after the first 1,000 or
so, and no descriptor or thread may be left behind. The resident memory after the soak is
compared with the floor's after the same count of scrapes.

Usage: scrape_load_bench.py EXPORTER_BINARY FLOOR_BINARY   (loopback only; ports chosen by the
system; SCRAPE_BENCH_SECONDS per wrk run, SCRAPE_BENCH_ROUNDS, SCRAPE_BENCH_SOAK scrapes)
"""
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import exporter_harness as h

SECONDS = int(os.environ.get("SCRAPE_BENCH_SECONDS", "2"))
ROUNDS = int(os.environ.get("SCRAPE_BENCH_ROUNDS", "3"))
SERVICES = 50
SOAK_TOTAL = int(os.environ.get("SCRAPE_BENCH_SOAK", "100000"))
SOAK_WARMUP = 1_000
CONFIGS = [(1, False), (1, True), (16, False), (16, True)]
CPU_GOAL = 1.15
SYSCALL_GOAL = 2.0
# Where a thread waits in the ticker between poll cycles: clock_nanosleep and nanosleep (x86-64).
SLEEP_SYSCALLS = {"230", "35"}


def label(conns, gzip):
    return f"{conns} conn {'gzip' if gzip else 'plain'}"


def poll_thread(pid):
    """The poll task's thread: the one asleep in the ticker."""
    for _ in range(200):
        sleeping = []
        for tid in sorted(os.listdir(f"/proc/{pid}/task")):
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                if f.read().split()[0] in SLEEP_SYSCALLS:
                    sleeping.append(tid)
        if len(sleeping) == 1:
            return sleeping[0]
        time.sleep(0.05)
    raise RuntimeError("cannot tell the poll thread from the others")


def serving_threads(pid):
    """The exporter's threads but the poll task's."""
    poll = poll_thread(pid)
    return [t for t in sorted(os.listdir(f"/proc/{pid}/task")) if t != poll]


def thread_cpu_ns(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def outside_polls(pid, poll, run):
    """run()'s result and the runs repeated: a run during which the poll task worked (every 10 s
    it starts 100 systemctl children, whose work shares the machine with the scrapes) is run
    again, up to 5 times, so that the figure is the scrape's."""
    for again in range(6):
        polled = thread_cpu_ns(pid, poll) if poll else 0
        result = run()
        if not poll or thread_cpu_ns(pid, poll) == polled or again == 5:
            return result, again


def cpu_per_scrape(pid, port, conns, gzip, poll=None):
    """Microseconds of the process's CPU time per scrape over one wrk run outside the polls, and
    the runs repeated."""
    def run():
        before = h.cpu_ns(pid)
        n = h.wrk(f"http://127.0.0.1:{port}/metrics", conns, SECONDS, gzip)
        return (h.cpu_ns(pid) - before) / n / 1000
    return outside_polls(pid, poll, run)


def traced_by(tid_path, tracer):
    with open(tid_path) as f:
        for line in f:
            if line.startswith("TracerPid:"):
                return int(line.split()[1]) == tracer
    return False


def count_syscalls(pid, tids, tmp, run):
    """System calls of the threads while run() runs, by name, and run()'s result."""
    out = os.path.join(tmp, "strace.out")
    cmd = ["strace", "-c", "-o", out]
    for tid in tids:
        cmd += ["-p", str(tid)]
    tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not all(traced_by(f"/proc/{pid}/task/{t}/status", tracer.pid) for t in tids):
        if time.monotonic() > deadline or tracer.poll() is not None:
            tracer.kill()
            raise RuntimeError("strace did not attach")
        time.sleep(0.01)
    try:
        result = run()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
    calls = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) in (5, 6) and fields[3].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    return calls, result


def verdict(good):
    return "ok" if good else "ABOVE GOAL"


def main():
    if len(sys.argv) != 3:
        print("\n".join(__doc__.strip().splitlines()[-2:]), file=sys.stderr)
        return 2
    exporter, floor = (os.path.abspath(a) for a in sys.argv[1:])
    if not shutil.which("wrk"):
        print("scrape_load_bench: skipped (needs wrk; see scripts/deps)")
        return 0
    have_strace = shutil.which("strace") is not None

    tmp = tempfile.mkdtemp(prefix="scrape_load_bench")
    procs = []
    try:
        ours, ours_port, _ = h.serve_exporter(exporter, SERVICES, tmp)
        procs.append(ours)
        # The scrape the exporter serves for good: after the first poll cycle, once the service
        # series exist; that is the body the floor answers.
        h.wait_for_series(ours_port, ours)
        body_file = h.save_body(ours_port, tmp)
        base, base_port = h.start_floor(floor, body_file)
        procs.append(base)
        h.wait_answering(base_port, base)
        servers = [("exporter", ours, ours_port), ("floor", base, base_port)]

        cpu = {}
        repeated = 0
        poll = {"exporter": poll_thread(ours.pid), "floor": None}
        for _ in range(ROUNDS):
            for conns, gzip in CONFIGS:
                for name, proc, port in servers:
                    us, again = cpu_per_scrape(proc.pid, port, conns, gzip, poll[name])
                    repeated += again
                    cpu.setdefault((conns, gzip, name), []).append(us)
        for conns, gzip in CONFIGS:
            e = statistics.median(cpu[(conns, gzip, "exporter")])
            b = statistics.median(cpu[(conns, gzip, "floor")])
            print(f"cpu/scrape {label(conns, gzip)}: exporter {e:.1f} us, floor {b:.1f} us, "
                  f"ratio {e / b:.2f} (goal <= {CPU_GOAL:.2f}) {verdict(e / b <= CPU_GOAL)}")
        print(f"  ({repeated} exporter runs repeated for a poll cycle inside them)")

        if not have_strace:
            print("syscalls/scrape: skipped (needs strace; see scripts/deps)")
        else:
            threads = {"exporter": serving_threads(ours.pid), "floor": [str(base.pid)]}
            for conns, gzip in CONFIGS:
                per = {}
                for name, proc, port in servers:
                    url = f"http://127.0.0.1:{port}/metrics"
                    (calls, n), _ = outside_polls(
                        proc.pid, poll[name],
                        lambda: count_syscalls(proc.pid, threads[name], tmp,
                                               lambda: h.wrk(url, conns, SECONDS, gzip)))
                    per[name] = {k: v / n for k, v in calls.items()}
                e, b = (sum(per[n].values()) for n in ("exporter", "floor"))
                print(f"syscalls/scrape {label(conns, gzip)}: exporter {e:.1f}, floor {b:.1f}, "
                      f"{e - b:+.1f} (goal <= +{SYSCALL_GOAL:.0f}) "
                      f"{verdict(e - b <= SYSCALL_GOAL)}")
                if conns == 1:
                    futex = per["exporter"].get("futex", 0)
                    print(f"futex/scrape {label(conns, gzip)}: exporter {futex:.3f} (goal 0) "
                          f"{verdict(futex == 0)}")
                    for name in ("exporter", "floor"):
                        top = sorted(per[name].items(), key=lambda kv: -kv[1])
                        print(f"  {name}: " +
                              ", ".join(f"{k} {v:.2f}" for k, v in top if v >= 0.005))

        metrics = f"http://127.0.0.1:{ours_port}/metrics"

        # wrk runs for a time, not a count: run until the count is reached, sizing each run by
        # the rate seen so far.
        def scrapes(url, n):
            total, rate = 0, None
            while total < n:
                seconds = 1 if rate is None else max(1, math.ceil((n - total) / rate))
                start = time.monotonic()
                got = h.wrk(url, 16, seconds)
                rate = got / (time.monotonic() - start)
                total += got
            return total

        # The baseline is taken after the first 1,000 scrapes, sent one by one over one
        # keep-alive connection, so early growth is not hidden behind a long warm-up.
        warm = h.scrape_one_by_one(ours_port, SOAK_WARMUP)
        done = warm
        time.sleep(0.5)  # connections closed by wrk are gone from the descriptor table
        rss0, threads0, fds0 = h.proc_status(ours.pid)
        start = time.monotonic()
        done += scrapes(metrics, SOAK_TOTAL - done)
        elapsed = time.monotonic() - start
        time.sleep(0.5)
        rss1, threads1, fds1 = h.proc_status(ours.pid)
        grew = rss1 - rss0
        good = grew <= 1 << 20 and threads1 <= threads0 and fds1 <= fds0
        print(f"soak: {done} scrapes ({elapsed:.1f} s for the last {done - warm}); "
              f"resident {rss0} -> {rss1} bytes ({grew:+d}, limit +1048576); "
              f"threads {threads0} -> {threads1}; descriptors {fds0} -> {fds1} "
              f"{'ok' if good else 'FAILED'}")

        scrapes(f"http://127.0.0.1:{base_port}/metrics", SOAK_TOTAL)
        time.sleep(0.5)
        floor_rss = h.proc_status(base.pid)[0]
        print(f"RSS after soak: exporter {h.mib(rss1):.2f} MiB, floor {h.mib(floor_rss):.2f} MiB, "
              f"ratio {rss1 / floor_rss:.2f}")
        return 0 if ours.poll() is None and good else 1
    finally:
        for p in reversed(procs):
            h.stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
