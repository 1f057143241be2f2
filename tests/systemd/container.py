"""Real Debian systems to test against: minimal roots booted in systemd-nspawn.

Each root is built once with debootstrap into a cache folder outside the repository
(UNITPULSE_ROOT_CACHE, default /var/cache/unitpulse-roots) and reused while it exists. Each
container lays an overlay over it, so the cache stays as built while a test installs packages
and writes files inside; all of that is gone with the container. Needs root, debootstrap,
systemd-nspawn and nsenter.

Two kinds of root, for each release in RELEASES:
- "systemd": systemd as PID 1 and no D-Bus system bus (what a system installed without
  recommends has). The bus's packages wait in the root's apt cache, with the package lists, so
  that apt can install a package that needs one without the network.
- "fresh": a new machine as a user finds it, with git and make; the tests run the README's
  commands in it.

UNITPULSE_SYSTEMD_ARCH (a Debian architecture, say arm64) builds and boots roots of that
architecture instead of this machine's: every program inside, systemd as PID 1 included,
then runs under qemu's user-mode emulator, which the kernel starts for it (binfmt_misc, with the
F flag so that the emulator on the host serves inside the container too).
"""

import fcntl
import functools
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Debian release -> (its number, systemd's major version in it).
RELEASES = {"bookworm": ("12", 252), "trixie": ("13", 257)}
DEFAULT_SUITE = "bookworm"
KINDS = {
    # libasan8 and libubsan1 let a sanitizer build run inside too; the exporter's own libraries
    # are all in minbase.
    "systemd": {"include": "systemd,systemd-sysv,libasan8,libubsan1", "cached": "dbus"},
    "fresh": {"include": "git,make,ca-certificates", "cached": ""},
}
# Written last into a finished root; a root whose stamp differs is built anew.
STAMP_NAME = ".unitpulse-root"
DEFAULT_CACHE = "/var/cache/unitpulse-roots"
# systemd-nspawn as every test runs it: no machine registered with the host, no settings
# files, and the root's own resolv.conf, zone and journal left as they are.
NSPAWN = ["systemd-nspawn", "--register=no", "--keep-unit", "--settings=no", "--resolv-conf=off",
          "--timezone=off", "--link-journal=no"]
# Inside the container; the command path the exporter and systemctl need.
INNER_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def suite():
    """The release the tests of this process run against: UNITPULSE_SYSTEMD_SUITE, else
    DEFAULT_SUITE."""
    name = os.environ.get("UNITPULSE_SYSTEMD_SUITE") or DEFAULT_SUITE
    if name not in RELEASES:
        raise SetupError("unknown release %r (one of %s)" % (name, ", ".join(RELEASES)))
    return name


@functools.lru_cache(maxsize=None)
def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def arch():
    """The Debian architecture of the roots of this process: UNITPULSE_SYSTEMD_ARCH, else this
    machine's."""
    return os.environ.get("UNITPULSE_SYSTEMD_ARCH") or host_arch()


def emulated():
    """Whether the roots' programs run under an emulator (an architecture not this machine's)."""
    return arch() != host_arch()


def slowness():
    """How many times longer than on this machine a wait inside a root may take. In a root of
    another architecture systemd, systemctl, apt and the exporter all run emulated, each several
    times slower; the factor is a margin over that, not a measurement."""
    return 6 if emulated() else 1


def _emulator_ready(arch_name):
    """None when the kernel runs arch_name's binaries through qemu with an interpreter that
    stays reachable inside a container (the F flag); else what is wrong."""
    cpu = subprocess.run(["dpkg-architecture", "-a" + arch_name, "-qDEB_HOST_GNU_CPU"],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout.strip()
    entry = "/proc/sys/fs/binfmt_misc/qemu-" + cpu
    try:
        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return "no %s (run scripts/deps --arch %s --tests)" % (entry, arch_name)
    if not lines or lines[0] != "enabled":
        return "%s is disabled (run scripts/deps --arch %s --tests)" % (entry, arch_name)
    flags = [line.split(":", 1)[1].strip() for line in lines if line.startswith("flags:")]
    if not flags or "F" not in flags[0]:
        # Without F the kernel opens the interpreter at each exec, by its path inside the
        # container, where there is none.
        return "%s lacks the F flag (qemu-user-static registers it with F)" % entry
    return None


def _stamp(suite_name, kind, arch_name=None):
    k = KINDS[kind]
    stamp = "%s minbase %s cached %s\n" % (suite_name, k["include"], k["cached"])
    if arch_name:
        stamp = "%s %s" % (arch_name, stamp)
    return stamp


class SetupError(Exception):
    """The container could not be made or booted; the message says what to do."""


# ---------------------------------------------------------------------------------------------
# The mirror, from the machine's own apt sources

def _deb822_stanzas(text):
    """The stanzas of a deb822 file as dicts of lower-case field names to values."""
    stanzas, fields, key = [], {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, key = {}, None
        elif line[0] in " \t" and key:
            fields[key] += " " + line.strip()
        elif ":" in line:
            key, value = line.split(":", 1)
            key = key.strip().lower()
            fields[key] = value.strip()
    return stanzas


def _source_entries(paths):
    """(uri, [suites]) of every enabled binary-package source in the files, in file order."""
    entries = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for s in _deb822_stanzas(text):
                if "deb" not in s.get("types", "").split():
                    continue
                if s.get("enabled", "yes").lower() == "no":
                    continue
                for uri in s.get("uris", "").split():
                    entries.append((uri, s.get("suites", "").split()))
        else:
            for line in text.splitlines():
                words = line.split("#", 1)[0].split()
                if not words or words[0] != "deb":
                    continue
                words = words[1:]
                if words and words[0].startswith("["):
                    # Options: "[a=b c=d]", possibly spread over several words.
                    while words and not words[0].endswith("]"):
                        words = words[1:]
                    words = words[1:]
                if len(words) >= 2:
                    entries.append((words[0], [words[1]]))
    return entries


def find_mirror(apt_dir="/etc/apt", suite_name=DEFAULT_SUITE):
    """The Debian mirror this machine's apt uses: UNITPULSE_SYSTEMD_MIRROR if set, else the
    first source that carries the suite, else the first that is not a security archive (a
    mirror of one Debian release carries the others)."""
    override = os.environ.get("UNITPULSE_SYSTEMD_MIRROR")
    if override:
        return override
    paths = sorted(glob.glob(os.path.join(apt_dir, "sources.list.d", "*.sources")))
    paths += [os.path.join(apt_dir, "sources.list")]
    paths += sorted(glob.glob(os.path.join(apt_dir, "sources.list.d", "*.list")))
    entries = _source_entries(paths)
    for uri, suites in entries:
        if suite_name in suites:
            return uri
    for uri, suites in entries:
        if not any("security" in s for s in suites):
            return uri
    raise SetupError("no Debian mirror found in %s/sources.list or sources.list.d; "
                     "set UNITPULSE_SYSTEMD_MIRROR" % apt_dir)


# ---------------------------------------------------------------------------------------------
# The cached root

def _mounts_under(path):
    """Mount points at or below path, deepest first (from /proc/self/mountinfo)."""
    path = os.path.realpath(path)
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def _remove_tree(path):
    """Delete a root that may still hold mounts of an interrupted debootstrap (/proc, /sys,
    /dev); never deletes through a mount."""
    for point in _mounts_under(path):
        subprocess.run(["umount", "--lazy", point], check=False)
    if _mounts_under(path):
        raise SetupError("%s still has mounts; not deleting it" % path)
    shutil.rmtree(path)


def _is_complete(root, stamp):
    try:
        with open(os.path.join(root, STAMP_NAME), encoding="utf-8") as f:
            return f.read() == stamp
    except OSError:
        return False


def cache_dir():
    return os.path.abspath(os.environ.get("UNITPULSE_ROOT_CACHE") or DEFAULT_CACHE)


def ensure_root(kind="systemd", suite_name=None, log=sys.stderr):
    """The path of a finished root of the kind for the release (default: suite()) and arch(),
    building it first when the cache has none (under a minute to a few, about 200 MB; several
    minutes emulated). The build goes to a temporary folder beside the cache and is renamed into
    place when complete, so an interrupted build is never reused."""
    suite_name = suite_name or suite()
    # A root of this machine's architecture keeps the name and stamp it had before others.
    foreign = arch() if emulated() else None
    if foreign:
        problem = _emulator_ready(foreign)
        if problem:
            raise SetupError("cannot run %s programs: %s" % (foreign, problem))
    stamp = _stamp(suite_name, kind, foreign)
    parent = cache_dir()
    name = "%s-%s" % (kind, suite_name) + ("-" + foreign if foreign else "")
    root = os.path.join(parent, name)
    os.makedirs(parent, exist_ok=True)
    # One builder at a time; a second run waits and then finds the root made.
    with open(os.path.join(parent, "." + name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _is_complete(root, stamp):
            return root
        for stale in glob.glob(os.path.join(parent, "." + name + ".partial-*")):
            _remove_tree(stale)
        mirror = find_mirror(suite_name=suite_name)
        partial = tempfile.mkdtemp(prefix="." + name + ".partial-", dir=parent)
        # mkdtemp's 0700 would lock the container's own users out of its "/".
        os.chmod(partial, 0o755)
        print("building the %s root of Debian %s%s in %s from %s (once; a minute or a few)"
              % (kind, RELEASES[suite_name][0], " " + foreign if foreign else "", root, mirror),
              file=log, flush=True)
        started = time.monotonic()
        try:
            with tempfile.TemporaryFile() as out:
                # For another architecture debootstrap runs the root's own programs (its second
                # stage) through the emulator the kernel starts for them.
                r = subprocess.run(["debootstrap", "--variant=minbase"]
                                   + (["--arch=" + foreign] if foreign else [])
                                   + ["--include=" + KINDS[kind]["include"], suite_name,
                                      partial, mirror],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
                if r.returncode != 0:
                    out.seek(0)
                    tail = out.read().decode(errors="replace").splitlines()[-15:]
                    raise SetupError("debootstrap failed (exit status %d):\n%s"
                                     % (r.returncode, "\n".join(tail)))
            if _mounts_under(partial):
                raise SetupError("debootstrap left mounts under %s" % partial)
            # The packages debootstrap downloaded are a third of the size and no test reads
            # them.
            for junk in glob.glob(os.path.join(partial, "var/cache/apt/archives/*.deb")):
                os.unlink(junk)
            cached = KINDS[kind]["cached"].split()
            if cached:
                # What a test installs with apt inside, with the lists apt resolves it from.
                _chroot(partial, ["apt-get", "install", "-y", "-qq", "--download-only",
                                  "--no-install-recommends"] + cached)
            else:
                for junk in glob.glob(os.path.join(partial, "var/lib/apt/lists/*_*")):
                    os.unlink(junk)
            with open(os.path.join(partial, STAMP_NAME), "w", encoding="utf-8") as f:
                f.write(stamp)
            if os.path.lexists(root):
                # A root of another stamp, or an unfinished one from before the stamp.
                old = tempfile.mkdtemp(prefix="." + name + ".partial-", dir=parent)
                os.rename(root, os.path.join(old, "root"))
                _remove_tree(old)
            os.rename(partial, root)
        except BaseException:
            if os.path.exists(partial):
                _remove_tree(partial)
            raise
        print("root built in %.0f s" % (time.monotonic() - started), file=log, flush=True)
        return root


def _chroot(root, args):
    """Run a command in a root that is not booted (apt during the build)."""
    env = {"PATH": INNER_PATH, "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
    r = subprocess.run(["chroot", root] + args, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise SetupError("%s in the new root failed (exit status %d):\n%s%s"
                         % (" ".join(args), r.returncode, r.stdout[-2000:], r.stderr[-2000:]))


# ---------------------------------------------------------------------------------------------
# The booted container

def _ppid_and_inner_pid(pid):
    """(parent PID, PID in its own namespace) of a host process, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid, encoding="utf-8") as f:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except OSError:
        return None
    return int(fields["PPid"]), int(fields.get("NSpid", str(pid)).split()[-1])


def children(pid):
    """Host PIDs of the live children of a process."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            info = _ppid_and_inner_pid(int(entry))
            if info and info[0] == pid:
                found.append(int(entry))
    return found


class Container:
    """One machine booted from the root with systemd as its PID 1; binds are (host, inner)
    directories mounted read-only. Its writes go to an overlay in a folder of its own, so the
    root stays as built; they last across reboot() and are gone with shutdown(). Use as a
    context manager: the container is shut down on leaving it, whatever happened. Not safe for
    use from several threads."""

    def __init__(self, root, binds=(), workdir=None):
        self.boot_timeout = 60 * slowness()
        self.root = root
        self.binds = list(binds)
        self.workdir = workdir or tempfile.mkdtemp(prefix="unitpulse-systemd-")
        self.console_path = os.path.join(self.workdir, "console.log")
        self.merged = os.path.join(self.workdir, "merged")
        self.mounted = False
        self.nspawn = None
        self.leader = None

    def __enter__(self):
        try:
            self.boot()
        except BaseException:
            self.shutdown()
            raise
        return self

    def __exit__(self, *exc):
        self.shutdown()
        return False

    def _mount_overlay(self):
        if self.mounted:
            return
        upper, work = os.path.join(self.workdir, "upper"), os.path.join(self.workdir, "work")
        for d in (upper, work, self.merged):
            os.makedirs(d, exist_ok=True)
        # The root's own "/" mode, not mkdtemp's 0700, or the container's users are locked out.
        os.chmod(upper, os.stat(self.root).st_mode & 0o7777)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s,upperdir=%s,workdir=%s" % (self.root, upper, work),
                        self.merged], check=True)
        self.mounted = True

    def boot(self):
        self._mount_overlay()
        args = NSPAWN + ["-b", "--console=read-only", "-D", self.merged]
        args += ["--bind-ro=%s:%s" % bind for bind in self.binds]
        with open(self.console_path, "ab") as console:
            # Own session: a terminal's Ctrl-C reaches only the test, which then shuts down.
            self.nspawn = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=console,
                                           stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + self.boot_timeout
        self.leader = None
        while self.leader is None:
            for pid in children(self.nspawn.pid):
                info = _ppid_and_inner_pid(pid)
                if info and info[1] == 1:
                    self.leader = pid
            if self.leader is None:
                self._check_alive(deadline, "the container's init did not appear")
                time.sleep(0.05)
        # Until systemd listens, systemctl fails at once; then --wait blocks to the end of boot.
        while True:
            r = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                         timeout=max(1, deadline - time.monotonic()))
            state = r.stdout.strip()
            if state in ("running", "degraded"):
                return
            if state not in ("", "offline", "initializing", "starting"):
                raise SetupError("systemd in the container is %r\n%s" % (state, self.console()))
            self._check_alive(deadline, "systemd did not finish booting")
            time.sleep(0.1)

    def reboot(self):
        """Power off and boot again, with what was written inside kept."""
        self._power_off()
        self.boot()

    def _check_alive(self, deadline, what):
        if self.nspawn.poll() is not None:
            raise SetupError("systemd-nspawn ended with status %d\n%s"
                             % (self.nspawn.returncode, self.console()))
        if time.monotonic() >= deadline:
            raise SetupError("%s within %d s\n%s" % (what, self.boot_timeout, self.console()))

    def console(self):
        """The container's console output so far."""
        try:
            with open(self.console_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def command(self, args):
        """The host command that runs args inside the container's namespaces."""
        return ["nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p", "-C",
                "-r", "-w", "--"] + list(args)

    def run(self, args, env=None, check=True, timeout=30, input=None):
        """Run a command inside and wait for it; stdout and stderr as text. The timeout is this
        machine's: slowness() times it emulated."""
        r = subprocess.run(self.command(args), env=self.env(env), input=input,
                           capture_output=True, text=True, timeout=timeout * slowness())
        if check and r.returncode != 0:
            raise AssertionError("%s exited with %d: %s%s"
                                 % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r

    def start(self, args, env=None, stderr=None):
        """Start a command inside without waiting; returns its nsenter Popen. stop() ends it."""
        return subprocess.Popen(self.command(args), env=self.env(env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=stderr)

    @staticmethod
    def stop(proc):
        """End a command from start(): its process inside, then the nsenter in front of it."""
        if proc.poll() is None:
            for pid in children(proc.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    @staticmethod
    def env(extra):
        env = {"PATH": INNER_PATH, "LANG": "C.UTF-8"}
        env.update(extra or {})
        return env

    def host_pid(self, inner_pid):
        """The host PID of the container's process inner_pid, or None when there is none: its
        /proc files can then be read on the host, without a process started inside."""
        ns = os.readlink("/proc/%d/ns/pid" % self.leader)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            info = _ppid_and_inner_pid(int(entry))
            try:
                if info and info[1] == inner_pid and os.readlink("/proc/%s/ns/pid" % entry) == ns:
                    return int(entry)
            except OSError:
                pass
        return None

    def write(self, path, text):
        """Write a file inside the container."""
        self.run(["sh", "-c", 'cat > "$1"', "sh", path], input=text)

    def _power_off(self):
        """End the boot; end the nspawn process (and the container's init) by PID if that does
        not finish in time."""
        if self.nspawn is None:
            return
        if self.nspawn.poll() is None and self.leader is not None:
            # What "systemctl poweroff" does, without asking logind first.
            try:
                self.run(["systemctl", "start", "--no-block", "--job-mode=replace-irreversibly",
                          "poweroff.target"], check=False, timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for sig, grace in ((None, 20 * slowness()), (signal.SIGTERM, 10),
                           (signal.SIGKILL, 10)):
            if sig is not None and self.nspawn.poll() is None:
                if sig == signal.SIGKILL and self.leader is not None:
                    # Killing the namespace's init ends everything in the container.
                    try:
                        os.kill(self.leader, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.nspawn.send_signal(sig)
            try:
                self.nspawn.wait(timeout=grace)
                break
            except subprocess.TimeoutExpired:
                continue
        self.nspawn = None
        self.leader = None

    def shutdown(self):
        """Power off and drop everything written inside. Safe to call more than once."""
        self._power_off()
        if self.mounted:
            subprocess.run(["umount", self.merged], check=False)
            if os.path.ismount(self.merged):
                subprocess.run(["umount", "--lazy", self.merged], check=False)
            self.mounted = False
        if not os.path.ismount(self.merged):
            shutil.rmtree(self.workdir, ignore_errors=True)
