"""The exporter as an operator installs it, under a real systemd: the Debian package, and the files
of deploy/ installed by hand as README.md says. Either way the shipped unit runs the exporter as
its system user, which probes real units over the D-Bus system bus.

Run through test_real_systemd.py (make test-systemd), which builds the container's root.
UNITPULSE_DEBS names the packages (default: the one in build-deb/, from `make deb`; for a root
of another architecture, UNITPULSE_SYSTEMD_ARCH, the one in build-deb-ARCH/).
"""

import glob
import os
import re
import shlex
import time
import unittest
import urllib.request

import container
from test_real_systemd import (BIN, INNER_BUILD, RESTART_LINE, SOURCE_DIR, UNIT, UNITS,
                               active_enter, free_port, scrape_after, text_form)

DEPLOY = os.path.join(SOURCE_DIR, "deploy")
# Inside the container: the folder of the package, and deploy/ (both exist in every root).
INNER_DEB = "/srv"
INNER_DEPLOY = "/opt"
SERVICE = "unitpulse"
START_LINE = "请通过 --server 参数指定需要监控的 systemd 服务"
# Where a D-Bus system bus listens.
BUS_SOCKET = "/run/dbus/system_bus_socket"
# A little more than the unit's RestartSec=: long enough to see a restart that should not come.
RESTART_WAIT = 7
# The ways the system's zone changes under a running exporter: /etc/localtime relinked (what
# timedatectl does), and timedatectl itself through systemd-timedated. Both zones lie east of
# UTC, so that their abbreviations taken for UTC would read as later activations: restarts.
ZONE_CHANGES = [("relinked", "Asia/Shanghai"), ("timedatectl", "Asia/Tokyo")]


def deb_dir():
    """Where `make deb` leaves the package for the roots' architecture."""
    return "build-deb-" + container.arch() if container.emulated() else "build-deb"


def package_paths():
    """The packages to install, each in a PackageTest of its own: UNITPULSE_DEBS (separated by
    ":"), else the one `make deb` left in deb_dir()."""
    paths = [p for p in os.environ.get("UNITPULSE_DEBS", "").split(":") if p]
    if paths:
        return [os.path.abspath(p) for p in paths]
    found = sorted(glob.glob(os.path.join(SOURCE_DIR, deb_dir(), "unitpulse_*.deb")))
    return found[-1:]


def apt_install(box, *packages):
    """Install with apt inside, as README.md says, but without recommends: only what the
    packages depend on is in the root's apt cache. A bus installed so runs from the next boot
    on, and so does systemd's own connection to it: reboot then."""
    box.run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + list(packages),
            env={"DEBIAN_FRONTEND": "noninteractive"}, timeout=180)


def install_package(box, deb):
    """Install the package (its folder bound at INNER_DEB), then reboot: the service must come
    up by itself, with the bus its dependency brought."""
    apt_install(box, os.path.join(INNER_DEB, os.path.basename(deb)))
    box.reboot()


