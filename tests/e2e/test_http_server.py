"""Black-box tests of what the exporter's port answers at the level of HTTP: the routes and the
answers for requests that reach none, connection handling, the variables document, a second
exporter on a taken port, and the accept retry when descriptors run out."""

import gzip
import json
import os
import re
import resource
import socket
import time
import unittest

import harness
from harness import LOG_PREFIX, ExporterTestCase

NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\n"
             b"Content-Type: text/plain; charset=utf-8\r\n"
             b"X-Content-Type-Options: nosniff\r\n"
             b"Content-Length: 19\r\n\r\n"
             b"404 page not found\n")
NOT_ALLOWED = (b"HTTP/1.1 405 Method Not Allowed\r\n"
               b"Allow: GET, HEAD\r\n"
               b"Content-Type: text/plain; charset=utf-8\r\n"
               b"X-Content-Type-Options: nosniff\r\n"
               b"Content-Length: 19\r\n\r\n"
               b"Method Not Allowed\n")


def without_date(raw):
    return re.sub(rb"\r\nDate: [^\r]*", b"", raw, count=1)


def moved(location):
    href = location.replace(b"&", b"&amp;")
    body = b'<a href="%s">Moved Permanently</a>.\n\n' % href
    return (b"HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\n"
            b"Content-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n\r\n%s"
            % (location, len(body), body))


