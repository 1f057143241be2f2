"""Black-box tests of the probe: how systemctl is found and run, and the failure texts of each
query, seen in the fake's call log, in the poll cycle's log lines and on /metrics.

Every cycle is 10 s away, so each test starts all its exporters at once and checks each one's
first cycle."""

import calendar
import os
import re
import resource
import shutil
import signal
import sys
import time
import unittest

import harness
from harness import SINCE, ExporterTestCase, HttpConnection

SHOW = ["-p", "ActiveEnterTimestamp"]
SINCE_VALUE = "%.9g" % calendar.timegm((2026, 12, 15, 21, 33, 30))  # SINCE on /metrics
CYCLE_TIMEOUT = 25  # the first cycle comes 10 s after start; slack for a busy machine

# The warnings a real systemctl writes on its standard error, before or after its output.
MANGLED = ('Invalid unit name " U" escaped as "\\x20U" '
           "(maybe you should use systemd-escape?).\n")
CHANGED = ("Warning: The unit file, source configuration file or drop-ins of late.service "
           "changed on disk. Run 'systemctl daemon-reload' to reload units.\n")


def failed(name, error):
    """The poll cycle's entry; the error's own trailing line feed stays before the added one."""
    return "获取服务 %s 状态失败: %s\n" % (name, error)


def sample(text, family, service):
    """The value text of one series on /metrics, or None."""
    m = re.search(r'^%s\{service="%s"\} (\S+)$' % (family, re.escape(service)), text, re.M)
    return m.group(1) if m else None


def wait_for_series(port, service, timeout=5.0):
    """/metrics once the status series of the service is there (its probe is done)."""
    deadline = time.monotonic() + timeout
    while True:
        text = harness.get_metrics(port)
        if sample(text, "systemd_service_status", service) is not None:
            return text
        if time.monotonic() >= deadline:
            raise AssertionError("no status series for %r after %.1fs:\n%s"
                                 % (service, timeout, text))
        time.sleep(0.02)


def segv_dumps_core(cwd, limit):
    """Whether a process killed by SIGSEGV with this core-size limit is reported with a core
    dump (that also depends on the kernel's core pattern)."""
    code = ("import os, resource, signal; resource.setrlimit(resource.RLIMIT_CORE, %r); "
            "os.chdir(%r); os.kill(os.getpid(), signal.SIGSEGV)" % (tuple(limit), cwd))
    pid = os.posix_spawn(sys.executable, [sys.executable, "-S", "-c", code], os.environ)
    _, status = os.waitpid(pid, 0)
    return os.WIFSIGNALED(status) and os.WCOREDUMP(status)