class InstalledService:
    """The tests of either install, mixed into a TestCase: one container per class with the test
    units defined; install() puts the exporter in place and command_line() points it at the test
    units on a free port, in the operator's zone when given one."""

    box = None
    binds = []

    @classmethod
    def setUpClass(cls):
        try:
            root = container.ensure_root()
            cls.box = container.Container(root, binds=cls.binds)
            cls.box.__enter__()
            # First, as it may reboot, and the test units live in /run.
            cls.install()
            for name, command in UNITS.items():
                if command:
                    unit = name if name.endswith(".service") else name + ".service"
                    cls.box.write("/run/systemd/system/" + unit, UNIT.format(exec=command))
            defined = [n for n, c in UNITS.items() if c]
            cls.box.run(["systemctl", "daemon-reload"])
            cls.box.run(["systemctl", "enable", "--runtime", "--quiet"] + defined)
            cls.box.run(["systemctl", "start", "upt-running", "upt-failing.service"])
            cls.port = free_port()
            cls.command_line("--server=%s --port=%d" % (",".join(UNITS), cls.port))
            cls.cursor = cls.journal_cursor()
            cls.box.run(["systemctl", "restart", SERVICE])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.box:
            cls.box.shutdown()
            cls.box = None

    def run_in(self, *args, check=True):
        # Past systemd's stop timeout (90 s): on this kind of host (a hybrid cgroup layout), a
        # stop under load was seen to wait for the unit's cgroup to empty for over 30 s.
        return self.box.run(list(args), check=check, timeout=120).stdout

    def show(self, prop, unit=SERVICE):
        return self.run_in("systemctl", "show", "-p", prop, "--value", unit).strip()

    @classmethod
    def journal_cursor(cls):
        """Where the journal ends now."""
        out = cls.box.run(["journalctl", "--no-pager", "-q", "-n", "1", "--show-cursor"]).stdout
        return out.rstrip("\n").rsplit("-- cursor: ", 1)[1]

    def journal(self):
        """The exporter's lines since the last start the test made, without the date. (Not by
        invocation: journald takes that from the process's cgroup, which a process that exits
        at once may have left before its lines are read.)"""
        return self.run_in("journalctl", "--no-pager", "-o", "cat", "-u", SERVICE,
                           "--after-cursor=" + self.cursor, check=False)

    def wait_for(self, predicate, timeout, what):
        """predicate()'s first true answer within timeout seconds of this machine (slowness()
        times that emulated)."""
        timeout *= container.slowness()
        deadline = time.monotonic() + timeout
        while True:
            last = predicate()
            if last:
                return last
            if time.monotonic() >= deadline:
                self.fail("%s within %d s; unit: %s, %s\n%s"
                          % (what, timeout, self.show("ActiveState"), self.show("Result"),
                             self.journal()))
            time.sleep(0.2)

    def active_enter(self, name):
        return active_enter(self.box, name)

    def next_cycle(self, after=None):
        """The scrape once a cycle later than the scrape `after` has ended."""
        return self.wait_for(lambda: scrape_after(self.port, after), 25, "a poll cycle")

    def restart_lines(self):
        return [m.group(1) for m in map(RESTART_LINE.match, self.journal().splitlines()) if m]

    def set_zone(self, how, zone):
        if how == "timedatectl":
            self.run_in("timedatectl", "set-timezone", zone)
        else:
            self.run_in("ln", "-sfn", "../usr/share/zoneinfo/" + zone, "/etc/localtime")

    def check_zone_change(self, how, zone):
        """The system's zone changed while the exporter runs: the two cycles after read the
        activation times systemd reports, as before, and no restart."""
        self.cursor = self.journal_cursor()
        before = self.next_cycle()
        self.set_zone(how, zone)
        try:
            # The first cycle may have begun before the change; the second has not.
            after = before
            for cycle in (1, 2):
                after = self.next_cycle(after)
                for name in UNITS:
                    with self.subTest(change=how, cycle=cycle, service=name):
                        since = self.active_enter(name)
                        if since is not None:
                            self.assertEqual(after[("systemd_service_last_change", name)], since)
                        self.assertEqual(after[("systemd_service_status", name)],
                                         before[("systemd_service_status", name)])
                        self.assertEqual(after[("systemd_service_restarted", name)], 0.0)
            self.assertEqual(self.restart_lines(), [], self.journal())
        finally:
            self.set_zone("relinked", "Etc/UTC")

    def test_1_probes_real_units_as_its_system_user(self):
        values = self.next_cycle()

        # Running units read 1 with their real activation time; the probe never failed.
        for name in UNITS:
            with self.subTest(service=name):
                self.assertEqual(values[("systemd_service_status", name)],
                                 1.0 if name == "upt-running" else 0.0)
                since = self.active_enter(name)
                if since is not None:
                    self.assertEqual(values[("systemd_service_last_change", name)], since)
                self.assertEqual(values[("systemd_service_restarted", name)], 0.0)
        log = self.journal()
        self.assertIn("监控以下服务: [%s]" % " ".join(UNITS), log)
        self.assertNotIn("状态失败", log)

        # The process runs as the static system user, not as root or a dynamic user.
        passwd = self.run_in("getent", "passwd", SERVICE).strip().split(":")
        self.assertLess(int(passwd[2]), 1000, passwd)
        self.assertEqual(passwd[6], "/usr/sbin/nologin")
        pid = self.show("MainPID")
        status = self.run_in("cat", "/proc/%s/status" % pid)
        uids = [line.split()[1:] for line in status.splitlines() if line.startswith("Uid:")][0]
        self.assertEqual(uids, [passwd[2]] * 4)
        self.assertEqual(self.show("DynamicUser"), "no")

        # Under the system call filter the exporter still takes the hard open-file limit over
        # the soft one systemd gives (the hard one may be lower in here than the unit asks).
        limits = self.run_in("cat", "/proc/%s/limits" % pid)
        soft, hard = re.search(r"^Max open files +(\d+) +(\d+)", limits, re.M).groups()
        self.assertEqual(soft, hard)
        self.assertGreater(int(soft), int(self.show("LimitNOFILESoft")))
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.port, timeout=5) as r:
            text = r.read().decode()
        self.assertIn("\nprocess_max_fds %s\n" % soft, text)

    def test_1a_zone_change_is_no_restart(self):
        has_timedated = self.box.run(["sh", "-c", "command -v timedatectl && "
                                      "test -x /lib/systemd/systemd-timedated"],
                                     check=False).returncode == 0
        for how, zone in ZONE_CHANGES:
            with self.subTest(how):
                if how == "timedatectl" and not has_timedated:
                    self.skipTest("this root has no timedatectl or systemd-timedated")
                self.check_zone_change(how, zone)

    def test_1b_zone_of_the_operator_wins(self):
        # The operator's TZ overrides the unit's: it is the zone of the exporter, of its
        # systemctl and of its log lines, and the system's zone still changes nothing.
        zone = "Asia/Kolkata"
        self.assertIn("TZ=UTC", self.show("Environment").split())
        self.command_line("--server=%s --port=%d" % (",".join(UNITS), self.port), tz=zone)
        try:
            self.run_in("systemctl", "restart", SERVICE)
            self.check_zone_change("relinked", "Asia/Shanghai")
            # Read once the exporter answers: the main process may not have run exec yet when
            # systemctl restart returns.
            environ = self.run_in("cat", "/proc/%s/environ" % self.show("MainPID")).split("\0")
            self.assertEqual([v for v in environ if v.startswith("TZ=")], ["TZ=" + zone])

            before = self.active_enter("upt-running")
            self.run_in("systemctl", "restart", "upt-running")
            after = self.active_enter("upt-running")
            self.assertGreater(after, before)
            self.wait_for(self.restart_lines, 25, "a restart line")
            self.assertEqual(self.restart_lines(),
                             ["服务 upt-running 检测到重启 (上次: %s, 当前: %s)"
                              % (text_form(before, zone), text_form(after, zone))])
        finally:
            self.command_line("--server=%s --port=%d" % (",".join(UNITS), self.port))
            self.run_in("systemctl", "restart", SERVICE)

    def expect_refused_start(self, want_status, want_line):
        """A start that must fail with the exit status and say why, and not be retried."""
        self.run_in("systemctl", "reset-failed", SERVICE, check=False)
        self.cursor = self.journal_cursor()
        self.run_in("systemctl", "restart", SERVICE, check=False)
        self.wait_for(lambda: self.show("ActiveState") == "failed", 10, "the start failing")
        self.assertEqual(self.show("ExecMainStatus"), str(want_status))
        if want_line:
            # journald may index the lines a moment after the process has gone.
            self.wait_for(lambda: want_line in self.journal(), 5, "%r in the journal" % want_line)
        # PID 1 emulated may take a while longer to schedule a restart that should not come.
        time.sleep(RESTART_WAIT * (2 if container.emulated() else 1))
        self.assertEqual((self.show("ActiveState"), self.show("NRestarts")), ("failed", "0"))

    def test_3_missing_account_is_not_retried(self):
        dropin = "/run/systemd/system/%s.service.d" % SERVICE
        self.run_in("mkdir", "-p", dropin)
        self.box.write(dropin + "/user.conf", "[Service]\nUser=upt-no-such-user\n")
        self.run_in("systemctl", "daemon-reload")
        try:
            self.expect_refused_start(217, None)
        finally:
            self.run_in("rm", "-r", dropin)
            self.run_in("systemctl", "daemon-reload")


