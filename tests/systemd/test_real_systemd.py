"""The exporter against a real systemd: PID 1 of a container booted from a minimal Debian root.

Run as root: python3 tests/systemd/test_real_systemd.py (make test-systemd). The tests run
under each release of container.RELEASES at once (Debian 12 with systemd 252, Debian 13 with
systemd 257), each in a process of its own; UNITPULSE_SYSTEMD_SUITE=NAME runs one release only,
in this process. UNITPULSE_BIN names the binary (default build/unitpulse, or for a release the
one in build-<release>/ when `make test-release` left one there); its folder is bound read-only
into the container. The tests here start the binary directly; test_installed.py installs the
package (the one of build-deb/ under every release, and the release's own from
build-<release>/) and the unit; test_unit_kinds.py holds README.md's table of unit kinds to what
systemd reports. The first run builds the roots (see container.py); later runs
reuse them. Prints "N passed, N failed" last.

UNITPULSE_SYSTEMD_ARCH=arm64 (make test-systemd ARCH=arm64) runs the package tests alone, with
the package of build-deb-arm64/, in roots of that architecture, everything inside emulated; only
the releases of EMULATED_RELEASES then, unless UNITPULSE_SYSTEMD_SUITE names one.
"""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from datetime import datetime
from zoneinfo import ZoneInfo

# Nothing of a run is written into the repository, compiled modules included.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import container  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.abspath(os.environ.get("UNITPULSE_BIN") or
                      os.path.join(SOURCE_DIR, "build", "unitpulse"))
# The binary's folder inside; /mnt is in every Debian root, and the root is read-only.
INNER_BUILD = "/mnt"

UNIT = """[Unit]
Description=unitpulse test unit
[Service]
ExecStart={exec}
[Install]
WantedBy=multi-user.target
"""
# name on the command line -> ExecStart, or None for a name with no unit file. The last name
# has no activation time, so its last-change value moves at every cycle and marks the cycle's
# end for the names before it.
UNITS = {
    "upt-running": "/bin/sleep infinity",
    "upt-stopped": "/bin/sleep infinity",
    "upt-never": "/bin/sleep infinity",
    "upt-failing.service": "/bin/false",
    "upt-missing": None,
}
LAST = "upt-missing"
# TZ given to each exporter (None: unset, so the root's /etc/localtime, UTC) and the zone the
# log lines are then written in.
ZONES = {None: "Etc/UTC", "Asia/Shanghai": "Asia/Shanghai",
         "America/New_York": "America/New_York"}
FAMILIES = ("systemd_service_status", "systemd_service_last_change", "systemd_service_restarted")
SERIES = re.compile(r'^(systemd_service_\w+)\{service="((?:[^"\\]|\\.)*)"\} (\S+)$')
RESTART_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (服务 .* 检测到重启 .*)$")
TICK_TIMEOUT = 25
# The releases an emulated run boots. Debian 13's arm64 systemd, under the qemu of Debian 12,
# starts no unit at all.
EMULATED_RELEASES = ("bookworm",)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port):
    """{(family, service): value} of the three families. The container shares the host's
    network, so the exporter inside is reached on loopback here."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
        text = r.read().decode()
    values = {}
    for line in text.splitlines():
        m = SERIES.match(line)
        if m:
            values[(m.group(1), m.group(2))] = float(m.group(3))
    return values


def scrape_or_none(port):
    """scrape(port), or None while nothing answers there."""
    try:
        return scrape(port)
    except OSError:
        return None


def scrape_after(port, after=None, last=LAST):
    """scrape(port) once a cycle later than the scrape `after` has ended, else None. The last
    name watched has no activation time, so its last-change value moves at every cycle."""
    values = scrape_or_none(port)
    key = ("systemd_service_last_change", last)
    if values and ("systemd_service_restarted", last) in values and \
            values[key] > (after or {}).get(key, -1):
        return values
    return None


def active_enter(box, name):
    """systemd's own answer in unix seconds, None when the unit has none."""
    out = box.run(["systemctl", "show", "--timestamp=unix", "-p", "ActiveEnterTimestamp",
                   name]).stdout.strip()
    if not re.fullmatch(r"ActiveEnterTimestamp=(@\d+)?", out):
        raise AssertionError("systemctl show answered %r" % out)
    return int(out[len("ActiveEnterTimestamp=@"):]) if "@" in out else None


