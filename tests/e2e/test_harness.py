"""Checks of the harness itself: the fake systemctl, the process runner, the HTTP client."""

import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import SINCE, ExporterTestCase, HttpConnection

WARNING = ('Invalid unit name " U" escaped as "\\x20U" '
           "(maybe you should use systemd-escape?).\n")


class FakeSystemctlTest(ExporterTestCase):

    def call(self, *args, stdin=subprocess.DEVNULL, merged=False, **kwargs):
        """Run the fake directly; returns (rc, stdout, stderr); merged puts both on one pipe."""
        p = subprocess.run(["systemctl"] + list(args), executable=self.systemctl.path,
                           env=self.env(), stdin=stdin, capture_output=not merged,
                           stdout=subprocess.PIPE if merged else None,
                           stderr=subprocess.STDOUT if merged else None, timeout=10, **kwargs)
        return p.returncode, harness.decode(p.stdout), harness.decode(p.stderr or b"")

    def test_answers(self):
        show = ["-p", "ActiveEnterTimestamp"]
        self.systemctl.active("redis")
        self.systemctl.inactive("old", since=SINCE, state="failed")
        self.systemctl.answer("nobus", "is-active", **harness.NOT_BOOTED)
        odd = "a.%41 é\udcff/"  # any bytes name their own answer file
        self.systemctl.active(odd)
        cases = [
            # args, stdout, stderr, rc; unknown units get systemd's defaults
            (["is-active", "nosuch"], "inactive\n", "", 3),
            (["show", "nosuch"] + show, "ActiveEnterTimestamp=\n", "", 0),
            (["is-active", ""], "inactive\n", "", 3),
            (["is-active", " U"], "inactive\n", WARNING, 3),
            (["show", " U"] + show, "ActiveEnterTimestamp=\n", WARNING, 0),
            (["is-active", "redis"], "active\n", "", 0),
            (["show", "redis"] + show, "ActiveEnterTimestamp=%s\n" % SINCE, "", 0),
            (["is-active", "old"], "failed\n", "", 3),
            (["show", "old"] + show, "ActiveEnterTimestamp=%s\n" % SINCE, "", 0),
            (["is-active", odd], "active\n", "", 0),
            (["is-active", "a.A"], "inactive\n", "", 3),  # no decoding of "%41"
            (["is-active", "nobus"], "", harness.NOT_BOOTED["stderr"], 1),
            (["show", "nobus"] + show, "ActiveEnterTimestamp=\n", "", 0),  # only is-active set
        ]
        for args, out, err, rc in cases:
            with self.subTest(args=args):
                self.assertEqual(self.call(*args), (rc, out, err))

    def test_order_signal_fallback_and_live_change(self):
        # The warning comes before the output on a shared pipe, as systemd writes it.
        self.assertEqual(self.call("is-active", " U", merged=True)[1], WARNING + "inactive\n")
        self.systemctl.answer("a", "is-active", stdout="out\n", stderr="err\n")
        self.assertEqual(self.call("is-active", "a", merged=True)[1], "out\nerr\n")

        self.systemctl.answer("a", "show", stdout="partial", signal=signal.SIGKILL)
        self.assertEqual(self.call("show", "a"), (-signal.SIGKILL, "partial", ""))

        self.systemctl.answer("*", "is-active", stdout="unknown\n", rc=4)
        self.assertEqual(self.call("is-active", "b"), (4, "unknown\n", ""))
        self.assertEqual(self.call("is-active", "a")[1], "out\n")  # its own answer wins

        self.systemctl.active("a")
        self.assertEqual(self.call("is-active", "a"), (0, "active\n", ""))
        self.systemctl.set("a", "is-active", None)
        self.assertEqual(self.call("is-active", "a"), (4, "unknown\n", ""))

    def test_linger_keeps_the_output_open(self):
        self.systemctl.answer("a", "is-active", stdout="x\n", linger=0.5)
        started = time.monotonic()
        rc, out, _ = self.call("is-active", "a")
        self.assertEqual((rc, out), (0, "x\n"))
        self.assertGreaterEqual(time.monotonic() - started, 0.5)

    def test_records_each_call(self):
        name = "we\u00efrd name\udcff"  # a space and a byte that is not UTF-8
        self.call("is-active", name)
        r, w = os.pipe()
        try:
            self.call("show", "b", "-p", "ActiveEnterTimestamp", stdin=r, merged=True,
                      pass_fds=(w,))
        finally:
            os.close(r)
            os.close(w)
        calls = self.systemctl.wait_for_calls(2)
        self.assertEqual(self.systemctl.args(),
                         [["is-active", name], ["show", "b", "-p", "ActiveEnterTimestamp"]])
        first, second = calls
        self.assertEqual((first["stdin_devnull"], first["stdout_is_stderr"], first["fds"]),
                         (True, False, {}))
        self.assertEqual((second["stdin_devnull"], second["stdout_is_stderr"]), (False, True))
        self.assertEqual(list(second["fds"]), [str(w)])
        self.assertIn("TZ=UTC", first["environ"])
        self.assertFalse(any(e.startswith("FAKE_SYSTEMCTL_ARGV0=") for e in first["environ"]))
        self.assertEqual(first["cwd"], os.getcwd())
        if harness.SYSTEMCTL_SHIM:
            self.assertEqual(first["argv"][0], "systemctl")

    @unittest.skipUnless(harness.SYSTEMCTL_SHIM, "needs the systemctl shim")
    def test_process_zeroth_argument(self):
        # The shim records the zeroth argument it got, which shows what Process passes.
        cases = [({"argv0": "./custom"}, ["./custom", "is-active", "x"]),
                 ({"empty_argv": True}, [""])]  # Linux passes "" for an empty vector
        for kwargs, want in cases:
            with self.subTest(kwargs=kwargs):
                before = len(self.systemctl.calls())
                p = self.start(["is-active", "x"], binary=self.systemctl.path, **kwargs)
                self.assertEqual(p.wait(10), 1 if kwargs.get("empty_argv") else 3)
                self.assertEqual(self.systemctl.calls()[before]["argv"], want)