class PackageTest(InstalledService, unittest.TestCase):
    """Installed with apt from a .deb that `make deb` built (package_tests() makes one class per
    package), into a root without a D-Bus system bus: the package must bring one."""

    deb = None

    @classmethod
    def setUpClass(cls):
        if not cls.deb:
            raise AssertionError("no package in %s/ (run make deb%s, or set UNITPULSE_DEBS)"
                                 % (deb_dir(), " ARCH=" + container.arch()
                                    if container.emulated() else ""))
        cls.binds = [(os.path.dirname(cls.deb), INNER_DEB)]
        super().setUpClass()

    @classmethod
    def install(cls):
        cls.bus_before = cls.box.run(["test", "-S", BUS_SOCKET], check=False).returncode == 0
        install_package(cls.box, cls.deb)
        # Enabled and started by the package itself (on 9105, before the test's command line).
        cls.enabled = cls.box.run(["systemctl", "is-enabled", SERVICE], check=False).stdout
        cls.started = cls.box.run(["systemctl", "show", "-p", "InvocationID", "--value",
                                   SERVICE]).stdout.strip()

    @classmethod
    def command_line(cls, args, tz=None):
        # A variable of EnvironmentFile= overrides the unit's Environment=.
        cls.box.write("/etc/default/unitpulse", "ARGS=%s\n%s" % (
            shlex.quote(args), "TZ=%s\n" % tz if tz else ""))

    def test_0_installs_as_a_debian_package(self):
        # The package and the system are of the architecture under test (arm64 in an emulated
        # root), so that what follows ran the package's own binary.
        self.assertEqual(self.run_in("dpkg", "--print-architecture").strip(), container.arch())
        self.assertEqual(self.run_in("dpkg-query", "-W", "-f=${Architecture}", SERVICE),
                         container.arch())
        self.assertEqual(self.enabled.strip(), "enabled")
        self.assertNotEqual(self.started, "")
        # The root had no system bus; the package's dependency brought one, and it runs.
        self.assertFalse(self.bus_before)
        self.run_in("test", "-S", BUS_SOCKET)
        files = set(self.run_in("dpkg-query", "-L", SERVICE).split())
        # debhelper puts units under /usr/lib from Debian 13 on, under /lib before.
        units = files & {"/lib/systemd/system/unitpulse.service",
                         "/usr/lib/systemd/system/unitpulse.service"}
        self.assertEqual(len(units), 1, sorted(files))
        unit = units.pop()
        self.assertEqual(self.run_in("readlink", "-f", self.show("FragmentPath")),
                         self.run_in("readlink", "-f", unit))
        for path in ("/usr/bin/unitpulse", "/usr/lib/sysusers.d/unitpulse.conf",
                     "/etc/default/unitpulse",
                     "/usr/share/man/man1/unitpulse.1.gz",
                     "/usr/share/doc/unitpulse/examples/prometheus.yml",
                     "/usr/share/doc/unitpulse/examples/rules.yml",
                     "/usr/share/doc/unitpulse/examples/rules.test.yml",
                     "/usr/share/doc/unitpulse/examples/dashboard.json"):
            with self.subTest(path=path):
                self.assertIn(path, files)
        conffiles = self.run_in("dpkg-query", "-W", "-f=${Conffiles}", SERVICE).split()
        self.assertIn("/etc/default/unitpulse", conffiles)
        self.assertEqual(self.show("ExecStart").split(" ; ")[0],
                         "{ path=/usr/bin/unitpulse")

    def test_2_bad_command_line_file_is_refused_once(self):
        # The exporter's own message and status, and no restart loop; a missing file and a file
        # without ARGS both leave ARGS empty.
        cases = [
            ("missing file", None, 1, START_LINE),
            ("empty ARGS", 'ARGS=""\n', 1, START_LINE),
            ("no assignment", "--server=upt-running\n", 1, START_LINE),
            ("bad port", 'ARGS="--server=upt-running --port=abc"\n', 2,
             'invalid value "abc" for flag -port: parse error'),
        ]
        try:
            for name, text, status, line in cases:
                with self.subTest(name):
                    if text is None:
                        self.run_in("rm", "-f", "/etc/default/unitpulse")
                    else:
                        self.box.write("/etc/default/unitpulse", text)
                    self.expect_refused_start(status, line)
        finally:
            self.command_line("--server=%s --port=%d" % (",".join(UNITS), self.port))
            self.run_in("systemctl", "reset-failed", SERVICE, check=False)

    def test_4_removal_stops_the_service(self):
        self.run_in("systemctl", "restart", SERVICE)
        self.assertEqual(self.show("ActiveState"), "active")
        self.run_in("dpkg", "-r", SERVICE)
        self.assertNotEqual(self.show("ActiveState"), "active")
        self.assertNotEqual(self.box.run(["test", "-e", "/usr/bin/unitpulse"],
                                         check=False).returncode, 0)
        # The conffile stays until purge.
        self.run_in("test", "-e", "/etc/default/unitpulse")
        self.run_in("dpkg", "-P", SERVICE)
        self.assertNotEqual(self.box.run(["test", "-e", "/etc/default/unitpulse"],
                                         check=False).returncode, 0)