def text_form(unix, zone):
    """The log's text form of a parsed activation time recorded in the zone."""
    return datetime.fromtimestamp(unix, ZoneInfo(zone)).strftime("%Y-%m-%d %H:%M:%S %z %Z")


class Exporter:
    """One exporter inside the container, its standard error in a host file."""

    def __init__(self, box, tz, port):
        self.tz, self.port = tz, port
        self.log_path = os.path.join(box.workdir, "unitpulse-%d.log" % port)
        env = {"TZ": tz} if tz else {}
        # A sanitizer build's settings, as the caller gave them.
        env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")})
        with open(self.log_path, "wb") as log:
            self.proc = box.start([os.path.join(INNER_BUILD, os.path.basename(BIN)),
                                   "--server=" + ",".join(UNITS), "--port=%d" % port],
                                  env=env, stderr=log)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def scrape_or_none(self):
        return scrape_or_none(self.port)

    def __str__(self):
        return "exporter TZ=%s" % (self.tz or "(unset)")


class RealSystemdTest(unittest.TestCase):
    """Runs in order: the first tick, then a restart. One container and three exporters, one
    per zone, for the whole class."""

    box = None
    exporters = []

    @classmethod
    def setUpClass(cls):
        try:
            cls._set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls):
        if not os.access(BIN, os.X_OK):
            raise container.SetupError("no exporter binary at %s (build it, or set "
                                       "UNITPULSE_BIN)" % BIN)
        root = container.ensure_root()
        cls.box = container.Container(root, binds=[(os.path.dirname(BIN), INNER_BUILD)])
        cls.box.__enter__()
        box = cls.box
        for name, command in UNITS.items():
            if command:
                unit = name if name.endswith(".service") else name + ".service"
                box.write("/run/systemd/system/" + unit, UNIT.format(exec=command))
        defined = [n for n, c in UNITS.items() if c]
        box.run(["systemctl", "daemon-reload"])
        # Enabled, so that systemd keeps a stopped unit loaded with its activation time.
        box.run(["systemctl", "enable", "--runtime", "--quiet"] + defined)
        box.run(["systemctl", "start", "upt-running", "upt-stopped", "upt-failing.service"])
        box.run(["systemctl", "stop", "upt-stopped"])
        cls.wait_for(lambda: box.run(["systemctl", "is-active", "upt-failing.service"],
                                     check=False).stdout.strip() == "failed",
                     10, "upt-failing did not fail")
        cls.started = time.time()
        for tz in ZONES:
            cls.exporters.append(Exporter(box, tz, free_port()))
        cls.first = cls.wait_for_cycle({})

    @classmethod
    def tearDownClass(cls):
        for e in cls.exporters:
            container.Container.stop(e.proc)
        cls.exporters = []
        if cls.box:
            cls.box.shutdown()
            cls.box = None

    @staticmethod
    def wait_for(predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() >= deadline:
                raise AssertionError("%s within %d s" % (what, timeout))
            time.sleep(0.2)

    @classmethod
    def wait_for_cycle(cls, after):
        """The scrapes of every exporter once a cycle later than `after` (scrapes from an
        earlier wait) has finished in each."""
        done = {}

        def finished():
            for e in cls.exporters:
                if e.port in done:
                    continue
                if e.proc.poll() is not None:
                    raise AssertionError("%s ended with %d" % (e, e.proc.returncode))
                values = e.scrape_or_none()
                mark = (values or {}).get(("systemd_service_restarted", LAST))
                seen = (after.get(e.port) or {}).get(("systemd_service_last_change", LAST), -1)
                if mark is not None and values[("systemd_service_last_change", LAST)] > seen:
                    done[e.port] = values
            return len(done) == len(cls.exporters)

        try:
            cls.wait_for(finished, TICK_TIMEOUT, "a poll cycle")
        except AssertionError as e:
            logs = "\n".join("%s:\n%s" % (x, x.log()) for x in cls.exporters)
            raise AssertionError("%s\n%s" % (e, logs)) from None
        return done

    def active_enter(self, name):
        return active_enter(self.box, name)

    def check_cycle(self, scrapes, low, high, restarted=()):
        """The three gauges of every name in every exporter against systemd's answers; names
        without an activation time must show a probe time within [low, high]."""
        expected = {name: self.active_enter(name) for name in UNITS}
        self.assertIsNotNone(expected["upt-running"])
        self.assertIsNotNone(expected["upt-stopped"])
        self.assertIsNone(expected["upt-never"])
        self.assertIsNone(expected["upt-missing"])
        for e in self.exporters:
            values = scrapes[e.port]
            for name in UNITS:
                with self.subTest(exporter=str(e), service=name):
                    status = values[("systemd_service_status", name)]
                    change = values[("systemd_service_last_change", name)]
                    self.assertEqual(status, 1.0 if name == "upt-running" else 0.0)
                    if expected[name] is None:
                        self.assertGreaterEqual(change, int(low))
                        self.assertLessEqual(change, high)
                    else:
                        self.assertEqual(change, expected[name])
                    self.assertEqual(values[("systemd_service_restarted", name)],
                                     1.0 if name in restarted else 0.0)

    def restart_lines(self, e):
        return [m.group(1) for m in map(RESTART_LINE.match, e.log().splitlines()) if m]

    def test_0_systemd_is_the_release_one(self):
        version = self.box.run(["systemctl", "--version"]).stdout.split()[:2]
        self.assertEqual(version, ["systemd", str(container.RELEASES[container.suite()][1])])

    def test_1_first_cycle_matches_systemd(self):
        self.check_cycle(self.first, self.started, time.time())
        for e in self.exporters:
            self.assertEqual(self.restart_lines(e), [], e.log())

    def test_2_restart_detected_once_in_every_zone(self):
        before = self.active_enter("upt-running")
        restarted_at = time.time()
        self.box.run(["systemctl", "restart", "upt-running"])
        after = self.active_enter("upt-running")
        self.assertGreater(after, before)
        # The cycle that saw the restart (it may have run during the restart itself).
        scrapes = self.wait_for_cycle(self.first)
        if any(s[("systemd_service_last_change", "upt-running")] != after
               for s in scrapes.values()):
            scrapes = self.wait_for_cycle(scrapes)
        self.check_cycle(scrapes, restarted_at, time.time(), restarted={"upt-running"})
        # One cycle more: the restart is still standing and not detected again.
        scrapes = self.wait_for_cycle(scrapes)
        self.check_cycle(scrapes, restarted_at, time.time(), restarted={"upt-running"})
        for e in self.exporters:
            zone = ZONES[e.tz]
            with self.subTest(exporter=str(e)):
                self.assertEqual(self.restart_lines(e),
                                 ["服务 upt-running 检测到重启 (上次: %s, 当前: %s)"
                                  % (text_form(before, zone), text_form(after, zone))],
                                 e.log())


class Result(unittest.TextTestResult):
    """Counts tests, a test with any failed subtest once."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.failed_ids = set()

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.failed_ids.add(test.id())

    def addError(self, test, err):
        super().addError(test, err)
        self.failed_ids.add(test.id())

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.failed_ids.add(test.id())


def run_release(name):
    """This process's run of the tests, under one release."""
    # They import this module's helpers.
    import test_installed  # noqa: E402
    import test_unit_kinds  # noqa: E402
    if container.emulated():
        # The package brings the binary for the architecture and its tests run it under this
        # systemd; the tests of a binary started by hand would need a cross build here too.
        classes = test_installed.package_tests()
        what = ", ".join(test_installed.package_paths())
    else:
        classes = ([RealSystemdTest] + test_installed.package_tests()
                   + [test_installed.HandInstallTest, test_unit_kinds.UnitKindsTest])
        what = "; ".join([BIN] + [", ".join(test_installed.package_paths())])
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c)
                               for c in classes)
    number, systemd = container.RELEASES[name]
    print("Debian %s %s, systemd %d%s: %s"
          % (number, container.arch(), systemd, " (emulated)" if container.emulated() else "",
             what), flush=True)
    started = time.monotonic()
    try:
        result = unittest.TextTestRunner(verbosity=2, resultclass=Result).run(suite)
    except SystemExit:
        print("stopped by a signal; the containers are shut down", file=sys.stderr)
        raise
    finally:
        for c in classes:
            c.tearDownClass()
    # A failed class set-up runs none of its tests: each of them counts as failed then.
    failed = set(result.failed_ids)
    for c in classes:
        if any("setUpClass" in i and c.__name__ in i for i in result.failed_ids):
            failed |= {t.id() for t in unittest.defaultTestLoader.loadTestsFromTestCase(c)}
    failed = len({i for i in failed if "setUpClass" not in i})
    passed = suite.countTestCases() - failed
    print("took %.0f s under Debian %s %s" % (time.monotonic() - started, number,
                                              container.arch()))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and result.wasSuccessful() else 1