class RouteTest(ExporterTestCase):

    def setUp(self):
        super().setUp()
        self.process, self.port = self.start_serving(["a"])

    def test_answers_that_reach_no_handler(self):
        cases = [
            ("GET", "/", NOT_FOUND),
            ("GET", "/health", NOT_FOUND),
            ("GET", "/metrics/", NOT_FOUND),
            ("GET", "/metrics/x", NOT_FOUND),
            ("GET", "/METRICS", NOT_FOUND),
            ("GET", "//metrics", moved(b"/metrics")),
            ("GET", "/./metrics", moved(b"/metrics")),
            ("GET", "/a/../metrics", moved(b"/metrics")),
            ("GET", "/metrics/./?x=1", moved(b"/metrics/?x=1")),
            ("GET", "//metrics?x=1&y", moved(b"/metrics?x=1&y")),
            ("DELETE", "/debug/vars", NOT_ALLOWED),
            ("POST", "/debug/vars", NOT_ALLOWED),
            ("OPTIONS", "*", b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
        ]
        for method, target, expected in cases:
            with self.subTest(method=method, target=target):
                response = harness.http_request(self.port, method, target)
                self.assertEqual(without_date(response.raw), expected)

    def test_star_target_with_another_method_is_refused_and_closed(self):
        with harness.HttpConnection(self.port) as conn:
            response = conn.request("GET", "*")
            self.assertEqual(without_date(response.raw),
                             b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                             b"Content-Length: 0\r\n\r\n")
            self.assertTrue(conn.closed_by_peer())

    def test_every_method_reaches_the_metrics_handler(self):
        for method in ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"]:
            for target in ["/metrics", "/metrics?x=1"]:
                with self.subTest(method=method, target=target):
                    response = harness.http_request(self.port, method, target)
                    self.assertEqual(response.status, 200, response)
                    self.assertIn("# TYPE process_open_fds gauge\n", response.text())
        # HEAD: the headers of GET and no body, so the next answer follows at once.
        with harness.HttpConnection(self.port) as conn:
            conn.send(harness.build_request("HEAD", "/metrics") +
                      harness.build_request("GET", "/nothing"))
            head = conn.read_response(head=True)
            self.assertEqual(head.status, 200)
            self.assertTrue(head.header("Content-Type").startswith("text/plain; version=0.0.4"))
            # The handler leaves the body out for HEAD, so its length is not known.
            self.assertIsNone(head.header("Content-Length"))
            self.assertEqual(without_date(conn.read_response().raw), NOT_FOUND)

    def test_format_from_the_first_accept_line_coding_from_every_accept_encoding_line(self):
        delimited = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                     "encoding=delimited")
        text = "text/plain; version=0.0.4; charset=utf-8"
        accept_delimited = ("application/vnd.google.protobuf;"
                            "proto=io.prometheus.client.MetricFamily;encoding=delimited")
        # (header lines, Content-Type, Content-Encoding)
        cases = [
            ([("Accept", accept_delimited + ";escaping=values"), ("Accept", "text/plain")],
             delimited + "; escaping=values", None),
            ([("Accept", "text/plain"), ("Accept", accept_delimited)],
             text + "; escaping=underscores", None),
            ([("Accept-Encoding", "identity;q=0.5"), ("Accept-Encoding", "gzip")],
             text + "; escaping=underscores", "gzip"),
            ([("Accept-Encoding", "gzip"), ("Accept-Encoding", "identity")],
             text + "; escaping=underscores", None),
            ([("Accept", accept_delimited), ("Accept-Encoding", "gzip")],
             delimited + "; escaping=underscores", "gzip"),
        ]
        for headers, content_type, coding in cases:
            with self.subTest(headers=headers):
                response = harness.http_request(self.port, "GET", "/metrics", headers)
                self.assertEqual(response.status, 200, response)
                self.assertEqual(response.header("Content-Type"), content_type)
                self.assertEqual(response.header_values("Content-Encoding"),
                                 [coding] if coding else [])
                self.assertIsNone(response.header("Vary"))
                body = gzip.decompress(response.body) if coding else response.body
                if content_type.startswith(text):
                    self.assertIn(b"# TYPE process_open_fds gauge\n", body)
                else:
                    # Length-delimited messages that end exactly at the end of the body.
                    at, names = 0, []
                    while at < len(body):
                        size, shift = 0, 0
                        while True:
                            byte = body[at]
                            at += 1
                            size |= (byte & 0x7F) << shift
                            shift += 7
                            if byte < 0x80:
                                break
                        message = body[at:at + size]
                        self.assertEqual(message[0], 0x0A)  # field 1, the name
                        names.append(message[2:2 + message[1]].decode())
                        at += size
                    self.assertEqual(at, len(body))
                    self.assertEqual(names, sorted(names))
                    self.assertIn("process_open_fds", names)

    def test_variables_document(self):
        for method in ["GET", "HEAD"]:
            with self.subTest(method=method):
                response = harness.http_request(self.port, method, "/debug/vars")
                self.assertEqual(response.status, 200)
                self.assertEqual(response.header("Content-Type"),
                                 "application/json; charset=utf-8")
                self.assertIsNone(response.header("Content-Encoding"))
        body = harness.http_request(self.port, "GET", "/debug/vars",
                                    headers=[("Accept-Encoding", "gzip")]).body
        self.assertTrue(body.startswith(b'{\n"cmdline": ['), body[:40])
        self.assertIn(b'],\n"memstats": {', body)
        self.assertTrue(body.endswith(b"}\n}\n"), body[-20:])
        document = json.loads(body)
        self.assertEqual(sorted(document), ["cmdline", "memstats"])
        self.assertEqual(document["cmdline"], ["unitpulse", "--server=a", "--port=%d" % self.port])
        # The allocator's figures are present but may be 0 (a sanitizer replaces the allocator).
        self.assertIsInstance(document["memstats"]["in_use_bytes"], int)
        self.assertGreater(document["memstats"]["resident_bytes"], 0)

    def test_arguments_that_are_not_utf8_still_give_valid_json(self):
        port = harness.free_port()
        process = self.start(["--server=a", "--port=%d" % port, "x\udcff\x01<"],
                             argv0="up\udcfe")
        harness.wait_for_port(port)
        body = harness.http_request(port, "GET", "/debug/vars").body
        self.assertIn(b'"cmdline": ["up\\ufffd","--server=a","--port=%d","x\\ufffd\\u0001\\u003c"]'
                      % port, body)
        self.assertEqual(json.loads(body)["cmdline"][3], "x\ufffd\x01<")


