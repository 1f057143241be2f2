#!/usr/bin/env python3
"""What a scrape costs at 10, 50, 1,000 and 10,000 services, against the floor.

For each count the exporter watches that many services, answered by the static fake systemctl (one
spawn costs little, so even 20,000 of them fit in a poll period), and the floor (scrape_floor)
answers a copy of the exporter's scrape with the same services: the same /proc reads, the request
head and the values of the process, runtime and scrape families read out and formatted into the
copy, nothing else parsed, gathered or kept. Figures are the CPU time of the serving thread (the
floor's one thread) per scrape, plain and gzip, each beside the floor's measured the same way at the
same moments, with their ratio:
- quiet: over a wrk run on one keep-alive connection during which the poll task did not work (run
  again if it did; when the cycles run back to back, as on a host whose spawns are slow, once, and
  the row says a poll ran): the scrapes between two polls, whose families are all kept. The floor's
  figure is a wrk run of the same length, right before or after (in turns), SCRAPE_SCALE_ROUNDS such
  pairs; the medians, and the ratio of the pairs (see paired_ratio).
- after a poll that wrote nothing, as shipped (the fake answers a fixed activation time, as a real
  systemd gives poll after poll; the values stay, bit for bit): after each of SCRAPE_SCALE_AFTER (an
  even number) poll cycles, SCRAPE_SCALE_PAIRS pairs of one scrape of the exporter and one of the
  floor, each over its own keep-alive connection idle since its last answer, each after
  SCRAPE_SCALE_IDLE seconds idle (the first as soon as the cycle has ended), in turns which goes
  first; a pair during which the next cycle began is left out, and with cycles back to back the row
  stops at the first; the medians. A scrape as shipped comes to a processor idle since the last,
  which costs it several times a scrape of a hot wrk loop: it pays for the caches left cold (by the
  poll's children, and by whatever else ran meanwhile) and for the wake-up from an idle wait; even
  0.01 s of idle, with no poll, made a scrape of the floor cost 3.6 times one of a hot loop. That
  cold cost moves a single pair's ratio by a third from one pair to the next, hence several pairs a
  cycle. Whichever of a pair runs first leaves the kernel's paths warm for the second, hence the
  turns. The ratio is that of the pairs (see paired_ratio); beside it, the median ratio of the first
  pairs after a cycle and that of the later ones, which may part ways (seen on one host: the first
  pairs lower by a third and more; on another, no such gap), and the microseconds the exporter
  spends above the floor (see paired_excess).
- after one that wrote every service, a stress case (the fake answers the current second):
  measured as the row above, one pair a cycle (the first scrape after a cycle is the one that
  finds the changes), but every service family is encoded anew, all 3 x N lines, while
  the floor formats only the values that change at every scrape. Its ratio is what re-encoding
  every line costs on top of the scrape, not a target.
Goals: plain and gzip at most GOAL (1.15) times the floor, quiet and after a poll that wrote
nothing, at every count.
Also, for each count: the poll thread's CPU time per service in the first poll cycle, which makes
every series, and in later ones, which only look them up (a series insertion that grew with the
services would show as a first cycle dearer per service at 10,000 than at 1,000), and the
resident memory after the first cycle with the count of the allocator's free chunks then, which
every scrape's allocator statistics (mallinfo2) walk one by one; at the largest count, the resident
memory after a soak of SCRAPE_SCALE_SOAK scrapes over 16 keep-alive connections while the polls go
on, beside the floor's after as many.

Usage: scrape_scale_bench.py EXPORTER_BINARY FLOOR_BINARY FAKE_SYSTEMCTL   (loopback only;
SCRAPE_BENCH_SECONDS per wrk run, SCRAPE_SCALE_ROUNDS pairs of them, SCRAPE_SCALE_AFTER poll
cycles, SCRAPE_SCALE_PAIRS pairs after each, SCRAPE_SCALE_IDLE seconds idle before each scrape
of a pair, SCRAPE_SCALE_SOAK scrapes, SCRAPE_SCALE_COUNTS the counts, "10,50,1000,10000")
"""
import math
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
AFTER = int(os.environ.get("SCRAPE_SCALE_AFTER", "6"))
ROUNDS = int(os.environ.get("SCRAPE_SCALE_ROUNDS", "4"))
SOAK = int(os.environ.get("SCRAPE_SCALE_SOAK", "20000"))
COUNTS = [int(n) for n in os.environ.get("SCRAPE_SCALE_COUNTS", "10,50,1000,10000").split(",")]
GOAL = 1.15
IDLE_BETWEEN = float(os.environ.get("SCRAPE_SCALE_IDLE", "0.3"))
PAIRS = int(os.environ.get("SCRAPE_SCALE_PAIRS", "5"))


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


