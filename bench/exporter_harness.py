"""What the whole-process benches share: starting the exporter with a fake systemctl and the
floor server beside it, talking to them over loopback, and reading their figures from /proc."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time

FAKE_SYSTEMCTL = """#!/bin/sh
case "$1" in
  is-active) echo active ;;
  show) echo "ActiveEnterTimestamp=Tue 2026-12-15 21:33:30 UTC" ;;
  *) exit 1 ;;
esac
"""


# With two processors or more, the servers run on the first and wrk on the second, the same for
# the exporter and the floor: where the scheduler would put them otherwise (together or apart,
# from one run to the next) moved the cost of a one-connection scrape by a third. The first two
# of those the bench was given (taskset -c 5-7 make bench: 5 and 6), not of the machine.
ALLOWED = sorted(os.sched_getaffinity(0))
PINNED = len(ALLOWED) >= 2 and os.environ.get("BENCH_PIN", "1") == "1"
SERVER_CPUS = ["taskset", "-c", str(ALLOWED[0])] if PINNED else []
CLIENT_CPUS = ["taskset", "-c", str(ALLOWED[1])] if PINNED else []


def services(count):
    return ",".join(f"svc{i:02d}" for i in range(count))


def fake_systemctl_env(tmp):
    """An environment whose PATH finds the fake systemctl first."""
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir, exist_ok=True)
    fake = os.path.join(bindir, "systemctl")
    with open(fake, "w") as f:
        f.write(FAKE_SYSTEMCTL)
    os.chmod(fake, 0o755)
    return dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""), TZ="UTC")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(gzip=False):
    head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if gzip:
        head += "Accept-Encoding: gzip\r\n"
    return (head + "\r\n").encode()


def read_answer(sock):
    """One answer with a Content-Length: (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        if not got:
            raise ConnectionError("closed before the head")
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = int(re.search(rb"\r\ncontent-length: *(\d+)", head, re.I).group(1))
    while len(body) < length:
        got = sock.recv(65536)
        if not got:
            raise ConnectionError("closed inside the body")
        body += got
    return status, body


def get(port, timeout=5.0):
    """One plain GET /metrics on a fresh connection: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request())
        return read_answer(s)


def scrape_one_by_one(port, count, gzip=False):
    """count scrapes over one keep-alive connection; returns count."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        for _ in range(count):
            s.sendall(request(gzip))
            status, _ = read_answer(s)
            if status != 200:
                raise RuntimeError(f"status {status}")
    return count


def wait_answering(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before answering")
        try:
            if get(port, timeout=1)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.01)
    raise RuntimeError(f"nothing answering on port {port}")


def wait_for_series(port, proc, timeout=20.0):
    """Waits until /metrics shows the service families (the first poll comes ~10 s after start)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("exporter ended early")
        if b"systemd_service_status{" in get(port)[1]:
            return
        time.sleep(0.2)
    raise RuntimeError("no service series after %.0f s" % timeout)


def start_exporter(exporter, service_count, env, log):
    port = free_port()
    proc = subprocess.Popen(SERVER_CPUS + [exporter, f"--server={services(service_count)}",
                                           f"--port={port}"],
                            env=env, stdout=subprocess.DEVNULL, stderr=log)
    return proc, port


def serve_exporter(exporter, service_count, tmp):
    """An exporter with the fake systemctl of tmp, answering; returns (process, port, env)."""
    env = fake_systemctl_env(tmp)
    with open(os.path.join(tmp, "exporter.log"), "w") as log:
        proc, port = start_exporter(exporter, service_count, env, log)
    wait_answering(port, proc)
    return proc, port, env


def save_body(port, tmp):
    """The body of one scrape, in a file of tmp for the floor to answer; returns its path."""
    path = os.path.join(tmp, "body")
    with open(path, "wb") as f:
        f.write(get(port)[1])
    return path


def start_floor(floor, body_file):
    port = free_port()
    proc = subprocess.Popen(SERVER_CPUS + [floor, str(port), body_file], stdout=subprocess.DEVNULL)
    return proc, port


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def stop_all(procs, tmp):
    """Stops procs, the last started first, and removes the folder tmp."""
    for p in reversed(procs):
        stop(p)
    shutil.rmtree(tmp, ignore_errors=True)


def proc_sample(pid):
    """Resident bytes, threads and descriptors now."""
    rss = threads = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


def proc_status(pid):
    """Resident bytes, threads and descriptors, each the least of a few samples: a poll cycle's
    child pipes and threads come and go and are not left behind."""
    samples = []
    for _ in range(10):
        samples.append(proc_sample(pid))
        time.sleep(0.1)
    return tuple(min(s[i] for s in samples) for i in range(3))


def resident_by_mapping(pid):
    """Resident KiB of each mapped file (by base name) and of the anonymous mappings together,
    largest first."""
    sizes = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", fields[0]):
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
            elif fields[0] == "Rss:":
                sizes[name] = sizes.get(name, 0) + int(fields[1])
    return sorted(((kib, n) for n, kib in sizes.items() if kib), reverse=True)


def cpu_ns(pid):
    """On-CPU nanoseconds of the process's threads (the first field of each schedstat): finer
    than the clock ticks of utime and stime, and the same sum."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def wrk(url, connections, seconds, gzip=False):
    """Requests completed by a wrk run of the given length; errors raise."""
    cmd = CLIENT_CPUS + ["wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{seconds}s"]
    if gzip:
        cmd += ["-H", "Accept-Encoding: gzip"]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    if re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out):
        raise RuntimeError("wrk saw errors:\n" + out)
    return int(re.search(r"(\d+) requests in", out).group(1))


def mib(n):
    return n / (1 << 20)