class HandInstallTest(InstalledService, unittest.TestCase):
    """Installed from deploy/ with the commands of README.md, the command line from a drop-in."""

    binds = [(os.path.dirname(BIN), INNER_BUILD), (DEPLOY, INNER_DEPLOY)]

    @classmethod
    def install(cls):
        # The root has no system bus, which the unit's user needs (README.md says to install
        # one).
        apt_install(cls.box, "dbus")
        cls.box.reboot()
        for args in (
                ["install", "-m", "0755", os.path.join(INNER_BUILD, os.path.basename(BIN)),
                 "/usr/local/bin/unitpulse"],
                ["install", "-D", "-m", "0644", INNER_DEPLOY + "/unitpulse.sysusers",
                 "/etc/sysusers.d/unitpulse.conf"],
                ["systemd-sysusers"],
                ["install", "-m", "0644", INNER_DEPLOY + "/unitpulse.service",
                 "/etc/systemd/system/unitpulse.service"],
                ["systemctl", "daemon-reload"],
                ["systemctl", "enable", "--now", "--quiet", SERVICE]):
            cls.box.run(args)

    @classmethod
    def command_line(cls, args, tz=None):
        # What `systemctl edit unitpulse` saves; the drop-in's Environment= comes after the
        # unit's and overrides it.
        dropin = "/etc/systemd/system/unitpulse.service.d"
        cls.box.run(["mkdir", "-p", dropin])
        cls.box.write(dropin + "/override.conf",
                      "[Service]\n%sExecStart=\nExecStart=/usr/local/bin/unitpulse %s\n"
                      % ("Environment=TZ=%s\n" % tz if tz else "", args))
        cls.box.run(["systemctl", "daemon-reload"])



def package_tests():
    """One PackageTest class per package to install, named after the release that built it when
    that is not the one under test, and after the architecture when that is not this machine's."""
    classes = []
    for deb in package_paths() or [None]:
        name = "PackageTest"
        if container.emulated():
            name += "_" + container.arch()
        built = os.path.basename(os.path.dirname(deb or ""))
        if built.startswith("build-") and not built.startswith("build-deb"):
            name += "_built_on_" + built[len("build-"):]
        classes.append(type(name, (PackageTest,), {"deb": deb, "__module__": __name__}))
    return classes
