"""Black-box tests of the command line and start-up: option errors and help, the stopping rules,
the service list, the port forms, listening failures, the first poll, signals and the log."""

import errno
import re
import signal
import socket
import time
import unittest

import harness
from harness import LOG_PREFIX, USAGE, ExporterTestCase

SERVER_MISSING = "请通过 --server 参数指定需要监控的 systemd 服务"


def listing(names_text):
    return "监控以下服务: %s\n" % names_text


def started(port):
    return "Exporter 已启动，监听端口 %s\n" % port


class OptionErrorTest(ExporterTestCase):
    """Errors end the process with status 2 after one message line and the usage text."""

    def test_each_error_row_with_the_usage_text(self):
        parse_error = 'invalid value "%s" for flag -port: parse error'
        out_of_range = 'invalid value "%s" for flag -port: value out of range'
        cases = [
            (["---port=1"], "bad flag syntax: ---port=1"),
            (["--server=a", "---"], "bad flag syntax: ---"),
            (["-=1"], "bad flag syntax: -=1"),
            (["--=x"], "bad flag syntax: --=x"),
            (["--nope"], "flag provided but not defined: -nope"),
            (["--x=y=z"], "flag provided but not defined: -x"),
            (["-Port=9105"], "flag provided but not defined: -Port"),  # case matters
            (["-helpme"], "flag provided but not defined: -helpme"),
            (["--server=a", "--servers=b"], "flag provided but not defined: -servers"),
            (["--port"], "flag needs an argument: -port"),
            (["--server=a", "-server"], "flag needs an argument: -server"),
            (["-port", "abc"], parse_error % "abc"),
            (["-port", ""], parse_error % ""),
            # Each quoting class of the value: escapes, control and invalid bytes, \u forms.
            (["--port=a\"b\\"], parse_error % 'a\\"b\\\\'),
            (["--port=\t\n\r\a\b\f\v"], parse_error % "\\t\\n\\r\\a\\b\\f\\v"),
            (["--port=\x01\x7f\udcff"], parse_error % "\\x01\\x7f\\xff"),
            (["--port=é\U0001F600"], parse_error % "é\U0001F600"),
            (["--port=\u00a0\u200b\U000E0001"], parse_error % "\\u00a0\\u200b\\U000e0001"),
        ]
        malformed = ["abc", "09105", "_9105", "9105_", "9__105", "", " 9105", "9105 ", "9105.0",
                     "0x", "0x1_", "0o8", "0b2", "+", "-", "+-1", "1e3",
                     "18446744073709551615x"]  # the magnitude has not passed the limit yet
        cases += [(["--port=" + v], parse_error % v) for v in malformed]
        beyond = ["9223372036854775808", "18446744073709551616", "-9223372036854775809",
                  "0x8000000000000000", "-0x8000000000000001",
                  "99999999999999999999x"]  # past the limit: out of range whatever follows
        cases += [(["--port=" + v], out_of_range % v) for v in beyond]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err, process = self.run_once(args)
                self.assertEqual((rc, err), (2, message + "\n" + USAGE.format("unitpulse")))
                self.assertEqual(process.stdout_bytes(), b"")

    def test_help_writes_the_usage_alone(self):
        cases = [["-h"], ["--h"], ["--help"], ["-help"], ["-help=1"], ["--h="],
                 ["--server=a", "-h"], ["-h", "--nope"]]
        for args in cases:
            with self.subTest(args=args):
                rc, err, process = self.run_once(args)
                self.assertEqual((rc, err), (0, USAGE.format("unitpulse")))
                self.assertEqual(process.stdout_bytes(), b"")

    def test_usage_header_shows_the_zeroth_argument_as_passed(self):
        for argv0 in ["./unitpulse", "/opt/bin/unitpulse", "名 字", ""]:
            for args, prefix, status in [(["--help"], "", 0),
                                         (["-x"], "flag provided but not defined: -x\n", 2)]:
                with self.subTest(argv0=argv0, args=args):
                    rc, err, _ = self.run_once(args, argv0=argv0)
                    self.assertEqual((rc, err), (status, prefix + USAGE.format(argv0)))