def release_build(name):
    """build-<release>/ when `make test-release` left there a binary and a package of the tree's
    HEAD; else None, with a word on what was found."""
    own = os.path.join(SOURCE_DIR, "build-" + name)
    try:
        with open(os.path.join(own, "COMMIT"), encoding="utf-8") as f:
            built = f.read().strip()
    except OSError:
        return None
    head = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "HEAD"], capture_output=True,
                          text=True).stdout.strip()
    if built != head:
        print("build-%s/ is of commit %s, not of HEAD: not tested (make test-release)"
              % (name, built[:12]), flush=True)
        return None
    return own


def release_env(name):
    """The environment of one release's run: its binary and packages."""
    env = dict(os.environ, UNITPULSE_SYSTEMD_SUITE=name)
    if container.emulated():
        # The release builds of build-<release>/ are of this machine's architecture;
        # test_installed finds the package for the roots' own.
        return env
    own = release_build(name)
    if own and not os.environ.get("UNITPULSE_BIN"):
        env["UNITPULSE_BIN"] = os.path.join(own, "unitpulse")
    if not os.environ.get("UNITPULSE_DEBS"):
        debs = sorted(glob.glob(os.path.join(SOURCE_DIR, "build-deb", "unitpulse_*.deb")))[-1:]
        if own:
            debs += sorted(glob.glob(os.path.join(own, "unitpulse_*.deb")))[-1:]
        env["UNITPULSE_DEBS"] = ":".join(debs)
    return env


