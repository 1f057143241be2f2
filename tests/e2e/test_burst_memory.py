"""Black-box test of the exporter's memory after a burst of connections: once they have gone, its
resident memory comes back to within 1 MiB of what it was before, within a poll period, as a
host watching the exporter's memory expects (the allocator would otherwise keep all of it)."""

import os
import resource
import socket
import time
import unittest

import harness
from harness import ExporterTestCase

CYCLE_TIMEOUT = 25  # the first cycle comes 10 s after start; slack for a busy machine
MIB = 1024 * 1024
BACK_WITHIN = 12  # seconds after the burst closed
# Bursts as an attacker holds them: (what, connections, bytes each sends first).
BURSTS = [
    ("5,000 idle connections", 5000, b""),
    ("500 unfinished 60 KB heads", 500, b"GET /metrics HTTP/1.1\r\nX-Fill: " + b"a" * 60000),
]


def resident(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


@unittest.skipIf(os.environ.get("UNITPULSE_EMULATOR"),
                 "the emulator's own memory is what /proc shows for the process")
@unittest.skipIf(os.environ.get("UNITPULSE_SANITIZE"),
                 "a sanitizer's allocator keeps freed memory by design")
class BurstMemoryTest(ExporterTestCase):

    def setUp(self):
        super().setUp()
        need = max(count for _, count, _ in BURSTS) + 100
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < need:
            if hard != resource.RLIM_INFINITY and hard < need:
                self.skipTest("open-file limit %d too low for the burst" % hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def serve_idle(self):
        """A new exporter after its first poll cycle and a few scrapes; its resident memory."""
        self.process, self.port = self.start_serving(["a"])
        deadline = time.monotonic() + CYCLE_TIMEOUT
        while "systemd_service_status{" not in harness.get_metrics(self.port):
            self.assertLess(time.monotonic(), deadline, "no poll cycle")
            time.sleep(0.2)
        for _ in range(5):
            harness.get_metrics(self.port)
        time.sleep(0.5)
        return resident(self.process.pid)

    def test_memory_goes_back_after_a_burst(self):
        for what, count, first in BURSTS:
            # Each burst to an exporter of its own: memory kept from one would serve the next.
            with self.subTest(burst=what):
                idle = self.serve_idle()
                held = []
                try:
                    for _ in range(count):
                        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                        held.append(s)
                        if first:
                            s.sendall(first)
                    # Until the exporter has taken what was sent: its memory stops growing.
                    last = -1
                    while resident(self.process.pid) != last:
                        last = resident(self.process.pid)
                        time.sleep(0.5)
                    # Else the burst shows nothing this test could see given back: it must take
                    # well over the 1 MiB that may stay.
                    self.assertGreater(last, idle + 2 * MIB, "the burst took no memory")
                finally:
                    for s in held:
                        s.close()
                closed = time.monotonic()
                while (resident(self.process.pid) > idle + MIB
                       and time.monotonic() < closed + BACK_WITHIN):
                    time.sleep(0.25)
                now = resident(self.process.pid)
                self.assertLessEqual(now, idle + MIB, "%d KiB idle, %d KiB held, %d KiB %.0f s "
                                     "after the burst" % (idle // 1024, last // 1024,
                                                          now // 1024, BACK_WITHIN))
                # And the exporter serves as before.
                self.assertIn("systemd_service_status{", harness.get_metrics(self.port))
