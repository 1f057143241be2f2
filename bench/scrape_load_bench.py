#!/usr/bin/env python3
"""Whole-process scrape throughput and soak, measured with wrk.

Throughput: wrk against the exporter's /metrics and, in the same run, against a static 8 KiB file
served by nginx, the floor; the goal is at least half the floor's requests per second. The CPU time
each server spent per request is printed too (steadier than requests per second on a shared machine).
Soak: at least 100,000 scrapes over 16 keep-alive connections while the poll task runs with 50 services;
resident memory after them must stay within 1 MiB of the value after the first 1,000 or so, and no
descriptor or thread may be left behind.

Usage: scrape_load_bench.py EXPORTER_BINARY   (loopback only; ports chosen by the system)
"""
import http.client
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DURATION_S = int(os.environ.get("SCRAPE_BENCH_SECONDS", "5"))
CONNECTIONS = 16
THREADS = 2
SERVICES = 50
SOAK_TOTAL = 100_000
SOAK_WARMUP = 1_000

FAKE_SYSTEMCTL = """#!/bin/sh
case "$1" in
  is-active) echo active ;;
  show) echo "ActiveEnterTimestamp=Tue 2026-12-15 21:33:30 UTC" ;;
  *) exit 1 ;;
esac
"""

NGINX_CONF = """
daemon off;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {dir}/www;
  }}
}}
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listening on port {port}")


def wrk(url, duration=DURATION_S):
    cmd = ["wrk", f"-t{THREADS}", f"-c{CONNECTIONS}", f"-d{duration}s", url]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    if errors:
        raise RuntimeError("wrk saw errors:\n" + out)
    return rps, total


def cpu_ticks(pids):
    """User plus system CPU time of the processes, in clock ticks."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except OSError:
                pass
    return out


def wrk_with_cpu(url, pids):
    """Requests per second, and the CPU microseconds the serving processes spent per request."""
    before = cpu_ticks(pids)
    rps, total = wrk(url)
    spent = cpu_ticks(pids) - before
    return rps, spent * 1e6 / os.sysconf("SC_CLK_TCK") / total


def proc_status(pid):
    """Resident bytes, threads and descriptors, each the least of a few samples: a poll cycle's
    child pipes and threads come and go and are not left behind."""
    samples = []
    for _ in range(10):
        samples.append(proc_sample(pid))
        time.sleep(0.1)
    return tuple(min(s[i] for s in samples) for i in range(3))


def proc_sample(pid):
    rss = threads = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


def wait_for_series(port, proc, timeout=20.0):
    """Waits until /metrics shows the service families (the first poll comes ~10 s after start)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("exporter ended early")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request("GET", "/metrics")
            if b"systemd_service_status{" in conn.getresponse().read():
                return
        finally:
            conn.close()
        time.sleep(0.2)
    raise RuntimeError("no service series after %.0f s" % timeout)


def scrape_one_by_one(port, count):
    """count scrapes over one keep-alive connection; returns count."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        for _ in range(count):
            conn.request("GET", "/metrics")
            conn.getresponse().read()
    finally:
        conn.close()
    return count


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    exporter = os.path.abspath(sys.argv[1])
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not shutil.which("wrk") or not nginx:
        print("scrape_load_bench: skipped (needs wrk and nginx; see scripts/deps)")
        return 0

    tmp = tempfile.mkdtemp(prefix="scrape_load_bench")
    os.chmod(tmp, 0o755)  # nginx started as root serves as an unprivileged user
    procs = []
    try:
        bindir = os.path.join(tmp, "bin")
        os.makedirs(bindir)
        fake = os.path.join(bindir, "systemctl")
        with open(fake, "w") as f:
            f.write(FAKE_SYSTEMCTL)
        os.chmod(fake, 0o755)
        os.makedirs(os.path.join(tmp, "www"))
        with open(os.path.join(tmp, "www", "static-8k"), "wb") as f:
            f.write(b"x" * 8192)

        nginx_port = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=tmp, port=nginx_port, workers=THREADS))
        nginx_proc = subprocess.Popen([nginx, "-p", tmp, "-c", conf], stderr=subprocess.DEVNULL)
        procs.append(nginx_proc)

        port = free_port()
        services = ",".join(f"svc{i:02d}" for i in range(SERVICES))
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""), TZ="UTC")
        log = open(os.path.join(tmp, "exporter.log"), "w")
        exporter_proc = subprocess.Popen(
            [exporter, f"--server={services}", f"--port={port}"], env=env, stderr=log)
        procs.append(exporter_proc)
        wait_listening(nginx_port, nginx_proc)
        wait_listening(port, exporter_proc)

        metrics = f"http://127.0.0.1:{port}/metrics"
        # Measure the scrape the exporter serves for good: after the first poll cycle, once the
        # service series exist.
        wait_for_series(port, exporter_proc)
        floor, floor_cpu = wrk_with_cpu(f"http://127.0.0.1:{nginx_port}/static-8k",
                                        children(nginx_proc.pid))
        ours, ours_cpu = wrk_with_cpu(metrics, [exporter_proc.pid])
        ratio = ours / floor
        print(f"throughput: exporter {ours:.0f} scrapes/s, nginx 8 KiB floor {floor:.0f} req/s, "
              f"ratio {ratio:.2f} (goal >= 0.50) {'ok' if ratio >= 0.5 else 'BELOW GOAL'}")
        print(f"CPU per request: exporter {ours_cpu:.0f} us, nginx {floor_cpu:.0f} us, "
              f"ratio {ours_cpu / floor_cpu:.1f}")

        # wrk runs for a time, not a count: run until the count is reached, sizing each run by
        # the rate seen so far.
        def scrapes(n, rate):
            total = 0
            while total < n:
                seconds = max(1, math.ceil((n - total) / rate))
                rate, got = wrk(metrics, duration=seconds)
                total += got
            return total

        # The baseline is taken after the first 1,000 scrapes, sent one by one over one
        # keep-alive connection, so early growth is not hidden behind a long warm-up.
        warm = scrape_one_by_one(port, SOAK_WARMUP)
        done = warm
        time.sleep(0.5)  # connections closed by wrk are gone from the descriptor table
        rss0, threads0, fds0 = proc_status(exporter_proc.pid)
        start = time.monotonic()
        done += scrapes(SOAK_TOTAL - done, ours)
        elapsed = time.monotonic() - start
        time.sleep(0.5)
        rss1, threads1, fds1 = proc_status(exporter_proc.pid)
        grew = rss1 - rss0
        good = grew <= 1 << 20 and threads1 <= threads0 and fds1 <= fds0
        print(f"soak: {done} scrapes ({elapsed:.1f} s for the last {done - warm}); "
              f"resident {rss0} -> {rss1} bytes ({grew:+d}, limit +1048576); "
              f"threads {threads0} -> {threads1}; descriptors {fds0} -> {fds1} "
              f"{'ok' if good else 'FAILED'}")
        return 0 if exporter_proc.poll() is None and good else 1
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
