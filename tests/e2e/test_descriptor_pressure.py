"""Black-box test of the exporter under descriptor pressure: many idle connections must not make
the probes fail (the exporter takes the hard open-file limit, and systemctl still starts with the
soft limit the exporter was given); at the hard limit itself the probe's failure texts stay as
they are."""

import calendar
import os
import re
import resource
import shutil
import time
import unittest

import harness
from harness import BIN, ExporterTestCase, HttpConnection

CYCLE_TIMEOUT = 25  # the first cycle comes 10 s after start; slack for a busy machine
SINCE_VALUE = "%.9g" % calendar.timegm((2026, 12, 15, 21, 33, 30))  # SINCE on /metrics
IDLE = 200


def value(text, series):
    m = re.search(r"^%s (\S+)$" % re.escape(series), text, re.M)
    return m.group(1) if m else None


class DescriptorPressureTest(ExporterTestCase):

    def setUp(self):
        super().setUp()
        self.prlimit = shutil.which("prlimit")
        if not self.prlimit:
            self.skipTest("needs prlimit (util-linux)")
        # Lowering a hard limit is allowed, raising one is not.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if os.geteuid() != 0 and hard != resource.RLIM_INFINITY and hard < 4096:
            self.skipTest("open-file hard limit %d below 4096" % hard)
        # The test holds a descriptor per connection.
        if soft < 2 * IDLE:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * IDLE), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def start_limited(self, fake, soft, hard):
        """The exporter watching "a", started under these open-file limits."""
        port = harness.free_port()
        process = self.start(["--nofile=%d:%d" % (soft, hard), "--", BIN, "--server=a",
                              "--port=%d" % port], binary=self.prlimit, argv0="prlimit",
                             env=self.env_for(fake))
        harness.wait_for_port(port)
        return process, port

    def hold(self, port, count):
        conns = []
        for _ in range(count):
            conn = HttpConnection(port, timeout=CYCLE_TIMEOUT)
            self.addCleanup(conn.close)
            conns.append(conn)
        return conns

    def test_idle_connections_leave_the_probes_their_descriptors(self):
        # Raised: soft 64 of hard 4096. At the limit: 64 of 64, with every descriptor taken.
        self.systemctl.active("a")
        tight = self.new_fake("tight")
        tight.active("a")
        # Its first cycle fails, and it serves a scrape, while descriptors are still free: under
        # UBSan the first check of a dynamic type needs a descriptor of its own, and is
        # remembered after.
        tight.answer("a", "show", rc=1)
        raised, raised_port = self.start_limited(self.systemctl, 64, 4096)
        limited, limited_port = self.start_limited(tight, 64, 64)

        idle = self.hold(raised_port, IDLE)
        self.assertEqual(idle[-1].request().status, 200)  # all accepted
        warm_up = ("获取服务 a 状态失败: 获取 ActiveEnterTimestamp 失败: exit status 1\n")
        limited.wait_for_line("获取服务 a 状态失败", timeout=CYCLE_TIMEOUT)
        tight.active("a")
        with HttpConnection(limited_port) as first:
            self.assertEqual(first.request().status, 200)
        # More connections than descriptors: accepting fails, the rest wait in the backlog.
        kept = self.hold(limited_port, 80)
        limited.wait_for_line("http: Accept error: .*: too many open files; retrying in ")

        calls = self.systemctl.wait_for_calls(2, timeout=CYCLE_TIMEOUT)
        deadline = time.monotonic() + 5
        while True:
            text = idle[0].request().text()
            if value(text, 'systemd_service_last_change{service="a"}') or \
                    time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(
            (value(text, 'systemd_service_status{service="a"}'),
             value(text, 'systemd_service_last_change{service="a"}'),
             value(text, "process_max_fds")),
            ("1", SINCE_VALUE, "4096"))
        self.assertGreater(int(value(text, "process_open_fds")), IDLE)
        self.assertEqual([c["nofile_limit"] for c in calls[:2]], [[64, 4096], [64, 4096]])
        self.assertEqual(raised.entries()[2:], [])

        # At the hard limit the probe fails as ever, and a kept connection reads the service as
        # down.
        warmed_calls = len(tight.calls())
        limited.wait_for_line("获取服务 a 状态失败: 执行", timeout=CYCLE_TIMEOUT)
        failures = [e for e in limited.entries() if e.startswith("获取服务")]
        self.assertEqual(failures[:2], [warm_up,
                                        "获取服务 a 状态失败: 执行 systemctl is-active 失败: "
                                        "open /dev/null: too many open files\n"])
        self.assertEqual(len(tight.calls()), warmed_calls)  # no systemctl ran
        text = kept[0].request().text()
        self.assertEqual(value(text, 'systemd_service_status{service="a"}'), "0")
        self.assertEqual(value(text, "process_max_fds"), "64")
        self.assertTrue(raised.running() and limited.running())


if __name__ == "__main__":
    unittest.main()
