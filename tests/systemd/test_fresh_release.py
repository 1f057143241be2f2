"""The README's commands on a new Debian machine of a release: in a fresh root (minbase with git
and make, nothing else), a clean clone of the committed tree runs `make test` (under CI=true, so
warnings are errors), then `make run` must serve /metrics, then `make deb` must build a package
that the release's lintian passes, and `make deb ARCH=arm64` the same package cross-built for
arm64, then `make fuzzers` must build the fuzz targets with the release's clang and its
sanitizers, and `make build-debug` the exporter unoptimised. scripts/deps installs everything
on the way, from the network as on a new machine; only the downloaded .deb files are kept between
runs, in the root cache.

Run as root: python3 tests/systemd/test_fresh_release.py (make test-release; RELEASE, i.e.
UNITPULSE_SYSTEMD_SUITE, names the release, default trixie). The binary and the packages built
there are left in build-<release>/ (with COMMIT, the commit they were built from) for make
test-systemd to install under that release's systemd.
Prints each step's time, then "N passed, N failed".
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import container  # noqa: E402
from test_real_systemd import free_port  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# For all the steps together; a 2-core machine takes about 7 minutes.
RUN_TIMEOUT = 40 * 60

# Runs inside, in the clone, as root (scripts/deps then needs no sudo). Each step's status and
# seconds go to /stage/results, its output to /stage/<step>.log.
INNER = r"""
set -u
cd /src
step() {
  local name=$1; shift
  local start=$(date +%s%N)
  "$@" > /stage/$name.log 2>&1
  local rc=$?
  echo "$name $rc $(( ($(date +%s%N) - start) / 1000000 ))" >> /stage/results
  return $rc
}
serve() {
  setsid make run ARGS="--server=ssh,cron --port=$PORT" > /stage/run-server.log 2>&1 &
  local pid=$!
  local ok=1
  for _ in $(seq 1 600); do
    if python3 -c 'import sys, urllib.request as u
body = u.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=2).read().decode()
sys.exit(0 if "process_start_time_seconds" in body else 1)' "$PORT" 2>/dev/null; then
      ok=0; break
    fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.5
  done
  kill -- -$pid 2>/dev/null; wait $pid 2>/dev/null
  cat /stage/run-server.log
  return $ok
}
step test make test && step run serve && step deb make deb &&
  step deb-arm64 make deb ARCH=arm64 && step fuzzers make fuzzers &&
  step build-debug make build-debug || exit 1
# The arm64 package stays inside: what is left in /out is installed under this machine's systemd.
cp build/unitpulse build-deb/*.deb /out/
"""


def main():
    if os.geteuid() != 0:
        print("test-release needs root (debootstrap, systemd-nspawn)", file=sys.stderr)
        return 2
    suite = os.environ.get("UNITPULSE_SYSTEMD_SUITE") or "trixie"
    os.environ["UNITPULSE_SYSTEMD_SUITE"] = suite
    number = container.RELEASES[suite][0]
    out = os.path.join(SOURCE_DIR, "build-%s" % suite)
    results = []  # (step, passed, seconds)

    started = time.monotonic()
    try:
        root = container.ensure_root("fresh", suite)
    except container.SetupError as e:
        print("FAIL root: %s" % e)
        print("0 passed, 1 failed")
        return 1
    results.append(("root", True, time.monotonic() - started))

    work = tempfile.mkdtemp(prefix="unitpulse-release-")
    try:
        clone, stage = os.path.join(work, "src"), os.path.join(work, "stage")
        os.mkdir(stage)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        subprocess.run(["git", "clone", "-q", "--no-local", SOURCE_DIR, clone], check=True)
        commit = subprocess.run(["git", "-C", clone, "rev-parse", "HEAD"], check=True,
                                capture_output=True, text=True).stdout.strip()
        archives = os.path.join(container.cache_dir(), "apt-archives-" + suite)
        os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
        args = container.NSPAWN + [
                "-q", "--volatile=overlay", "-D", root, "--bind=%s:/src" % clone,
                "--bind=%s:/stage" % stage, "--bind=%s:/out" % out,
                "--bind=%s:/var/cache/apt/archives" % archives,
                "--chdir=/src", "-E", "CI=true", "-E", "PORT=%d" % free_port(),
                "-E", "LANG=C.UTF-8", "-E", "PATH=" + container.INNER_PATH,
                "--", "bash", "-c", INNER]
        with open(os.path.join(work, "nspawn.log"), "wb") as log:
            subprocess.run(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                           timeout=RUN_TIMEOUT, start_new_session=True)
        try:
            with open(os.path.join(stage, "results"), encoding="utf-8") as f:
                lines = f.read().split("\n")
        except OSError:
            lines = []
        for line in filter(None, lines):
            name, rc, ms = line.split()
            results.append((name, rc == "0", int(ms) / 1000))
            if rc != "0":
                with open(os.path.join(stage, name + ".log"), encoding="utf-8",
                          errors="replace") as f:
                    print("---- %s: the last lines of make %s\n%s"
                          % (name, name, "".join(f.readlines()[-40:])))
        for name in ("test", "run", "deb", "deb-arm64", "fuzzers", "build-debug"):
            if name not in [r[0] for r in results]:
                results.append((name, False, 0.0))
        if all(ok for _, ok, _ in results):
            # Which tree they are of: make test-systemd takes them only for that commit.
            with open(os.path.join(out, "COMMIT"), "w", encoding="utf-8") as f:
                f.write(commit + "\n")
            print("Debian %s: built in %s" % (number, ", ".join(sorted(os.listdir(out)))))
        else:
            with open(os.path.join(work, "nspawn.log"), encoding="utf-8",
                      errors="replace") as f:
                print("---- systemd-nspawn\n" + "".join(f.readlines()[-20:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for name, ok, seconds in results:
        print("%s %-9s on Debian %s  %6.0f s" % ("ok  " if ok else "FAIL", name, number, seconds))
    print("took %.0f s" % (time.monotonic() - started))
    passed = sum(1 for _, ok, _ in results if ok)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