def poll_thread(pid):
    """The poll task's thread: of the exporter's two, the one that is not the main thread, which
    serves. (Telling it by its sleep in the ticker fails when its cycles run back to back.)"""
    tasks = os.listdir(f"/proc/{pid}/task")
    if len(tasks) == 2:
        return next(t for t in tasks if t != str(pid))
    return load.poll_thread(pid)


def poll_idle(pid, poll, quiet=0.3, timeout=60.0):
    """Waits until the poll thread has not run for `quiet` seconds, or for timeout seconds when
    its cycles run back to back; whether it was idle."""
    deadline = time.monotonic() + timeout
    last = load.thread_cpu_ns(pid, poll)
    while time.monotonic() < deadline:
        time.sleep(quiet)
        now = load.thread_cpu_ns(pid, poll)
        if now == last:
            return True
        last = now
    return False


def next_poll(pid, poll):
    """Waits for the next poll cycle to start and end; the poll thread's CPU nanoseconds in it,
    None when no end came (the cycles run back to back). REQUIRES: the poll thread idle."""
    start = load.thread_cpu_ns(pid, poll)
    while load.thread_cpu_ns(pid, poll) == start:
        time.sleep(0.05)
    if not poll_idle(pid, poll):
        return None
    return load.thread_cpu_ns(pid, poll) - start


def serving_cpu_ns(pid, tids):
    return sum(load.thread_cpu_ns(pid, t) for t in tids)


def quiet_run(pid, tids, poll, port, gzip):
    """Microseconds per scrape over a wrk run without a poll inside; and whether one ran anyway."""
    for _ in range(5):
        idle = poll_idle(pid, poll)
        polled = load.thread_cpu_ns(pid, poll)
        before = serving_cpu_ns(pid, tids)
        n = h.wrk(f"http://127.0.0.1:{port}/metrics", 1, SECONDS, gzip)
        spent = serving_cpu_ns(pid, tids) - before
        if load.thread_cpu_ns(pid, poll) == polled:
            return spent / n / 1000, False
        if not idle:
            # Cycles back to back (the poll outlasts its period): every run has a poll inside,
            # and another try would only wait as long again.
            break
    return spent / n / 1000, True


def floor_run(floor_pid, floor_port, gzip):
    before = h.cpu_ns(floor_pid)
    n = h.wrk(f"http://127.0.0.1:{floor_port}/metrics", 1, SECONDS, gzip)
    return (h.cpu_ns(floor_pid) - before) / n / 1000


def quiet_costs(pid, tids, poll, port, floor_pid, floor_port, gzip):
    """Microseconds per scrape of the exporter and of the floor over ROUNDS pairs of wrk runs,
    taking turns which goes first, and whether a poll ran in one of the exporter's: the medians,
    and the median of the pairs' ratios (the machine's speed drifts between runs seconds apart,
    and a pair shares one speed)."""
    ours, floor, polled = [], [], False
    for i in range(ROUNDS):
        if i % 2 == 1:
            floor.append(floor_run(floor_pid, floor_port, gzip))
        us, ran = quiet_run(pid, tids, poll, port, gzip)
        ours.append(us)
        polled = polled or ran
        if i % 2 == 0:
            floor.append(floor_run(floor_pid, floor_port, gzip))
    return statistics.median(ours), statistics.median(floor), paired_ratio(ours, floor), polled


def paired_ratio(ours, floor):
    """The exporter's cost over the floor's, from pairs measured in turns, the exporter first in
    the even ones: the geometric mean of the two turns' median ratios. Whichever goes first pays
    for what the second then finds warm (the kernel's paths, a processor woken from an idle wait),
    so each turn's ratios are off by one factor, in the two turns the other way round. The
    geometric mean cancels it; a median of all the ratios falls between the two turns, above the
    ratio (by 8% where the factor is 1.5)."""
    return statistics.geometric_mean(turn_medians([a / b for a, b in zip(ours, floor)]))


def paired_excess(ours, floor):
    """The exporter's cost above the floor's in microseconds, from pairs measured in turns as for
    paired_ratio: the mean of the two turns' median differences. After idle, the floor's own cost
    moves by up to half from one run to the next with how cold the caches are, and the ratio with
    it; the excess is what the exporter's own work adds."""
    return statistics.fmean(turn_medians([a - b for a, b in zip(ours, floor)]))