class StartUpTest(ExporterTestCase):

    def assert_fatal(self, args, message, **kwargs):
        rc, err, process = self.run_once(args, **kwargs)
        self.assertEqual(rc, 1, err)
        self.assertRegex(err, r"\A%s%s\n\Z" % (LOG_PREFIX, re.escape(message)))
        self.assertEqual(process.stdout_bytes(), b"")

    def test_without_services_nothing_starts(self):
        port = "--port=%d" % harness.free_port()
        cases = [[], [port], ["--server=", port],
                 # Reading stops before --server, so it stays empty.
                 ["redis", "--server=redis", port], ["--", "--server=redis", port],
                 ["-", "--server=redis"], ["", "--server=redis"], ["x", "--help"]]
        for args in cases:
            with self.subTest(args=args):
                self.assert_fatal(args, SERVER_MISSING)
        with self.subTest("empty argument vector"):
            self.assert_fatal(["--server=redis", port], SERVER_MISSING, empty_argv=True)

    def test_name_that_is_not_utf8_is_refused(self):
        port = "--port=%d" % harness.free_port()
        cases = [("redis\udcff", '"redis\\xff"'),
                 ("ok,b\udcc3(c,\udcff", '"b\\xc3(c"')]  # the first bad name is shown
        for names, quoted in cases:
            with self.subTest(names=names):
                self.assert_fatal(["--server=" + names, port],
                                  "服务名 %s 不是合法的 UTF-8，无法用作标签值" % quoted)

    def test_stopping_rules_and_the_service_list(self):
        cases = [
            (["--server=redis", "--port={p}"], "[redis]"),
            (["-server", "redis,mysqld", "-port", "{p}"], "[redis mysqld]"),
            (["--port={p}", "--server", "--port=1"], "[--port=1]"),
            (["--port={p}", "--server", "--help"], "[--help]"),
            (["--server=a", "--port=1", "--server=b", "--port={p}"], "[b]"),  # last wins
            (["--server=a=b", "--port={p}"], "[a=b]"),
            (["--server= a ", "--port={p}"], "[ a ]"),  # no trimming
            (["--server=redis, mysqld", "--port={p}"], "[redis  mysqld]"),
            (["--server=,a,,b,", "--port={p}"], "[ a  b ]"),  # empty names stay
            (["--server=,", "--port={p}"], "[ ]"),
            # Nothing after the stopping point has an effect.
            (["--server=a", "--port={p}", "--", "--port=1", "--server=b"], "[a]"),
            (["--server=a", "--port={p}", "-", "--port=1"], "[a]"),
            (["--server=a", "--port={p}", "", "--port=1"], "[a]"),
            (["--server=a", "--port={p}", "x", "--port=1", "--help", "--nope"], "[a]"),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                port = harness.free_port()
                with self.start([a.format(p=port) for a in args]) as process:
                    process.wait_for_line("监听端口")
                    harness.wait_for_port(port)
                    self.assertEqual(process.entries(), [listing(names), started(port)])

    def test_port_forms(self):
        port = harness.free_port()  # each form names the same free port
        digits = str(port)
        forms = ["0x%x" % port, "0X%X" % port, "0x_%x" % port, "0o%o" % port, "0O%o" % port,
                 "0%o" % port, "0b{:b}".format(port), "0B_{:b}".format(port), "+%d" % port,
                 "_".join(digits), "0x" + "_".join("%x" % port)]
        for form in forms:
            with self.subTest(form=form):
                with self.start(["--server=a", "--port=" + form]) as process:
                    process.wait_for_line("监听端口")
                    harness.wait_for_port(port)
                    self.assertEqual(process.entries(), [listing("[a]"), started(port)])
                    self.assertIn("# TYPE", harness.get_metrics(port))

    def test_listen_failure_after_the_start_line(self):
        held, holder = harness.occupy_port()
        self.addCleanup(holder.close)
        # The literal forms name fixed ports; hold those too, so that listening fails the same
        # way whoever else is on the machine.
        cases = [(str(held), held), ("0x2391", 9105), ("9_105", 9105), ("0o21621", 9105),
                 ("010", 8)]
        for value, port in cases:
            with self.subTest(value=value):
                reason = "address already in use"
                if port != held:
                    try:
                        sock = socket.socket()
                        self.addCleanup(sock.close)
                        sock.bind(("127.0.0.1", port))
                        sock.listen(1)
                    except PermissionError:
                        reason = "permission denied"
                    except OSError as e:
                        self.assertEqual(e.errno, errno.EADDRINUSE)
                rc, err, process = self.run_once(["--server=a", "--port=" + value])
                self.assertEqual(rc, 1, err)
                self.assertEqual(process.entries(),
                                 [listing("[a]"), started(port),
                                  "listen tcp :%d: bind: %s\n" % (port, reason)])
        for port in ["70000", "65536", "-1", "9223372036854775807", "-9223372036854775808"]:
            with self.subTest(port=port):
                rc, err, process = self.run_once(["--server=a", "--port=" + port])
                self.assertEqual(rc, 1, err)
                self.assertEqual(process.entries(),
                                 [listing("[a]"), started(port),
                                  "listen tcp: address %s: invalid port\n" % port])

    def test_signals_end_it_at_once_unless_ignored_at_start(self):
        ending = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
        # (ignored at start, blocked at start, sent in order, how it ends): SIGTERM ends it
        # whatever it came with; SIGINT and SIGHUP stay ignored; no block holds at all.
        cases = [((), (), [signal.SIGTERM], -signal.SIGTERM),
                 ((), (), [signal.SIGINT], -signal.SIGINT),
                 ((), (), [signal.SIGHUP], -signal.SIGHUP),
                 ((signal.SIGINT, signal.SIGHUP), (),
                  [signal.SIGINT, signal.SIGHUP, signal.SIGTERM], -signal.SIGTERM),
                 ((signal.SIGTERM,), (), [signal.SIGTERM], -signal.SIGTERM),
                 ((), ending, [signal.SIGTERM], -signal.SIGTERM),
                 ((), ending, [signal.SIGINT], -signal.SIGINT),
                 ((), ending, [signal.SIGHUP], -signal.SIGHUP)]
        for ignored, blocked, sent, status in cases:
            with self.subTest(ignored=ignored, blocked=blocked, sent=sent):
                process, port = self.start_serving(["a"], ignore_signals=ignored,
                                                   block_signals=blocked)
                process.wait_for_line("监听端口")
                for sig in sent[:-1]:
                    process.signal(sig)
                if sent[:-1]:
                    time.sleep(0.3)
                    self.assertIsNone(process.poll(), process.stderr())
                    harness.get_metrics(port)
                process.signal(sent[-1])
                self.assertEqual(process.wait(2.0), status)
                self.assertEqual(process.entries(), [listing("[a]"), started(port)])


    def test_peer_gone_before_the_answer_is_no_sigpipe(self):
        process, port = self.start_serving(["a"])
        for _ in range(5):
            # The peer closes before the first answer: that answer draws a reset, and writing
            # the next pipelined one fails with EPIPE.
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                sock.sendall(harness.build_request("GET", "/metrics") * 100)
        time.sleep(0.3)
        self.assertIsNone(process.poll(), process.stderr())
        self.assertIn("# TYPE", harness.get_metrics(port))


class PollScheduleTest(ExporterTestCase):

    def test_first_poll_one_period_after_start(self):
        names = ["redis", " mysqld", "", "x", ""]
        port = harness.free_port()
        begun = time.time()
        process = self.start(["--server=redis, mysqld,,x,", "--port=%d" % port])
        # Beside it, one whose first log write after start meets a closed standard error.
        deaf_fake = self.new_fake("deaf")
        deaf_fake.answer("broken", "show", rc=1)
        deaf = self.start(["--server=broken", "--port=%d" % harness.free_port()],
                          env=self.env_for(deaf_fake))
        # And one that came with SIGPIPE ignored and blocked, as some supervisors start things.
        numb = self.start(["--server=broken", "--port=%d" % harness.free_port()],
                          env=self.env_for(deaf_fake), ignore_signals=(signal.SIGPIPE,),
                          block_signals=(signal.SIGPIPE,))
        deaf.wait_for_line("监听端口")
        deaf.close_stderr()
        numb.wait_for_line("监听端口")
        numb.close_stderr()
        # And one started with SIGCHLD ignored, which children of its own would inherit.
        reaped_fake = self.new_fake("reaped")
        reaped_fake.active("kept")
        reaped_port = harness.free_port()
        reaped = self.start(["--server=kept", "--port=%d" % reaped_port],
                            env=self.env_for(reaped_fake), ignore_signals=(signal.SIGCHLD,))
        reaped.wait_for_line("监听端口")

        process.wait_for_line("监听端口")
        self.assertEqual(process.entries()[0], listing("[redis  mysqld  x ]"))
        calls = self.systemctl.wait_for_calls(2 * len(names), timeout=20)
        first = calls[0]["time"] - begun
        self.assertTrue(9.9 <= first <= 13, "first call %.2fs after start" % first)
        want = []
        for name in names:  # taken unchanged, empty ones included
            want += [["is-active", name], ["show", name, "-p", "ActiveEnterTimestamp"]]
        self.assertEqual([c["argv"][1:] for c in calls[:len(want)]], want)

        with self.subTest("started with SIGCHLD ignored, the probe still works"):
            reaped_fake.wait_for_calls(2, timeout=20)
            deadline = time.time() + 5
            while 'systemd_service_status{service="kept"} 1' not in harness.get_metrics(
                    reaped_port) and time.time() < deadline:
                time.sleep(0.2)
            self.assertIn('systemd_service_status{service="kept"} 1',
                          harness.get_metrics(reaped_port))
            self.assertEqual(reaped.entries(), [listing("[kept]"), started(reaped_port)])

        with self.subTest("log write to a closed stderr"):
            self.assertEqual(deaf.wait(20), -signal.SIGPIPE)
            self.assertEqual(numb.wait(20), -signal.SIGPIPE)
            self.assertEqual(len(deaf_fake.calls()), 4)  # each died at its failure line


if __name__ == "__main__":
    unittest.main()