class ConnectionTest(ExporterTestCase):

    def setUp(self):
        super().setUp()
        self.process, self.port = self.start_serving(["a"])

    def test_keep_alive_and_pipelining(self):
        for version, headers, keeps in [("HTTP/1.1", [], True),
                                        ("HTTP/1.0", [("Connection", "keep-alive")], True),
                                        ("HTTP/1.0", [], False)]:
            with self.subTest(version=version, headers=headers):
                with harness.HttpConnection(self.port) as conn:
                    first = conn.request("GET", "/metrics", headers, version=version)
                    self.assertEqual(first.status, 200)
                    if not keeps:
                        self.assertEqual(first.header("Connection"), "close")
                        self.assertTrue(conn.closed_by_peer())
                        continue
                    if version == "HTTP/1.0":
                        self.assertEqual(first.header("Connection"), "keep-alive")
                    self.assertEqual(conn.request("GET", "/metrics", headers,
                                                  version=version).status, 200)
        with harness.HttpConnection(self.port) as conn:
            conn.send(harness.build_request("GET", "/metrics") +
                      harness.build_request("GET", "/x") +
                      harness.build_request("GET", "/debug/vars"))
            self.assertEqual([conn.read_response().status for _ in range(3)], [200, 404, 200])

    def test_head_size_limit_and_unparsable_requests(self):
        def head_of(size):
            start = b"GET /metrics HTTP/1.1\r\nX-Fill: "
            return start + b"a" * (size - len(start) - 4) + b"\r\n\r\n"

        with harness.HttpConnection(self.port) as conn:
            conn.send(head_of(1048576))
            self.assertEqual(conn.read_response().status, 200)
        for request, status in [(head_of(1048576 + 8192), 431), (b"\x00garbage\r\n\r\n", 400)]:
            with self.subTest(status=status):
                with harness.HttpConnection(self.port) as conn:
                    conn.send(request)
                    response = conn.read_response()
                    self.assertEqual(response.status, status)
                    self.assertEqual(response.header("Connection"), "close")
                    self.assertTrue(conn.closed_by_peer())

    def test_idle_connections_stay_open(self):
        # Each held connection is one descriptor here.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 1100:
            if hard != resource.RLIM_INFINITY and hard < 1100:
                self.skipTest("open-file limit %d too low" % hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        idle = [harness.HttpConnection(self.port) for _ in range(1000)]
        for conn in idle:
            self.addCleanup(conn.close)
        self.assertEqual(idle[0].request("GET", "/metrics").status, 200)
        time.sleep(15)
        self.assertIn("# TYPE", harness.get_metrics(self.port))
        for conn in [idle[0], idle[1], idle[-1]]:
            self.assertEqual(conn.request("GET", "/metrics").status, 200)
        self.assertTrue(self.process.running())


class ListenAndAcceptTest(ExporterTestCase):

    def test_second_exporter_on_the_same_port_exits_1(self):
        first, port = self.start_serving(["a"])
        rc, _, second = self.run_once(["--server=b", "--port=%d" % port])
        self.assertEqual(rc, 1)
        self.assertEqual(second.entries(),
                         ["监控以下服务: [b]\n", "Exporter 已启动，监听端口 %d\n" % port,
                          "listen tcp :%d: bind: address already in use\n" % port])
        self.assertIn("# TYPE", harness.get_metrics(port))
        self.assertTrue(first.running())

    def test_accept_retries_while_descriptors_run_out(self):
        process, port = self.start_serving(["a"])
        harness.get_metrics(port)
        # The limit counts descriptor numbers: leave a few above the highest in use.
        highest = max(int(fd) for fd in os.listdir("/proc/%d/fd" % process.pid))
        resource.prlimit(process.pid, resource.RLIMIT_NOFILE, (highest + 4, highest + 4))
        held = []
        try:
            for _ in range(60):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            prefix = ("http: Accept error: accept tcp [::]:%d: accept4: too many open files; "
                      "retrying in " % port)
            process.wait_for_line(re.escape(prefix + "40ms") + "$")
            retries = [m for m in process.messages() if m.startswith("http: Accept error")]
            # A connection closing here may let one accept through and start the delays over.
            run = retries[:retries.index(prefix + "40ms") + 1][-4:]
            self.assertEqual(run, [prefix + d for d in ["5ms", "10ms", "20ms", "40ms"]])
        finally:
            for s in held:
                s.close()
        self.assertIn("# TYPE", harness.get_metrics(port))
        self.assertTrue(process.running())
        self.assertTrue(all(re.match(LOG_PREFIX, line) for line in process.lines()))


if __name__ == "__main__":
    unittest.main()