def turn_medians(values):
    """The medians of the pairs' values in each turn: the even pairs, and the odd ones if any."""
    return [statistics.median(values[turn::2]) for turn in range(min(2, len(values)))]


def one_scrape_us(sock, gzip, cpu_ns):
    """The CPU microseconds, by cpu_ns(), of one scrape over sock."""
    before = cpu_ns()
    sock.sendall(h.request(gzip))
    status, _ = h.read_answer(sock)
    if status != 200:
        raise RuntimeError(f"status {status}")
    return (cpu_ns() - before) / 1000


def after_poll_costs(pid, tids, poll, port, floor_pid, floor_port, gzip, pairs=1):
    """Microseconds of scrapes of the exporter and of the floor after each of AFTER poll cycles:
    `pairs` pairs a cycle, one scrape of each over its own keep-alive connection idle since its
    last answer, each after IDLE_BETWEEN seconds idle (the first as soon as the cycle has ended),
    taking turns which goes first. A pair during which the poll thread worked is left out. The
    medians, the ratio of the pairs, the median ratios of the first pairs after a cycle and of
    the later ones, the excess over the floor (see paired_excess), and the poll thread's CPU
    nanoseconds of each cycle."""
    ours, floor, cycles, first = [], [], [], []
    exporter_ns = lambda: serving_cpu_ns(pid, tids)  # noqa: E731
    floor_ns = lambda: h.cpu_ns(floor_pid)  # noqa: E731
    with socket.create_connection(("127.0.0.1", port), timeout=30) as a, \
            socket.create_connection(("127.0.0.1", floor_port), timeout=30) as b:
        # A first answer on each, so that no sample pays for a connection's first request.
        one_scrape_us(a, gzip, exporter_ns)
        one_scrape_us(b, gzip, floor_ns)
        poll_idle(pid, poll)
        for _ in range(AFTER):
            spent = next_poll(pid, poll)
            if spent is None:
                break  # no pair can fall outside a cycle, nor would after the next one
            cycles.append(spent)
            for k in range(pairs):
                turns = [(a, exporter_ns), (b, floor_ns)]
                if len(ours) % 2 == 1:
                    turns.reverse()
                polled = load.thread_cpu_ns(pid, poll)
                got = []
                for i, (sock, cpu_ns) in enumerate(turns):
                    if i > 0 or k > 0:
                        time.sleep(IDLE_BETWEEN)
                    got.append(one_scrape_us(sock, gzip, cpu_ns))
                if load.thread_cpu_ns(pid, poll) != polled:
                    # The next cycle began: its work is in the pair. It is waited out, so that
                    # the next cycle measured is one seen from its start.
                    poll_idle(pid, poll)
                    break
                if len(ours) % 2 == 1:
                    got.reverse()
                first.append(k == 0)
                ours.append(got[0])
                floor.append(got[1])
    if not ours:  # every pair met a cycle: they ran back to back
        return math.nan, math.nan, math.nan, (math.nan, math.nan), math.nan, cycles
    ratios = [a / b for a, b in zip(ours, floor)]
    by_place = tuple(statistics.median([r for r, f in zip(ratios, first) if f == place] or
                                       [math.nan]) for place in (True, False))
    return (statistics.median(ours), statistics.median(floor), paired_ratio(ours, floor),
            by_place, paired_excess(ours, floor), cycles)


def soak(port, total):
    """Scrapes over 16 keep-alive connections until total are done; the count done."""
    done = 0
    rate = None
    while done < total:
        seconds = 1 if rate is None else max(1, math.ceil((total - done) / rate))
        start = time.monotonic()
        got = h.wrk(f"http://127.0.0.1:{port}/metrics", 16, seconds)
        rate = got / (time.monotonic() - start)
        done += got
    return done


def free_chunks(body_file):
    """The free chunks of the allocator a scrape's statistics (mallinfo2) walk, as the body
    shows them: in bins and in fast bins."""
    with open(body_file, "rb") as f:
        values = dict(line.split(b" ", 1) for line in f.read().splitlines()
                      if line.startswith(b"cpp_malloc_"))
    return sum(int(float(values.get(n, b"0"))) for n in (b"cpp_malloc_free_chunks",
                                                         b"cpp_malloc_fastbin_free_chunks"))


