"""What watching costs the host, under the real systemd: one poll cycle of the installed package at
10, 100 and 500 running units, under each release of the containers of tests/systemd.

Run as root: python3 bench/watch_cost_bench.py (make bench-systemd). Each release boots its root
(tests/systemd/container.py builds it on the first run), installs the package of build-deb/
(UNITPULSE_DEBS names another) the way README.md says, so that its unit runs the exporter as its
system user, whose systemctl reaches PID 1 over the D-Bus system bus; starts 500 `sleep infinity`
units; and then, for each count, points /etc/default/unitpulse at the first N of them and
measures one or more cycles after the first. UNITPULSE_SYSTEMD_SUITE=NAME runs one release only.

What a cycle costs is read on the host, from the processes' own accounting, so that neither the
readings nor a scrape fall inside it (the machine may be busy: CPU time, not wall time, is the
figure to trust):
- the exporter: the on-CPU time of its threads (schedstat, in nanoseconds);
- its systemctl children: its cutime + cstime (it reaps them; clock ticks, so the figure is
  averaged over several cycles at the small counts);
- PID 1 and the bus daemon: the on-CPU time of their threads;
- the cycle's wall time: the span during which the exporter's poll thread is out of its sleep
  until the next tick (the system call it waits in, from /proc, read every millisecond).
"""

import os
import shlex
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "systemd"))
sys.path.insert(0, HERE)
import container  # noqa: E402
from exporter_harness import cpu_ns  # noqa: E402
from test_installed import INNER_DEB, SERVICE, install_package, package_paths  # noqa: E402
from test_real_systemd import free_port, scrape_or_none  # noqa: E402

COUNTS = (10, 100, 500)
# Cycles measured at each count: a clock tick (10 ms) of the children's time is a tenth of a
# cycle's at 10 units.
CYCLES = {10: 5, 100: 2, 500: 1}
PERIOD = 10.0
# clock_nanosleep, the poll thread's wait for the next tick, by machine.
SLEEP = {"x86_64": 230, "aarch64": 115}[os.uname().machine]
SAMPLE = 0.001
PREFIX = "upw-"
UNIT = "[Service]\nExecStart=/bin/sleep infinity\n"
TICKS = os.sysconf("SC_CLK_TCK")


def names(count):
    return ["%s%03d" % (PREFIX, i) for i in range(count)]


def children_seconds(pid):
    """CPU seconds of the reaped children of a host process (cutime + cstime)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / TICKS


def start_units(box, count):
    """count running units, written to /run (gone with the container) and started at once."""
    box.run(["sh", "-c", 'unit=$1; shift; for n; do printf "%s" "$unit" > '
             '/run/systemd/system/$n.service; done', "sh", UNIT] + names(count))
    box.run(["systemctl", "daemon-reload"], timeout=120)
    box.run(["systemctl", "start"] + names(count), timeout=300)


def main_pid(box, unit):
    inner = int(box.run(["systemctl", "show", "-p", "MainPID", "--value", unit]).stdout)
    host = box.host_pid(inner)
    if not inner or host is None:
        raise RuntimeError("%s has no main process" % unit)
    return host


def watch(box, count, port):
    """Restart the exporter on the first count units; returns its host PID once a cycle has
    probed every one of them as running."""
    box.write("/etc/default/unitpulse",
              "ARGS=%s\n" % shlex.quote("--server=%s --port=%d" % (",".join(names(count)), port)))
    box.run(["systemctl", "restart", SERVICE], timeout=120)
    pid = main_pid(box, SERVICE)
    last = names(count)[-1]
    deadline = time.monotonic() + PERIOD + 120
    while time.monotonic() < deadline:
        values = scrape_or_none(port)
        if values and ("systemd_service_restarted", last) in values:
            down = [n for n in names(count) if values[("systemd_service_status", n)] != 1.0]
            if down:
                raise RuntimeError("read as not running: %s (journalctl -u %s)"
                                   % (" ".join(down[:5]), SERVICE))
            # Until the exporter has seen the scrape's connection close.
            time.sleep(0.5)
            return pid
        time.sleep(0.5)
    raise RuntimeError("no whole cycle of %d units" % count)


def syscall(pid, tid):
    """The number of the system call the thread waits in, or None while it runs."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, tid)) as f:
            word = f.read().split()[0]
    except (OSError, IndexError):
        return None
    return int(word) if word.lstrip("-").isdigit() else None


