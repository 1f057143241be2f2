"""Black-box test harness: runs the built exporter against a fake systemctl.

Environment (set by ctest): UNITPULSE_BIN, the binary under test;
UNITPULSE_SOURCE_DIR, the repository; UNITPULSE_SYSTEMCTL_SHIM, optional, the
native front of the fake systemctl that keeps the zeroth argument visible.

A test derives from ExporterTestCase and calls self.start(...) or self.run_once(...);
everything started is killed by PID when the test ends.
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get(
    "UNITPULSE_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BIN = os.environ.get("UNITPULSE_BIN", os.path.join(SOURCE_DIR, "build", "unitpulse"))
SYSTEMCTL_SCRIPT = os.path.join(SOURCE_DIR, "tests", "fixtures", "systemctl")
SYSTEMCTL_SHIM = os.environ.get("UNITPULSE_SYSTEMCTL_SHIM")

# The date and time every log line starts with.
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

# The usage text for a given zeroth argument.
USAGE = ("Usage of {0}:\n"
         "  -port int\n"
         "    \tPrometheus 监听端口，例如：--port=9105 (default 9105)\n"
         "  -server string\n"
         "    \t以逗号分隔的服务名，例如：--server=redis,mysqld\n")

# What systemd 252 prints, for use as answers.
SINCE = "Tue 2026-12-15 21:33:30 UTC"
NOT_BOOTED = {"rc": 1, "stderr": "System has not been booted with systemd as init system (PID 1). "
              "Can't operate.\nFailed to connect to bus: Host is down\n"}


def decode(data):
    """Output bytes as text; bytes that are not UTF-8 survive as surrogates."""
    return data.decode("utf-8", "surrogateescape")


def log_entries(text):
    """Standard error split into log entries: the message after the date and time of each line
    that starts with them, up to the next such line, its line feeds kept (a message may span
    lines or end in an empty one). Text before the first entry is dropped."""
    starts = [m.start() for m in re.finditer("(?m)^" + LOG_PREFIX, text)]
    return [re.sub("^" + LOG_PREFIX, "", text[a:b])
            for a, b in zip(starts, starts[1:] + [len(text)])]


def free_port():
    """A TCP port free on every local address now (the kernel's pick; not reserved), as the
    exporter listens on all of them: a port free on 127.0.0.1 may still be taken elsewhere."""
    if socket.has_ipv6:
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", 0))
                return s.getsockname()[1]
        except OSError:
            pass
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def occupy_port():
    """A listening socket on a loopback port, so that listening on all addresses fails there.
    Returns (port, socket); close the socket when done."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s.getsockname()[1], s


# ---------------------------------------------------------------------------------------------
# The fake systemctl

class FakeSystemctl:
    """A fake systemctl installed as the only file of a fresh PATH directory.

    Answers are per service and query ("is-active" or "show") and may be changed while the
    exporter runs; each is written whole (rename), so a call never reads half an answer.
    """

    def __init__(self, root):
        self.bin_dir = os.path.join(root, "bin")
        self.state_dir = os.path.join(root, "state")
        self._answers = os.path.join(self.state_dir, "answers")
        os.makedirs(self.bin_dir)
        os.makedirs(self._answers)
        self.path = os.path.join(self.bin_dir, "systemctl")
        self._script = os.path.join(root, "fake_systemctl.py")
        shutil.copyfile(SYSTEMCTL_SCRIPT, self._script)
        if SYSTEMCTL_SHIM:
            shutil.copyfile(SYSTEMCTL_SHIM, self.path)
        else:
            # Without the shim the script runs through "#!" with this interpreter.
            with open(SYSTEMCTL_SCRIPT, encoding="utf-8") as f:
                body = f.read().split("\n", 1)[1]
            with open(self.path, "w", encoding="utf-8") as f:
                f.write("#!%s -S\n%s" % (sys.executable, body))
        os.chmod(self.path, 0o755)
        self._config = {}

    def env(self):
        """The variables the fake needs in the environment of whoever runs it."""
        return {"FAKE_SYSTEMCTL_STATE": self.state_dir,
                "FAKE_SYSTEMCTL_PYTHON": sys.executable,
                "FAKE_SYSTEMCTL_SCRIPT": self._script}

    @staticmethod
    def _file_name(service):
        if service == "*":
            return "*.json"
        # The same rule as encode_name in the fake.
        return "".join(chr(b) if chr(b).isascii() and (chr(b).isalnum() or chr(b) in "-_")
                       else "%%%02X" % b for b in os.fsencode(service)) + ".json"

    def answer(self, service, query, stdout="", stderr="", rc=0, signal=None, sleep=0,
               stderr_first=False, linger=0):
        """Set the answer of one query ("is-active" or "show") for a service ("*": all
        services without their own answer). signal: die by it after writing; sleep: seconds
        before writing; linger: seconds a child keeps the output open after the exit."""
        self.set(service, query, {"stdout": stdout, "stderr": stderr, "rc": rc,
                                  "signal": signal, "sleep": sleep,
                                  "stderr_first": stderr_first, "linger": linger})

    def set(self, service, query, answer):
        """Set an answer given as a dict (see answer()); None restores the default."""
        config = self._config.setdefault(service, {})
        if answer is None:
            config.pop(query, None)
        else:
            config[query] = answer
        path = os.path.join(self._answers, self._file_name(service))
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=True)
        os.replace(tmp, path)

    def active(self, service, since=SINCE):
        """A running unit that last became active at `since` (systemctl's text)."""
        self.answer(service, "is-active", stdout="active\n", rc=0)
        self.answer(service, "show", stdout="ActiveEnterTimestamp=%s\n" % since)

    def inactive(self, service, since="", state="inactive"):
        """A unit that is not running (state: inactive, failed, activating ...)."""
        self.answer(service, "is-active", stdout=state + "\n", rc=3)
        self.answer(service, "show", stdout="ActiveEnterTimestamp=%s\n" % since)

    def configure(self, services):
        """services: {name: "active" | "inactive" | "failed" | (state, since) | {query: answer}}."""
        for name, wanted in services.items():
            if wanted == "active":
                self.active(name)
            elif isinstance(wanted, str):
                self.inactive(name, state=wanted, since=SINCE if wanted == "failed" else "")
            elif isinstance(wanted, tuple):
                state, since = wanted
                (self.active(name, since) if state == "active"
                 else self.inactive(name, since, state))
            else:
                for query, answer in wanted.items():
                    self.set(name, query, answer)

    def remove(self):
        """Take systemctl off PATH (its directory stays)."""
        if os.path.exists(self.path):
            os.unlink(self.path)

    def calls(self):
        """Every recorded call, oldest first: dicts with argv (argv[0] is None when the shim
        is not used), pid, ppid, pgid, cwd, time, fds {fd: link target} above 2,
        stdin_devnull, stdout_is_stderr, stdout_is_pipe, environ (raw list), core_limit
        ([soft, hard] RLIMIT_CORE), nofile_limit ([soft, hard] RLIMIT_NOFILE)."""
        try:
            with open(os.path.join(self.state_dir, "calls.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def args(self):
        """The argument lists after the zeroth argument, one per call."""
        return [c["argv"][1:] for c in self.calls()]

    def wait_for_calls(self, count, timeout=5.0):
        """Wait until at least `count` calls are recorded; returns all calls."""
        deadline = time.monotonic() + timeout
        while True:
            calls = self.calls()
            if len(calls) >= count or time.monotonic() >= deadline:
                if len(calls) < count:
                    raise AssertionError("%d systemctl calls after %.1fs, wanted %d: %r"
                                         % (len(calls), timeout, count, calls))
                return calls
            time.sleep(0.02)


# ---------------------------------------------------------------------------------------------
# A started binary

class _StreamReader:
    """Collects one output stream of a child on a thread; lines are split at line feeds."""

    def __init__(self, fd):
        self._fd = fd
        self._data = bytearray()
        self._eof = False
        self._stop = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        while not self._stop:
            if not poller.poll(50):
                continue
            try:
                chunk = os.read(self._fd, 65536)
            except InterruptedError:
                continue
            except OSError:
                chunk = b""
            with self._cond:
                if chunk:
                    self._data += chunk
                else:
                    self._eof = True
                self._cond.notify_all()
            if not chunk:
                return

    def data(self):
        with self._cond:
            return bytes(self._data)

    def wait(self, predicate, timeout):
        """Wait until predicate(data, eof) is true; returns its last value."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = predicate(bytes(self._data), self._eof)
                left = deadline - time.monotonic()
                if result or self._eof or left <= 0:
                    return result
                self._cond.wait(left)

    def close(self):
        """Stop reading and close the read end (the writer then gets EPIPE or SIGPIPE)."""
        self._stop = True
        self._thread.join()
        with self._cond:
            self._eof = True  # nothing more will come
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def finish(self, timeout):
        """Wait for end of file (all writers gone), then close."""
        self.wait(lambda data, eof: eof, timeout)
        self.close()


class Process:
    """A started binary. Standard error and output are read on threads as they arrive.

    The child runs in a process group of its own, so that cleanup can also end what it
    started (a fake systemctl still sleeping) by that group's id.
    """

    def __init__(self, args, *, env, argv0="unitpulse", binary=None, empty_argv=False,
                 ignore_signals=(), block_signals=(), cwd=None, stdin=subprocess.DEVNULL):
        binary = binary or BIN
        argv = [] if empty_argv else [argv0] + list(args)
        err_r, err_w = os.pipe()
        out_r, out_w = os.pipe()

        # Ignored dispositions and the signal mask survive fork and exec, so set them here
        # around the start (from the main thread) instead of in a pre-exec hook. Python's own
        # ignored SIGPIPE is put back to the default in the child unless the test ignores it.
        saved = [(sig, signal.signal(sig, signal.SIG_IGN)) for sig in ignore_signals]
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, block_signals)
        try:
            self._popen = subprocess.Popen(
                argv, executable=binary, env=env, cwd=cwd, stdin=stdin, stdout=out_w,
                stderr=err_w, start_new_session=True,
                restore_signals=signal.SIGPIPE not in ignore_signals)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            for sig, handler in saved:
                signal.signal(sig, handler)
            os.close(err_w)
            os.close(out_w)
        self.pid = self._popen.pid
        self._stderr = _StreamReader(err_r)
        self._stdout = _StreamReader(out_r)
        self._killed = False

    # -- output ---------------------------------------------------------------------------

    def stderr_bytes(self):
        return self._stderr.data()

    def stderr(self):
        return decode(self._stderr.data())

    def stdout_bytes(self):
        return self._stdout.data()

    def lines(self):
        """The complete lines of standard error so far, without their line feeds."""
        text = self.stderr()
        return text.split("\n")[:-1]

    def messages(self):
        """The complete log lines so far with the date and time removed (other lines as is)."""
        return [re.sub("^" + LOG_PREFIX, "", line) for line in self.lines()]

    def entries(self):
        """The log entries so far (see log_entries)."""
        return log_entries(self.stderr())

    def wait_for_line(self, pattern, timeout=5.0, start=0):
        """Wait for a complete standard-error line, from line index `start` on, that the
        regular expression matches (re.search); returns (match, index of the line)."""
        regex = re.compile(pattern)

        def find(data, eof):
            lines = decode(data).split("\n")[:-1]
            for i in range(start, len(lines)):
                m = regex.search(lines[i])
                if m:
                    return m, i
            return None

        found = self._stderr.wait(find, timeout)
        if not found:
            raise AssertionError("no stderr line matching %r within %.1fs; stderr so far:\n%s"
                                 % (pattern, timeout, self.stderr()))
        return found

    def close_stderr(self):
        """Stop reading standard error and close its pipe: the next write breaks."""
        self._stderr.close()

    # -- life -----------------------------------------------------------------------------

    def poll(self):
        """None while running; else the exit status, or minus the signal number."""
        return self._popen.poll()

    def running(self):
        return self._popen.poll() is None

    def wait(self, timeout=5.0):
        """Wait for the end; returns the exit status, or minus the signal that ended it.
        Output read so far stays readable; after the end all output is collected."""
        try:
            rc = self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("still running after %.1fs; stderr so far:\n%s"
                                 % (timeout, self.stderr())) from None
        # The pipes close when the last writer is gone: the process and what it started.
        self._stderr.wait(lambda data, eof: eof, 2.0)
        self._stdout.wait(lambda data, eof: eof, 2.0)
        return rc

    def signal(self, sig):
        if self._popen.poll() is None:
            os.kill(self.pid, sig)

    def kill(self):
        """End the process and whatever is left of its process group; idempotent."""
        if self._killed:
            return
        self._killed = True
        # The group it leads holds what it started, e.g. a fake systemctl still sleeping. Its
        # id cannot be reused while the leader is unreaped or any member lives.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if self._popen.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
        self._popen.wait()
        self._stderr.finish(2.0)
        self._stdout.finish(2.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


# ---------------------------------------------------------------------------------------------
# A raw HTTP client

class Response:
    """One HTTP response as read off the wire."""

    def __init__(self, status_line, headers, body, raw):
        self.status_line = status_line  # e.g. "HTTP/1.1 200 OK"
        parts = status_line.split(" ", 2)
        self.version = parts[0]
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        self.reason = parts[2] if len(parts) > 2 else ""
        self.headers = headers  # [(name, value)] in order, names as sent
        self.body = body  # bytes, chunked coding removed
        self.raw = raw  # the bytes of the whole response

    def header(self, name, default=None):
        """The first value of a header, name compared without case."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def text(self):
        return decode(self.body)

    def __repr__(self):
        return "Response(%r, %r, %d body bytes)" % (self.status_line, self.headers,
                                                     len(self.body))


class HttpConnection:
    """One TCP connection; requests may be pipelined: send several, then read each answer."""

    def __init__(self, port, host="127.0.0.1", timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self._buf = bytearray()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method="GET", path="/metrics", headers=(), body=b"",
                version="HTTP/1.1", host="localhost"):
        """Send one request (Host first unless host is None) and read its answer."""
        self.send(build_request(method, path, headers, body, version, host))
        return self.read_response(head=(method == "HEAD"))

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed; unread: %r" % bytes(self._buf))
        self._buf += chunk

    def _read_until(self, marker):
        while True:
            i = self._buf.find(marker)
            if i >= 0:
                out = bytes(self._buf[:i + len(marker)])
                del self._buf[:i + len(marker)]
                return out
            self._fill()

    def _read_exact(self, n):
        while len(self._buf) < n:
            self._fill()
        out = bytes(self._buf[:n])
        del self._buf[:n]
        return out

    def _read_to_eof(self):
        while True:
            try:
                self._fill()
            except EOFError:
                out = bytes(self._buf)
                self._buf.clear()
                return out

    def read_response(self, head=False):
        """Read one response: status line, headers, then the body by Content-Length, chunked
        coding or end of stream; none for HEAD, 1xx, 204 and 304."""
        head_bytes = self._read_until(b"\r\n\r\n")
        lines = decode(head_bytes[:-4]).split("\r\n")
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep:
                raise AssertionError("malformed header line %r in %r" % (line, head_bytes))
            headers.append((name, value.strip(" \t")))
        response = Response(lines[0], headers, b"", head_bytes)
        status = response.status or 0
        if head or 100 <= status < 200 or status in (204, 304):
            return response
        coding = (response.header("Transfer-Encoding") or "").lower()
        length = response.header("Content-Length")
        raw = bytearray(head_bytes)
        if coding.endswith("chunked"):
            body = bytearray()
            while True:
                size_line = self._read_until(b"\r\n")
                raw += size_line
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    while True:  # trailer lines, then the empty line
                        trailer = self._read_until(b"\r\n")
                        raw += trailer
                        if trailer == b"\r\n":
                            break
                    break
                chunk = self._read_exact(size + 2)
                raw += chunk
                if chunk[-2:] != b"\r\n":
                    raise AssertionError("chunk not ended by CRLF: %r" % chunk[-2:])
                body += chunk[:-2]
            response.body = bytes(body)
        elif length is not None:
            response.body = self._read_exact(int(length))
            raw += response.body
        else:
            response.body = self._read_to_eof()
            raw += response.body
        response.raw = bytes(raw)
        return response

    def closed_by_peer(self, timeout=2.0):
        """Whether the server closes the connection (end of stream, or reset) within timeout,
        with nothing more sent."""
        if self._buf:
            return False
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def build_request(method="GET", path="/metrics", headers=(), body=b"", version="HTTP/1.1",
                  host="localhost"):
    """The bytes of one request; Content-Length is added for a body unless given."""
    lines = ["%s %s %s" % (method, path, version)]
    if host is not None:
        lines.append("Host: %s" % host)
    names = {n.lower() for n, _ in headers}
    lines += ["%s: %s" % (n, v) for n, v in headers]
    if body and "content-length" not in names and "transfer-encoding" not in names:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape") + body


def http_request(port, method="GET", path="/metrics", headers=(), body=b"", timeout=5.0):
    """One request on a fresh connection."""
    with HttpConnection(port, timeout=timeout) as conn:
        return conn.request(method, path, headers, body)


def get_metrics(port, timeout=5.0):
    """GET /metrics; fails unless the status is 200; returns the body text."""
    response = http_request(port, "GET", "/metrics", timeout=timeout)
    if response.status != 200:
        raise AssertionError("GET /metrics: %r\n%s" % (response, response.text()))
    return response.text()


def wait_for_port(port, timeout=5.0, host="127.0.0.1"):
    """Wait until something accepts connections on the port."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=0.5) as s:
                # Connecting to a port of the ephemeral range that nobody listens on can pick
                # that same port as the source and connect to itself.
                if s.getsockname() != s.getpeername():
                    return
            raise ConnectionRefusedError
        except OSError:
            if time.monotonic() >= deadline:
                raise AssertionError("nothing listens on %s:%d after %.1fs"
                                     % (host, port, timeout)) from None
            time.sleep(0.02)


# ---------------------------------------------------------------------------------------------
# The base class of black-box tests

class ExporterTestCase(unittest.TestCase):
    """Each test gets a temporary directory, a fake systemctl first on PATH and a clean
    environment; every started process is killed when the test ends."""

    def setUp(self):
        super().setUp()
        if not os.access(BIN, os.X_OK):
            self.skipTest("binary not built: %s" % BIN)
        self.tmp = tempfile.mkdtemp(prefix="unitpulse-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.systemctl = FakeSystemctl(self.tmp)

    def env(self, **overrides):
        """The environment for the exporter: PATH with the fake first, TZ=UTC, the fake's
        variables. An override of None removes the variable."""
        return self.env_for(self.systemctl, **overrides)

    def new_fake(self, name):
        """Another fake systemctl with its own answers and call log, for an exporter run
        beside others in the same test (its directory is under self.tmp/name)."""
        return FakeSystemctl(os.path.join(self.tmp, name))

    def env_for(self, fake, **overrides):
        """As env(), for the given fake."""
        env = {"PATH": fake.bin_dir + ":/usr/bin:/bin", "TZ": "UTC", "LANG": "C.UTF-8"}
        env.update(fake.env())
        for name, value in overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def start(self, args, *, env=None, services=None, **kwargs):
        """Start the binary with the arguments after the zeroth (kwargs: argv0, empty_argv,
        ignore_signals, block_signals, cwd, stdin); env is a complete environment (default
        self.env()); services configures the fake first (FakeSystemctl.configure)."""
        if services:
            self.systemctl.configure(services)
        process = Process(args, env=self.env() if env is None else env, **kwargs)
        self.addCleanup(process.kill)
        return process

    def run_once(self, args, timeout=5.0, **kwargs):
        """Start, wait for the end; returns (status, stderr text, process)."""
        process = self.start(args, **kwargs)
        rc = process.wait(timeout)
        return rc, process.stderr(), process

    def start_serving(self, services, args=(), port=None, timeout=5.0, **kwargs):
        """Start with --server=<names joined by ","> and a free --port, wait until the port
        accepts connections; returns (process, port)."""
        port = port or free_port()
        names = list(services)
        process = self.start(["--server=" + ",".join(names), "--port=%d" % port] + list(args),
                             services=services if isinstance(services, dict) else None,
                             **kwargs)
        wait_for_port(port, timeout)
        return process, port