def verdict(ratio):
    if math.isnan(ratio):
        return "(no pair outside a poll cycle: the cycles ran back to back)"
    return f"(goal <= {GOAL:.2f}) {'ok' if ratio <= GOAL else 'ABOVE GOAL'}"


def start_watching(exporter, fake, tmp, count, moving, procs):
    """An exporter watching count services through the fake (moving: answering the current
    second), added to procs, once its first poll cycle has run through; returns (process, port,
    poll thread, serving threads)."""
    name = "moving.log" if moving else "exporter.log"
    with open(os.path.join(tmp, name), "w") as log:
        ours, port = h.start_exporter(exporter, count, fake_env(tmp, fake, moving), log)
    procs.append(ours)
    h.wait_answering(port, ours)
    wait_for_all_series(port, ours, count)
    poll = poll_thread(ours.pid)
    tids = [t for t in sorted(os.listdir(f"/proc/{ours.pid}/task")) if t != poll]
    return ours, port, poll, tids


def main():
    if len(sys.argv) != 4:
        print(__doc__[__doc__.index("Usage:"):].strip(), file=sys.stderr)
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
            ours, port, poll, tids = start_watching(exporter, fake, tmp, count, False, procs)
            poll_idle(ours.pid, poll)
            first_poll = load.thread_cpu_ns(ours.pid, poll)
            rss_first = h.proc_status(ours.pid)[0]
            body_file = h.save_body(port, tmp)
            chunks = free_chunks(body_file)
            base, base_port = h.start_floor(floor, body_file)
            procs.append(base)
            h.wait_answering(base_port, base)
            floor_rss = h.proc_status(base.pid)[0]
            later = []
            for gzip in (False, True):
                row[("quiet", gzip)] = quiet_costs(ours.pid, tids, poll, port, base.pid,
                                                   base_port, gzip)
            for gzip in (False, True):
                *row[("same", gzip)], cycles = after_poll_costs(ours.pid, tids, poll, port,
                                                                base.pid, base_port, gzip, PAIRS)
                later += cycles
            soaked = None
            if count == max(COUNTS):
                done = soak(port, SOAK)
                time.sleep(0.5)  # connections closed by wrk are gone
                rss_soak = h.proc_status(ours.pid)[0]
                soak(base_port, done)
                time.sleep(0.5)
                soaked = (done, rss_soak, h.proc_status(base.pid)[0])
            h.stop(ours)

            ours, port, poll, tids = start_watching(exporter, fake, tmp, count, True, procs)
            for gzip in (False, True):
                *row[("every", gzip)], _, _, _ = after_poll_costs(
                    ours.pid, tids, poll, port, base.pid, base_port, gzip)
            h.stop(ours)

            for gzip in (False, True):
                q, qb, qr, polled = row[("quiet", gzip)]
                same, same_b, same_r, (same_first, same_later), excess = row[("same", gzip)]
                every, every_b, every_r = row[("every", gzip)]
                print(f"cpu/scrape {count} services {'gzip' if gzip else 'plain'}: "
                      f"quiet {q:.1f} us, floor {qb:.1f} us, ratio {qr:.2f} "
                      f"{verdict(qr)}{' (a poll ran)' if polled else ''}; "
                      f"after a poll that wrote nothing {same:.1f} us, floor {same_b:.1f} us, "
                      f"ratio {same_r:.2f} {verdict(same_r)} (first pairs after a cycle "
                      f"{same_first:.2f}, later ones {same_later:.2f}; {excess:+.1f} us against "
                      f"the floor); "
                      f"after one that wrote every service {every:.1f} us, floor "
                      f"{every_b:.1f} us, ratio {every_r:.2f} (stress, no goal)",
                      flush=True)
            print(f"poll {count} services: first cycle {first_poll / count / 1000:.1f} us a "
                  f"service (makes the series), later ones "
                  f"{(statistics.median(later) if later else math.nan) / count / 1000:.1f} us "
                  f"a service; resident after the first: exporter {h.mib(rss_first):.2f} MiB "
                  f"({chunks} free chunks for a scrape to walk), floor {h.mib(floor_rss):.2f} MiB",
                  flush=True)
            if soaked:
                done, rss_soak, floor_soak = soaked
                print(f"soak {count} services: {done} scrapes over 16 connections, polls going "
                      f"on; resident {h.mib(rss_first):.2f} -> {h.mib(rss_soak):.2f} MiB "
                      f"({h.mib(rss_soak - rss_first):+.2f}); floor {h.mib(floor_soak):.2f} MiB "
                      f"after as many", flush=True)
        finally:
            h.stop_all(procs, tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
