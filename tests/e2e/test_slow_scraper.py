"""Black-box test of a scraper that stops reading its answer: the scrape stays in flight and
uncounted while the exporter cannot hand the rest of the answer to the kernel, and is counted
once the connection is gone."""

import re
import socket
import struct
import time
import unittest

import harness
from harness import SINCE, ExporterTestCase

CYCLE_TIMEOUT = 25  # the first cycle comes 10 s after start; slack for a busy machine

IN_FLIGHT = "promhttp_metric_handler_requests_in_flight"
COUNTED = 'promhttp_metric_handler_requests_total{code="200"}'


def value(text, series):
    m = re.search(r"^%s (\S+)$" % re.escape(series), text, re.M)
    if not m:
        raise AssertionError("no %s on /metrics" % series)
    return float(m.group(1))


class SlowScraperTest(ExporterTestCase):

    def test_a_scrape_is_counted_once_its_answer_is_written(self):
        # Long names make an answer of some 300 kB; the stuck reader's connection holds only
        # some 40 kB in the kernel's buffers (a small receive buffer and segment size).
        names = ["%02d-%s" % (i, "x" * 5000) for i in range(20)]
        self.systemctl.answer("*", "is-active", stdout="active\n")
        self.systemctl.answer("*", "show", stdout="ActiveEnterTimestamp=%s\n" % SINCE)
        process, port = self.start_serving(names)

        last = 'systemd_service_status{service="%s"} 1' % names[-1]
        deadline = time.monotonic() + CYCLE_TIMEOUT
        while last not in harness.get_metrics(port):
            self.assertLess(time.monotonic(), deadline, "the first cycle did not end")
            time.sleep(0.2)

        scrapes = []  # (in flight, counted) as each of our scrapes read them

        def scrape():
            # A pause first: a scrape is counted just after its last byte went out, which may be
            # a moment after this client read it.
            time.sleep(0.05)
            text = harness.get_metrics(port)
            scrapes.append((value(text, IN_FLIGHT), value(text, COUNTED)))
            return text

        self.assertGreater(len(scrape()), 250000)

        stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(stuck.close)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        stuck.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 88)
        stuck.connect(("127.0.0.1", port))
        stuck.sendall(harness.build_request("GET", "/metrics"))

        # Each later scrape sees itself and, once its request is read, the stuck one in
        # flight; the counter holds every scrape before it but the stuck one.
        deadline = time.monotonic() + 5
        while scrape() and scrapes[-1][0] != 2:
            self.assertLess(time.monotonic(), deadline, "never two in flight: %r" % scrapes[-3:])
        time.sleep(0.3)
        scrape()
        base = scrapes[0][1]
        self.assertEqual(scrapes[-2:], [(2, base + len(scrapes) - 2), (2, base + len(scrapes) - 1)])
        self.assertEqual([c for _, c in scrapes], [base + i for i in range(len(scrapes))])

        # A reset ends the stuck write: out of flight, counted under "200".
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        stuck.close()
        deadline = time.monotonic() + 5
        while scrape() and scrapes[-1][0] != 1:
            self.assertLess(time.monotonic(), deadline, "still in flight: %r" % scrapes[-3:])
        self.assertEqual(scrapes[-1], (1, base + len(scrapes)))
        self.assertTrue(process.running())
        self.assertEqual(process.entries()[2:], [])


if __name__ == "__main__":
    unittest.main()
