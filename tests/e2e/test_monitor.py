"""Black-box tests of the service monitor over two poll cycles: the three families on /metrics,
restart detection and its log line, failing probes, units without an activation time, and
activation times printed in the local zone."""

import calendar
import math
import re
import time
import unittest

import harness
from harness import ExporterTestCase

CYCLE_TIMEOUT = 25  # the first cycle comes 10 s after start; slack for a busy machine
SHOW = ["-p", "ActiveEnterTimestamp"]

HELP = {
    "last_change": "systemd 服务上次状态变更为 active 的 Unix 时间戳",
    "restarted": "systemd 服务是否刚刚重启 (1=是, 0=否)",
    "status": "systemd 服务状态 (1=运行, 0=停止)",
}


def unix(year, month, day, hour, minute, second):
    return calendar.timegm((year, month, day, hour, minute, second))


def number(n):
    """The exposition's form of a whole number: the shortest digits, in exponent form from
    1e+06 on (1797370410 is 1.79737041e+09)."""
    text = str(n)
    if len(text) <= 6:
        return text
    digits = text.rstrip("0")
    return "%s%se+%02d" % (digits[0], "." + digits[1:] if len(digits) > 1 else "", len(text) - 1)


def service_families(text):
    """The lines of the three service families on /metrics, as one text."""
    return "".join(line + "\n" for line in text.split("\n")
                   if re.match(r"(# (HELP|TYPE) )?systemd_service_", line))


def families(values):
    """The expected text of the three families: values is {family: {service: value text}}."""
    out = ""
    for family in ("last_change", "restarted", "status"):
        name = "systemd_service_" + family
        out += "# HELP %s %s\n# TYPE %s gauge\n" % (name, HELP[family], name)
        for service in sorted(values[family], key=lambda s: s.encode()):
            out += '%s{service="%s"} %s\n' % (name, service, values[family][service])
    return out


def sample(text, family, service):
    m = re.search(r'^systemd_service_%s\{service="%s"\} (\S+)$' % (family, re.escape(service)),
                  text, re.M)
    return m.group(1) if m else None


def wait_for_metrics(port, predicate, timeout=5.0):
    """/metrics once predicate(text) holds."""
    deadline = time.monotonic() + timeout
    while True:
        text = harness.get_metrics(port)
        if predicate(text):
            return text
        if time.monotonic() >= deadline:
            raise AssertionError("/metrics not as awaited after %.1fs:\n%s"
                                 % (timeout, service_families(text)))
        time.sleep(0.05)


def restart_line(name, before, after):
    return "服务 %s 检测到重启 (上次: %s, 当前: %s)\n" % (name, before, after)


# The six names of the main exporter, in list order, which differs from the label order on
# /metrics. redis comes last: its restarted series is the last value a cycle writes, so it shows
# the cycle is over.
NAMES = ["unloaded", "never", "mysqld", "gone", "broken", "redis"]
T1, T2, T_MYSQLD = (unix(2026, 12, 15, 22, 0, 0), unix(2026, 12, 15, 22, 5, 7),
                    unix(2026, 12, 15, 21, 33, 30))
# The same instant printed as systemctl does under each TZ, then five minutes later, and the
# text forms of both in that zone.
ZONES = [("UTC", "Tue 2026-12-15 21:33:30 UTC", "Tue 2026-12-15 21:38:30 UTC",
          "2026-12-15 21:33:30 +0000 UTC", "2026-12-15 21:38:30 +0000 UTC"),
         ("Asia/Shanghai", "Wed 2026-12-16 05:33:30 CST", "Wed 2026-12-16 05:38:30 CST",
          "2026-12-16 05:33:30 +0800 CST", "2026-12-16 05:38:30 +0800 CST"),
         ("America/New_York", "Tue 2026-12-15 16:33:30 EST", "Tue 2026-12-15 16:38:30 EST",
          "2026-12-15 16:33:30 -0500 EST", "2026-12-15 16:38:30 -0500 EST"),
         ("Europe/London", "Tue 2026-12-15 21:33:30 GMT", "Tue 2026-12-15 21:38:30 GMT",
          "2026-12-15 21:33:30 +0000 GMT", "2026-12-15 21:38:30 +0000 GMT"),
         ("Asia/Kolkata", "Wed 2026-12-16 03:03:30 IST", "Wed 2026-12-16 03:08:30 IST",
          "2026-12-16 03:03:30 +0530 IST", "2026-12-16 03:08:30 +0530 IST")]