def command(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "(gone)"


class BackToBack(Exception):
    """The poll thread did not sleep for a while: each cycle outlasts the period."""


def poll_thread(pid):
    """The exporter's poll thread, found between two cycles: the one thread asleep until the next
    tick, in clock_nanosleep."""
    deadline = time.monotonic() + 3 * PERIOD
    while True:
        calls = {int(t): syscall(pid, int(t)) for t in os.listdir("/proc/%d/task" % pid)}
        asleep = [t for t, call in calls.items() if call == SLEEP]
        if len(asleep) == 1:
            return asleep[0]
        if time.monotonic() > deadline:
            if len(asleep) == 0 and container.children(pid):
                raise BackToBack()
            raise RuntimeError("not one thread in clock_nanosleep: %s; children: %s"
                               % (calls, [command(c) for c in container.children(pid)]))
        time.sleep(SAMPLE)


def one_cycle(exporter, pid1, bus):
    """The costs of the next cycle: wall seconds and CPU seconds of the exporter, its children,
    PID 1 and the bus daemon. Read on each side of the cycle, which is the time the poll thread
    spends out of its sleep until the next tick (no other sleep is on its way)."""
    def readings():
        return (cpu_ns(exporter) / 1e9, children_seconds(exporter), cpu_ns(pid1) / 1e9,
                cpu_ns(bus) / 1e9)

    tid = poll_thread(exporter)
    before = readings()
    deadline = time.monotonic() + PERIOD + 5
    while syscall(exporter, tid) == SLEEP:
        if time.monotonic() > deadline:
            raise RuntimeError("no tick within %.0f s" % (PERIOD + 5))
        before = readings()
        time.sleep(SAMPLE)
    first = time.monotonic()
    # Once the next tick falls due during a cycle, the next cycle follows without a sleep.
    while syscall(exporter, tid) != SLEEP:
        if time.monotonic() - first > 3 * PERIOD:
            raise BackToBack()
        time.sleep(SAMPLE)
    last = time.monotonic()
    after = readings()
    return (last - first,) + tuple(b - a for a, b in zip(before, after))


def measure(suite_name, deb):
    number, systemd = container.RELEASES[suite_name]
    root = container.ensure_root(suite_name=suite_name)
    rows = []
    with container.Container(root, binds=[(os.path.dirname(deb), INNER_DEB)]) as box:
        install_package(box, deb)
        bus = main_pid(box, "dbus.service")
        start_units(box, max(COUNTS))
        for count in COUNTS:
            exporter = watch(box, count, free_port())
            try:
                cycles = [one_cycle(exporter, box.leader, bus) for _ in range(CYCLES[count])]
            except BackToBack:
                # A figure of its own, and larger counts would only take longer.
                rows.append((count, None, None, None, None, None))
                break
            rows.append((count,) + tuple(sum(c[i] for c in cycles) / len(cycles)
                                         for i in range(5)))
    return "Debian %s, systemd %d" % (number, systemd), rows


def table(title, rows):
    lines = [title,
             "| units | cycle wall | exporter | systemctl | PID 1 | bus daemon | all, per unit "
             "| % of one core |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for count, wall, exporter, children, pid1, bus in rows:
        if wall is None:
            lines.append("| %d | over %.0f s: cycles back to back | | | | | | |"
                         % (count, PERIOD))
            continue
        total = exporter + children + pid1 + bus
        lines.append("| %d | %.2f s | %.3f s | %.3f s | %.3f s | %.3f s | %.2f ms | %.1f %% |"
                     % (count, wall, exporter, children, pid1, bus, total / count * 1e3,
                        100 * total / max(PERIOD, wall)))
    return "\n".join(lines)


def main():
    if os.geteuid() != 0:
        print("bench-systemd needs root (debootstrap, systemd-nspawn, nsenter)", file=sys.stderr)
        return 2
    debs = package_paths()
    if not debs:
        print("no package in build-deb/ (make deb)", file=sys.stderr)
        return 2
    suites = [container.suite()] if os.environ.get("UNITPULSE_SYSTEMD_SUITE") else \
        list(container.RELEASES)
    print("CPU seconds per poll cycle (the mean of %s cycles at %s units); %% of one core at "
          "the %.0f s period; %s" % ("/".join(str(CYCLES[c]) for c in COUNTS),
                                     "/".join(str(c) for c in COUNTS), PERIOD,
                                     os.path.basename(debs[0])), flush=True)
    for name in suites:
        started = time.monotonic()
        title, rows = measure(name, debs[0])
        print("\n%s (%.0f s)\n" % (title, time.monotonic() - started) + table(title, rows)
              .split("\n", 1)[1], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
