"""What the three gauges show for each kind of unit a user may name, under a real systemd, held
against the table of README.md ("What to watch"): the table says what systemd does, this test
keeps it so.

Run through test_real_systemd.py (make test-systemd), which builds the container's root.
"""

import os
import time
import unittest

import container
from test_real_systemd import (BIN, INNER_BUILD, SOURCE_DIR, active_enter, free_port,
                               scrape_after)

README = os.path.join(SOURCE_DIR, "README.md")
# The header row of the table this test holds to systemd.
TABLE_HEAD = ("| unit | `systemd_service_status` | `systemd_service_last_change` | "
              "`systemd_service_restarted` |")
FAMILIES = ("systemd_service_status", "systemd_service_last_change",
            "systemd_service_restarted")
# The table's words for a last-change value.
ACTIVATION = "its activation time"
PROBE_TIME = "the probe's time"

RUNTIME = "/run/systemd/system/"
DAEMON = "[Service]\nExecStart=/bin/sleep infinity\n"
ONESHOT = "[Service]\nType=oneshot\nExecStart=/bin/true\n"
# Every unit the kinds need, by path; a unit in /run cannot be masked, so the masked one lies
# where a package's units do.
FILES = {
    RUNTIME + "upk-daemon.service": DAEMON,
    RUNTIME + "upk-tmpl@.service": DAEMON,
    RUNTIME + "upk-once.service": ONESHOT,
    RUNTIME + "upk-kept.service": ONESHOT + "RemainAfterExit=yes\n",
    RUNTIME + "upk-sock.socket": "[Socket]\nListenStream=/run/upk-sock\n",
    RUNTIME + "upk-sock.service": DAEMON,
    RUNTIME + "upk-tick.timer": "[Timer]\nOnActiveSec=1h\n",
    RUNTIME + "upk-tick.service": ONESHOT,
    "/lib/systemd/system/upk-masked.service": DAEMON,
}
# In order: the oneshot services run to their end; the timer's service ran once before its
# timer waits for the next run.
SETUP = [
    ["systemctl", "daemon-reload"],
    ["systemctl", "start", "upk-daemon.service", "upk-tmpl@one.service", "upk-once.service",
     "upk-kept.service", "upk-sock.socket", "upk-tick.service"],
    ["systemctl", "start", "upk-tick.timer"],
    ["systemctl", "mask", "--quiet", "upk-masked.service"],
]
# The table's first column -> the name watched for that kind. The last has no activation time
# and marks the end of a cycle.
KINDS = {
    "a long-running service": "upk-daemon.service",
    "a template instance, `name@instance.service`": "upk-tmpl@one.service",
    "a name without `.service`": "upk-daemon",
    "`Type=oneshot` without `RemainAfterExit=`, after it succeeded": "upk-once.service",
    "`Type=oneshot` with `RemainAfterExit=yes`, after it succeeded": "upk-kept.service",
    "a socket-activated service before its first connection": "upk-sock.service",
    "the socket unit itself, `name.socket`": "upk-sock.socket",
    "a timer's service between two runs": "upk-tick.service",
    "the timer itself, `name.timer`": "upk-tick.timer",
    "a masked unit": "upk-masked.service",
    "a unit that does not exist": "upk-nothere.service",
}
LAST = "upk-nothere.service"
TICK_TIMEOUT = 25


def readme_table():
    """{first column: (status, last change, restarted)} of the README's table."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().splitlines()
    heads = [i for i, line in enumerate(lines) if line.startswith(TABLE_HEAD)]
    if not heads:
        raise AssertionError("README.md has no table headed %r" % TABLE_HEAD)
    rows = {}
    # Past the header and its rule.
    for line in lines[heads[0] + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        rows[cells[0]] = tuple(cells[1:4])
    return rows


class UnitKindsTest(unittest.TestCase):
    """One container with a unit of each kind, one exporter watching them all."""

    box = None
    exporter = None

    @classmethod
    def setUpClass(cls):
        try:
            if not os.access(BIN, os.X_OK):
                raise container.SetupError("no exporter binary at %s" % BIN)
            cls.box = container.Container(container.ensure_root(),
                                          binds=[(os.path.dirname(BIN), INNER_BUILD)])
            cls.box.__enter__()
            for path, text in FILES.items():
                cls.box.write(path, text)
            for args in SETUP:
                cls.box.run(args)
            cls.port = free_port()
            cls.log_path = os.path.join(cls.box.workdir, "unitpulse.log")
            with open(cls.log_path, "wb") as log:
                cls.exporter = cls.box.start(
                    [os.path.join(INNER_BUILD, os.path.basename(BIN)),
                     "--server=" + ",".join(KINDS.values()), "--port=%d" % cls.port],
                    env={"TZ": "UTC"}, stderr=log)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.exporter:
            container.Container.stop(cls.exporter)
            cls.exporter = None
        if cls.box:
            cls.box.shutdown()
            cls.box = None

    def next_cycle(self, after=None):
        deadline = time.monotonic() + TICK_TIMEOUT
        while True:
            values = scrape_after(self.port, after, LAST)
            if values:
                return values
            if self.exporter.poll() is not None or time.monotonic() >= deadline:
                with open(self.log_path, encoding="utf-8", errors="replace") as f:
                    self.fail("no poll cycle within %d s:\n%s" % (TICK_TIMEOUT, f.read()))
            time.sleep(0.2)

    def test_readme_table_is_what_systemd_gives(self):
        table = readme_table()
        self.assertEqual(sorted(table), sorted(KINDS), "the README's kinds and this test's")
        # From the second probe on: a stand-in time must move without reading as a restart.
        first = self.next_cycle()
        second = self.next_cycle(first)
        for kind, name in KINDS.items():
            with self.subTest(kind):
                status, change, restarted = table[kind]
                got = [second[(family, name)] for family in FAMILIES]
                since = active_enter(self.box, name)
                self.assertIn(change, (ACTIVATION, PROBE_TIME))
                if change == ACTIVATION:
                    self.assertIsNotNone(since, "systemd reports no activation time")
                    self.assertEqual(got[1], since)
                else:
                    self.assertIsNone(since, "systemd reports an activation time")
                    self.assertGreater(got[1], first[("systemd_service_last_change", name)])
                self.assertEqual((got[0], got[2]), (float(status), float(restarted)))