class MonitorTest(ExporterTestCase):
    """Cycles are 10 s apart, so the class starts every exporter at once, follows each through
    its first two cycles, and keeps what it saw; each test checks one behaviour of that."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # An instance of our own lends the per-test fixture (directory, fake, processes) to the
        # whole class; its clean-ups run when the class is done.
        run = cls("follow_two_cycles")
        run.setUp()
        cls.addClassCleanup(run.doCleanups)
        run.follow_two_cycles()
        cls.seen = run.seen

    def follow_two_cycles(self):
        seen = self.seen = {}
        fake = self.systemctl
        fake.active("redis", "Tue 2026-12-15 22:00:00 UTC")
        fake.active("mysqld", "Tue 2026-12-15 21:33:30 UTC")
        fake.answer("broken", "show", rc=1)
        fake.inactive("never", since="")  # never started: systemd reports no time
        fake.inactive("gone", since="n/a")
        fake.active("unloaded", "Tue 2026-12-15 22:00:00 UTC")  # loses its time in cycle 2

        process, port = self.start_serving(NAMES)
        seen["port"] = port
        zoned = []
        for tz, first, _, _, _ in ZONES:
            zone_fake = self.new_fake(tz.replace("/", "-"))
            zone_fake.active("redis", first)
            zone_port = harness.free_port()
            zoned.append((zone_fake, zone_port,
                          self.start(["--server=redis", "--port=%d" % zone_port],
                                     env=self.env_for(zone_fake, TZ=tz))))
        seen["before"] = (harness.get_metrics(port), fake.calls())

        # Cycle 1; then the answers change for cycle 2.
        seen["first"] = wait_for_metrics(port, lambda t: sample(t, "restarted", "redis"),
                                         timeout=CYCLE_TIMEOUT)
        seen["calls 1"] = fake.calls()
        fake.active("redis", "Tue 2026-12-15 22:05:07 UTC")
        fake.inactive("unloaded", since="")
        seen["zones 1"] = []
        for (zone_fake, zone_port, _), (_, _, later, _, _) in zip(zoned, ZONES):
            seen["zones 1"].append(wait_for_metrics(
                zone_port, lambda t: sample(t, "restarted", "redis"), timeout=CYCLE_TIMEOUT))
            zone_fake.active("redis", later)

        # Cycle 2: redis restarted; unloaded lost its time, which is no restart.
        seen["second"] = wait_for_metrics(port, lambda t: sample(t, "restarted", "redis") == "1",
                                          timeout=CYCLE_TIMEOUT)
        seen["calls 2"] = fake.calls()[2 * len(NAMES):]
        seen["entries"] = process.entries()
        seen["zones 2"] = [(wait_for_metrics(zone_port,
                                             lambda t: sample(t, "restarted", "redis") == "1",
                                             timeout=CYCLE_TIMEOUT),
                            zone_process.entries())
                           for _, zone_port, zone_process in zoned]

    def test_no_series_before_the_first_tick(self):
        text, calls = self.seen["before"]
        self.assertEqual(service_families(text), "")
        self.assertEqual(calls, [])

    def test_each_name_is_queried_twice_in_list_order(self):
        self.assertEqual([c["argv"][1:] for c in self.seen["calls 1"]],
                         [q for n in NAMES for q in (["is-active", n], ["show", n] + SHOW)])

    def test_first_cycle_values(self):
        first = self.seen["first"]
        probed = self.check_probe_times(first, self.seen["calls 1"], ["never", "gone"],
                                        ["broken"])
        self.assertEqual(service_families(first), families({
            "last_change": dict(probed, redis=number(T1), unloaded=number(T1),
                                mysqld=number(T_MYSQLD)),
            "restarted": dict.fromkeys(NAMES, "0"),
            "status": dict(dict.fromkeys(NAMES, "0"), redis="1", unloaded="1", mysqld="1")}))

    def test_second_cycle_sees_the_restart_and_the_lost_time(self):
        second = self.seen["second"]
        probed = self.check_probe_times(second, self.seen["calls 2"],
                                        ["never", "gone", "unloaded"], ["broken"])
        self.assertEqual(service_families(second), families({
            "last_change": dict(probed, redis=number(T2), mysqld=number(T_MYSQLD)),
            "restarted": dict(dict.fromkeys(NAMES, "0"), redis="1"),
            "status": dict(dict.fromkeys(NAMES, "0"), redis="1", mysqld="1")}))

    def test_log_lines_of_two_cycles(self):
        failure = "获取服务 broken 状态失败: 获取 ActiveEnterTimestamp 失败: exit status 1\n"
        self.assertEqual(self.seen["entries"], [
            "监控以下服务: [%s]\n" % " ".join(NAMES),
            "Exporter 已启动，监听端口 %d\n" % self.seen["port"],
            failure, failure,
            restart_line("redis", "2026-12-15 22:00:00 +0000 UTC",
                         "2026-12-15 22:05:07 +0000 UTC")])

    def test_every_zone_gives_the_same_instant(self):
        # The restart line shows the times in that zone.
        for (tz, _, _, before, after), first, (second, entries) in zip(
                ZONES, self.seen["zones 1"], self.seen["zones 2"]):
            with self.subTest(TZ=tz):
                self.assertEqual(sample(first, "last_change", "redis"),
                                 number(unix(2026, 12, 15, 21, 33, 30)))
                self.assertEqual(sample(second, "last_change", "redis"),
                                 number(unix(2026, 12, 15, 21, 38, 30)))
                self.assertEqual(entries[2:], [restart_line("redis", before, after)])

    def check_probe_times(self, text, calls, stand_ins, failing):
        """Checks the last-change values that are clock readings: a stand-in for a missing
        activation time is the time of its probe, a failing probe's is the cycle's time (read
        before the first query). Returns {service: value text} of them."""
        values = {}
        cycle_start = calls[0]["time"]
        for name in stand_ins + failing:
            value = sample(text, "last_change", name)
            self.assertEqual(value, number(int(float(value))), name)
            if name in failing:
                low, high = math.floor(cycle_start) - 2, math.floor(cycle_start)
            else:
                show = [c["time"] for c in calls if c["argv"][1:] == ["show", name] + SHOW][0]
                low, high = math.floor(show), math.floor(show) + 2
            self.assertTrue(low <= float(value) <= high, "%s: %s not in [%d, %d]"
                            % (name, value, low, high))
            values[name] = value
        return values


if __name__ == "__main__":
    unittest.main()
