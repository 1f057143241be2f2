"""Checks of the files in deploy/ and debian/: the service units, the Prometheus configuration and
the rules."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import ExporterTestCase

DEPLOY = os.path.join(harness.SOURCE_DIR, "deploy")
DEBIAN = os.path.join(harness.SOURCE_DIR, "debian")
UNIT = os.path.join(DEPLOY, "unitpulse.service")
PACKAGED_UNIT = os.path.join(DEBIAN, "unitpulse.service")
DEFAULTS = os.path.join(DEBIAN, "unitpulse.default")
INSTALLED_BIN = "/usr/local/bin/unitpulse"
PACKAGED_BIN = "/usr/bin/unitpulse"

# The highest exposure score (0 to 100) systemd-analyze security may give the unit. The unit
# scores 14 ("1.4 OK") with systemd 252; running as root, or dropping the system call filter or
# the empty capability set, pushes it over.
MAX_EXPOSURE = 15


def run(args, cwd=None):
    """Runs a checker; returns (status, standard output and error together)."""
    p = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=60)
    return p.returncode, harness.decode(p.stdout)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def settings(unit_text):
    """The unit's lines without comments and blank lines."""
    return [line for line in unit_text.splitlines() if line and not line.startswith("#")]


def exec_start(unit_text):
    """The arguments of the unit's one ExecStart= line."""
    lines = re.findall(r"^ExecStart=(.+)$", unit_text, re.M)
    if len(lines) != 1:
        raise AssertionError("want one ExecStart= line, got %r" % lines)
    return shlex.split(lines[0])


class RulesTest(unittest.TestCase):

    def setUp(self):
        self.promtool = shutil.which("promtool")
        if not self.promtool:
            self.skipTest("promtool not installed (Debian package prometheus, see scripts/deps)")

    def test_promtool(self):
        # check config also loads the rule file the configuration names.
        for args in (["check", "config", "prometheus.yml"],
                     ["check", "rules", "rules.yml"],
                     ["test", "rules", "rules.test.yml"]):
            with self.subTest(args=args):
                rc, out = run([self.promtool] + args, cwd=DEPLOY)
                self.assertEqual(rc, 0, out)
                self.assertIn("SUCCESS", out)


class ServiceUnitTest(ExporterTestCase):

    def setUp(self):
        super().setUp()
        self.analyze = shutil.which("systemd-analyze")
        if not self.analyze:
            self.skipTest("systemd-analyze not installed (Debian package systemd)")
        self.unit = read(UNIT)

    def verify(self, text):
        """systemd-analyze verify of a unit file holding text; returns (status, output)."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(folder, "unitpulse.service"), "w", encoding="utf-8") as f:
            f.write(text)
        return run([self.analyze, "verify", "--man=no", "./unitpulse.service"], cwd=folder)

    def installed_here(self):
        """The unit as installed on this machine: ExecStart runs the binary under test. The
        binary's path is the only difference, so verify also checks that it is executable."""
        self.assertEqual(exec_start(self.unit)[0], INSTALLED_BIN)
        return self.unit.replace("ExecStart=" + INSTALLED_BIN, "ExecStart=" + harness.BIN)

    def test_verify(self):
        # Without a running systemd, verify still loads the unit from the file and checks it
        # offline; an unknown key shows that its complaints come through here.
        here = self.installed_here()
        cases = [
            ("shipped", here, 0, ""),
            ("unknown key", here.replace("RestrictRealtime=", "RestrictRealtim="), 0,
             "Unknown key 'RestrictRealtim' in section [Service], ignoring."),
            ("missing binary", here.replace(harness.BIN, "/nonexistent/unitpulse"), 1,
             "Command /nonexistent/unitpulse is not executable: No such file or directory"),
        ]
        for name, text, want_rc, want_line in cases:
            with self.subTest(name):
                rc, out = self.verify(text)
                self.assertEqual(rc, want_rc, out)
                lines = [line.split(": ", 1)[1] for line in out.splitlines()]
                self.assertEqual(lines, [want_line] if want_line else [], out)

    def test_exposure(self):
        folder = tempfile.mkdtemp(dir=self.tmp)
        path = os.path.join(folder, "unitpulse.service")
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.installed_here())
        rc, out = run([self.analyze, "security", "--offline=yes",
                       "--threshold=%d" % MAX_EXPOSURE, path])
        self.assertEqual(rc, 0, out)

    def test_packaged_unit_is_the_shipped_one_but_for_its_command_line(self):
        packaged = read(PACKAGED_UNIT)
        self.assertEqual(exec_start(packaged), [PACKAGED_BIN, "$ARGS"])
        want = [line for line in settings(self.unit) if not line.startswith("ExecStart=")]
        got = [line for line in settings(packaged)
               if line not in ("EnvironmentFile=-/etc/default/unitpulse",
                               "ExecStart=%s $ARGS" % PACKAGED_BIN,
                               "Documentation=man:unitpulse(1)")]
        self.assertEqual(got, want)
        rc, out = self.verify(packaged.replace("ExecStart=" + PACKAGED_BIN,
                                               "ExecStart=" + harness.BIN))
        self.assertEqual((rc, out), (0, ""))

    def test_command_lines_start_the_exporter(self):
        # The shipped options of the unit and of /etc/default/unitpulse, on a free port.
        defaults = dict(line.split("=", 1) for line in settings(read(DEFAULTS)))
        for name, args in (("unit", exec_start(self.unit)[1:]),
                           ("defaults", shlex.split(shlex.split(defaults["ARGS"])[0]))):
            with self.subTest(name):
                self.assertIn("--port=9105", args)
                port = harness.free_port()
                process = self.start([a if a != "--port=9105" else "--port=%d" % port
                                      for a in args])
                process.wait_for_line("Exporter 已启动，监听端口 %d$" % port)
                harness.wait_for_port(port)