class ProbeTest(ExporterTestCase):

    def test_queries_outcomes_and_failure_texts(self):
        # Allow core dumps as far as the hard limit does, so that the mark can show; the
        # exporter and its children inherit the limit (unless a sanitizer lowers it). Cores
        # land in self.tmp.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))
        fake = self.systemctl
        # name: (answers, status on /metrics or None for a failed probe, failure text)
        services = [
            ("up", "active", "1", None),
            ("down", ("inactive", SINCE), "0", None),  # exit status 3: still asks for the time
            ("flaky", {"is-active": {"signal": signal.SIGKILL}}, "0", None),
            ("padded", {"is-active": {"stdout": "\t active \r\n"}}, "1", None),
            ("odd", {"is-active": {"stdout": "active\n", "rc": 1}}, "1", None),  # output counts
            ("Active", {"is-active": {"stdout": "Active\n"}}, "0", None),
            # systemd's own warning before the property line: the prefix test fails on the
            # whole output, which ends in a line feed, so an empty line follows the entry.
            (" U", {}, None,
             "时间解析失败: 不合法的时间字段: %sActiveEnterTimestamp=\n" % MANGLED),
            ("late", {"show": {"stdout": "ActiveEnterTimestamp=%s\n" % SINCE, "stderr": CHANGED}},
             None, "时间解析失败: 时间解析失败: %s\n%s" % (SINCE, CHANGED.rstrip("\n"))),
            ("exit1", {"show": harness.NOT_BOOTED}, None,
             "获取 ActiveEnterTimestamp 失败: exit status 1"),
            ("killed", {"show": {"stdout": "ActiveEnter", "signal": signal.SIGKILL}}, None,
             "获取 ActiveEnterTimestamp 失败: signal: killed"),
            ("segv", {"show": {"signal": signal.SIGSEGV}}, None,
             "获取 ActiveEnterTimestamp 失败: signal: segmentation fault{core}"),
            ("last", "active", "1", None),  # its series shows the cycle is over
        ]
        for name, answers, _, _ in services:
            if answers:
                fake.configure({name: answers})
        for name, answers, _, _ in services:
            if isinstance(answers, dict) and answers and "show" not in answers:
                fake.answer(name, "show", stdout="ActiveEnterTimestamp=%s\n" % SINCE)
        names = [s[0] for s in services]
        env = self.env()
        process, port = self.start_serving(names, cwd=self.tmp, env=env)

        # An open connection during the cycle: its socket must not reach the children.
        with HttpConnection(port, timeout=CYCLE_TIMEOUT) as conn:
            self.assertEqual(conn.request().status, 200)
            calls = fake.wait_for_calls(2 * len(names), timeout=CYCLE_TIMEOUT)
        want = []
        for name in names:
            want += [["is-active", name], ["show", name] + SHOW]
        self.assertEqual([c["argv"][1:] for c in calls], want)
        environ = ["%s=%s" % item for item in env.items()]
        for call in calls:
            with self.subTest(call=call["argv"]):
                if harness.SYSTEMCTL_SHIM:
                    self.assertEqual(call["argv"][0], "systemctl")
                # A child of ours, in our process group (signals to the group reach it).
                self.assertEqual(
                    (call["stdin_devnull"], call["stdout_is_stderr"], call["stdout_is_pipe"],
                     call["fds"], call["environ"], call["cwd"], call["ppid"], call["pgid"]),
                    (True, True, True, {}, environ, os.path.realpath(self.tmp), process.pid,
                     os.getpgid(process.pid)))

        segv = [c for c in calls if c["argv"][1:] == ["show", "segv"] + SHOW][0]
        core = " (core dumped)" if segv_dumps_core(self.tmp, segv["core_limit"]) else ""
        text = wait_for_series(port, "last")
        want_entries = ["监控以下服务: [%s]\n" % " ".join(names), "Exporter 已启动，监听端口 %d\n" % port]
        want_entries += [failed(name, error.replace("{core}", core))
                         for name, _, _, error in services if error]
        self.assertEqual(process.entries(), want_entries)
        for name, _, status, _ in services:
            with self.subTest(service=name):
                if status is None:
                    self.assertEqual(sample(text, "systemd_service_status", name), "0")
                else:
                    self.assertEqual(
                        (sample(text, "systemd_service_status", name),
                         sample(text, "systemd_service_last_change", name)),
                        (status, SINCE_VALUE))

    def test_finding_systemctl_on_path(self):
        not_found = 'exec: "systemctl": executable file not found in $PATH'
        relative = 'exec: "systemctl": cannot run executable found relative to current directory'
        # name, what to put as systemctl into which directory under the fake's root, PATH
        # (None: unset), working directory (None: this one), the failure text (None: the fake
        # is found and answers). {root} and {bin} stand for the fake's directories.
        scenarios = [
            ("empty-dir", {"empty": None}, "{root}/empty", None, not_found),
            ("unset", {}, None, None, not_found),
            ("empty", {}, "", None, not_found),
            ("relative", {"rel": "copy"}, "rel", "{root}", relative),
            # An empty piece is the current directory; the first find wins even though an
            # absolute one follows.
            ("empty-piece", {}, ":{bin}", "{bin}", relative),
            ("directory", {"dir": "directory"}, "{root}/dir:{bin}", None, None),
            ("no-x", {"nox": "no-x"}, "{root}/nox:{bin}", None, None),
            ("dangling", {"dangle": "dangling"}, "{root}/dangle:{bin}", None, None),
            ("link", {"link": "link"}, "{root}/link:/nonexistent", None, None),
            # The path in the text is the cleaned candidate.
            ("bad-elf", {"bad": "bad-elf"}, "{root}//bad/./:{bin}", None,
             "fork/exec {root}/bad/systemctl: exec format error"),
        ]
        runs = []
        for name, placed, path, cwd, error in scenarios:
            fake = self.new_fake(name)
            fake.active("x")
            root = os.path.dirname(fake.bin_dir)
            for directory, kind in placed.items():
                place(fake, os.path.join(root, directory), kind)
            env = self.env_for(fake, PATH=None if path is None else path.format(
                root=root, bin=fake.bin_dir))
            port = harness.free_port()
            process = self.start(["--server=x", "--port=%d" % port], env=env,
                                 cwd=cwd and cwd.format(root=root, bin=fake.bin_dir))
            runs.append((name, fake, process, port, error and error.format(root=root)))

        # The lookup is made for each query: the second one no longer finds it, or finds a
        # file the kernel will not start; either fails under the second query's prefix.
        changed = []
        for name, change, error in [
                ("gone", lambda fake: fake.remove(), not_found),
                ("spoiled", lambda fake: spoil(fake.path),
                 "fork/exec {bin}/systemctl: exec format error")]:
            fake = self.new_fake(name)
            fake.answer("x", "is-active", stdout="active\n", sleep=2)
            process = self.start(["--server=x", "--port=%d" % harness.free_port()],
                                 env=self.env_for(fake, PATH=fake.bin_dir))
            changed.append((name, fake, change, process, error.format(bin=fake.bin_dir)))
        for name, fake, change, process, error in changed:
            fake.wait_for_calls(1, timeout=CYCLE_TIMEOUT)
            change(fake)
        for name, fake, change, process, error in changed:
            with self.subTest(scenario=name):
                process.wait_for_line("状态失败", timeout=10)
                self.assertEqual(process.entries()[2:],
                                 [failed("x", "获取 ActiveEnterTimestamp 失败: " + error)])
                self.assertEqual(len(fake.calls()), 1)

        for name, fake, process, port, error in runs:
            with self.subTest(scenario=name):
                head = ["监控以下服务: [x]\n", "Exporter 已启动，监听端口 %d\n" % port]
                if error is None:
                    fake.wait_for_calls(2, timeout=CYCLE_TIMEOUT)
                    text = wait_for_series(port, "x")
                    self.assertEqual(sample(text, "systemd_service_status", "x"), "1")
                    self.assertEqual(process.entries(), head)
                else:
                    process.wait_for_line("状态失败", timeout=CYCLE_TIMEOUT)
                    self.assertEqual(process.entries(),
                                     head + [failed("x", "执行 systemctl is-active 失败: " + error)])
                    self.assertEqual(fake.calls(), [])


def write_bad_elf(path):
    """An executable file with an ELF mark that no kernel runs."""
    with open(path, "wb") as f:
        f.write(b"\x7fELF\x02\x01\x01" + b"\0" * 57)
    os.chmod(path, 0o755)


def spoil(path):
    """Puts a bad ELF file in the place of path in one step; a run of the old file goes on."""
    write_bad_elf(path + ".new")
    os.replace(path + ".new", path)


def place(fake, directory, kind):
    """Makes the directory and puts something named systemctl into it (kind None: nothing)."""
    os.makedirs(directory)
    target = os.path.join(directory, "systemctl")
    if kind == "copy":
        shutil.copy2(fake.path, target)
    elif kind == "directory":
        os.mkdir(target)
    elif kind == "no-x":
        shutil.copy2(fake.path, target)
        os.chmod(target, 0o644)
    elif kind == "bad-elf":
        write_bad_elf(target)
    elif kind == "link":
        os.symlink(fake.path, target)
    elif kind == "dangling":
        os.symlink(os.path.join(directory, "nothing"), target)


if __name__ == "__main__":
    unittest.main()