def run_all_releases():
    """Every release at once, one child process each (the tests mostly wait for poll cycles);
    their outputs in turn, then the sum."""
    started = time.monotonic()
    children = {}
    for name in EMULATED_RELEASES if container.emulated() else container.RELEASES:
        out = tempfile.TemporaryFile()
        children[name] = (subprocess.Popen([sys.executable, os.path.abspath(__file__)],
                                           env=release_env(name), stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=subprocess.STDOUT), out)
    passed = failed = 0
    status = 0
    try:
        for name, (proc, out) in children.items():
            proc.wait()
            out.seek(0)
            text = out.read().decode(errors="replace")
            print("==== Debian %s (%s)\n%s" % (container.RELEASES[name][0], name, text),
                  flush=True)
            counts = re.findall(r"^(\d+) passed, (\d+) failed$", text, re.M)
            if counts:
                passed += int(counts[-1][0])
                failed += int(counts[-1][1])
            else:
                failed += 1
            status = status or proc.returncode or (0 if counts else 1)
    finally:
        for proc, _ in children.values():
            if proc.poll() is None:
                proc.terminate()
                proc.wait()
    print("took %.0f s for all releases" % (time.monotonic() - started))
    print("%d passed, %d failed" % (passed, failed))
    return status


def main():
    if os.geteuid() != 0:
        print("test-systemd needs root (debootstrap, systemd-nspawn, nsenter)", file=sys.stderr)
        return 2
    missing = [t for t in ("debootstrap", "systemd-nspawn", "nsenter") if not shutil.which(t)]
    if missing:
        print("missing %s: run scripts/deps" % ", ".join(missing), file=sys.stderr)
        return 2

    def stop(signum, frame):
        raise SystemExit(128 + signum)

    # A plain kill must still shut the containers down.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)
    if os.environ.get("UNITPULSE_SYSTEMD_SUITE"):
        return run_release(container.suite())
    return run_all_releases()


if __name__ == "__main__":
    sys.exit(main())