class ProcessTest(ExporterTestCase):

    def test_stderr_lines_and_exit(self):
        p = self.start(["-c", "echo one >&2; sleep 0.2; printf 'two\\nthr' >&2; exit 7"],
                       binary="/bin/sh", argv0="sh")
        self.assertEqual(p.wait_for_line("^t(w)o$")[0].group(1), "w")
        self.assertEqual(p.wait(), 7)
        self.assertEqual(p.lines(), ["one", "two"])
        self.assertEqual(p.stderr(), "one\ntwo\nthr")
        with self.assertRaises(AssertionError):
            p.wait_for_line("one", timeout=0.1, start=1)

    def test_closed_stderr_breaks_the_next_write(self):
        p = self.start(["-c", "echo ready >&2; sleep 0.3; echo more >&2"], binary="/bin/sh",
                       argv0="sh")
        p.wait_for_line("^ready$")
        p.close_stderr()
        self.assertEqual(p.wait(), -signal.SIGPIPE)

    def test_ignored_signals(self):
        script = ["-c", "kill -INT $$; kill -HUP $$; echo alive >&2"]
        cases = [((), -signal.SIGINT, ""),
                 ((signal.SIGINT,), -signal.SIGHUP, ""),
                 ((signal.SIGINT, signal.SIGHUP), 0, "alive\n")]
        for ignored, status, stderr in cases:
            with self.subTest(ignored=ignored):
                p = self.start(script, binary="/bin/sh", argv0="sh", ignore_signals=ignored)
                self.assertEqual((p.wait(), p.stderr()), (status, stderr))
        self.assertNotEqual(signal.getsignal(signal.SIGINT), signal.SIG_IGN)  # restored here

    def test_ignored_and_blocked_signals_reach_the_child(self):
        # SigBlk and SigIgn of the child's status after exec (a shell would reset its mask).
        grep = ["-E", "^Sig(Blk|Ign)", "/proc/self/status"]
        term = 1 << (signal.SIGTERM - 1)
        pipe = 1 << (signal.SIGPIPE - 1)
        cases = [({}, 0, 0),
                 ({"ignore_signals": (signal.SIGPIPE,)}, 0, pipe),
                 ({"block_signals": (signal.SIGTERM,)}, term, 0)]
        for kwargs, blocked, ignored in cases:
            with self.subTest(**kwargs):
                p = self.start(grep, binary=shutil.which("grep"), argv0="grep", **kwargs)
                self.assertEqual(p.wait(), 0)
                masks = dict(line.split(":\t") for line in p.stdout_bytes().decode().splitlines())
                self.assertEqual(int(masks["SigBlk"], 16), blocked)
                self.assertEqual(int(masks["SigIgn"], 16) & (pipe | term), ignored)
        self.assertEqual(signal.pthread_sigmask(signal.SIG_BLOCK, []), set())  # restored here

    def test_exporter_starts_and_ends_by_sigterm(self):
        p = self.start(["--server=ssh", "--port=%d" % harness.free_port()])
        time.sleep(0.3)
        self.assertIsNone(p.poll(), p.stderr())
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(), -signal.SIGTERM)
        self.assertEqual(p.stdout_bytes(), b"")


class HttpClientTest(unittest.TestCase):

    def serve_once(self, reply):
        """A loopback listener that reads one request's worth and sends `reply` bytes."""
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        self.addCleanup(server.close)

        def run():
            conn, _ = server.accept()
            with conn:
                conn.recv(65536)
                conn.sendall(reply)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 5)
        return server.getsockname()[1]

    def test_pipelined_responses(self):
        reply = (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: 1\r\nx-a:  2 \r\n\r\nabc"
                 b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"2;ext=1\r\nhe\r\n3\r\nllo\r\n0\r\nTrailer: t\r\n\r\n"
                 b"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"
                 b"HTTP/1.1 204 No Content\r\n\r\n"
                 b"HTTP/1.0 404 Not Found\r\n\r\nto the end")
        port = self.serve_once(reply)
        with HttpConnection(port) as conn:
            conn.send(harness.build_request("GET", "/") * 3 + harness.build_request("HEAD"))
            first = conn.read_response()
            self.assertEqual((first.status, first.reason, first.body), (200, "OK", b"abc"))
            self.assertEqual(first.header_values("X-A"), ["1", "2"])
            chunked = conn.read_response()
            self.assertEqual(chunked.body, b"hello")
            self.assertTrue(chunked.raw.endswith(b"Trailer: t\r\n\r\n"))
            head = conn.read_response(head=True)
            self.assertEqual((head.header("content-length"), head.body), ("99", b""))
            self.assertEqual(conn.read_response().status, 204)
            last = conn.read_response()
            self.assertEqual((last.version, last.status, last.body),
                             ("HTTP/1.0", 404, b"to the end"))
            self.assertTrue(conn.closed_by_peer())


if __name__ == "__main__":
    unittest.main()
