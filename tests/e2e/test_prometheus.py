"""A real Prometheus server scraping the exporter, with the shipped configuration and rules."""

import calendar
import json
import os
import re
import shutil
import time
import urllib.parse
import urllib.request

import harness
from harness import ExporterTestCase

DEPLOY = os.path.join(harness.SOURCE_DIR, "deploy")

# Activation times as systemctl prints them, and their Unix seconds.
SSH_SINCE = "Tue 2026-12-15 21:33:30 UTC"
SSH_RESTARTED = "Tue 2026-12-15 22:00:05 UTC"
CRON_SINCE = "Mon 2026-12-14 08:00:00 UTC"


def unix(since):
    return calendar.timegm(time.strptime(since, "%a %Y-%m-%d %H:%M:%S UTC"))


# Loopback only: a proxy from the environment must not see these requests.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class PrometheusTest(ExporterTestCase):

    def setUp(self):
        super().setUp()
        self.prometheus_bin = shutil.which("prometheus")
        if not self.prometheus_bin:
            self.skipTest("prometheus not installed (Debian package prometheus, see scripts/deps)")

    def config(self, exporter_port):
        """The shipped prometheus.yml with a 1 s scrape and rule interval, the exporter's test
        port and the shipped rules by their full path."""
        with open(os.path.join(DEPLOY, "prometheus.yml"), encoding="utf-8") as f:
            text = f.read()
        for old, new in [("scrape_interval: 15s", "scrape_interval: 1s"),
                         ("evaluation_interval: 15s", "evaluation_interval: 1s"),
                         ("- rules.yml", "- " + json.dumps(os.path.join(DEPLOY, "rules.yml"))),
                         ('"localhost:9105"', '"127.0.0.1:%d"' % exporter_port)]:
            self.assertEqual(text.count(old), 1, "deploy/prometheus.yml lost %r" % old)
            text = text.replace(old, new)
        path = os.path.join(self.tmp, "prometheus.yml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def start_prometheus(self, config):
        """Prometheus with the configuration file config, on a free port; waits until ready."""
        self.api_port = harness.free_port()
        self.prometheus = self.start(
            ["--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(self.tmp, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.api_port],
            binary=self.prometheus_bin, argv0="prometheus",
            env={"PATH": "/usr/bin:/bin", "HOME": self.tmp, "TZ": "UTC"})

        def ready():
            with _opener.open("http://127.0.0.1:%d/-/ready" % self.api_port, timeout=2) as r:
                return r.status == 200
        self.wait_for(ready, 15, "Prometheus ready")

    def api(self, path, **params):
        """GET of the HTTP API; returns the "data" member of a successful answer."""
        url = "http://127.0.0.1:%d%s?%s" % (self.api_port, path, urllib.parse.urlencode(params))
        with _opener.open(url, timeout=5) as response:
            answer = json.load(response)
        self.assertEqual(answer["status"], "success", answer)
        return answer["data"]

    def query(self, expr):
        """An instant query: {service label (or None): value}, with the labels checked."""
        data = self.api("/api/v1/query", query=expr)
        self.assertEqual(data["resultType"], "vector", data)
        values = {}
        for sample in data["result"]:
            labels = dict(sample["metric"])
            service = labels.pop("service", None)
            labels.pop("__name__", None)
            self.assertEqual(labels, {"job": "unitpulse", "instance": self.target}, sample)
            self.assertNotIn(service, values, data)
            values[service] = float(sample["value"][1])
        return values

    def wait_for(self, condition, timeout, what):
        """Waits until condition() is true; fails with the last value and Prometheus's log."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                result = condition()
            except OSError as e:  # not listening yet, or the answer broke off
                result = e
            if result is True:
                return
            if time.monotonic() >= deadline or not self.prometheus.running():
                self.fail("%s: not within %.0fs (last: %r)\nprometheus:\n%s"
                          % (what, timeout, result, self.prometheus.stderr()[-3000:]))
            time.sleep(0.2)

    def test_prometheus_reads_every_series(self):
        exporter, port = self.start_serving(
            {"ssh": ("active", SSH_SINCE), "cron": ("failed", CRON_SINCE)},
            port=harness.free_port())
        self.target = "127.0.0.1:%d" % port
        self.start_prometheus(self.config(port))

        # The service series exist from the first poll on (about 10 s after the start); two
        # samples of each mean two scrapes after it.
        self.wait_for(lambda: self.query("count_over_time(systemd_service_status[1m]) >= 2")
                      .keys() == {"ssh", "cron"}, 20, "two scrapes after the first poll")
        self.assertEqual(self.query("up"), {None: 1.0})
        self.assertEqual(self.query("systemd_service_status"), {"ssh": 1.0, "cron": 0.0})
        self.assertEqual(self.query("systemd_service_last_change"),
                         {"ssh": unix(SSH_SINCE), "cron": unix(CRON_SINCE)})
        self.assertEqual(self.query("systemd_service_restarted"), {"ssh": 0.0, "cron": 0.0})

        # The shipped rules load and evaluate here; the recording rule keeps running units.
        groups = self.api("/api/v1/rules")["groups"]
        rules = [r for g in groups for r in g["rules"]]
        self.assertEqual(len(rules), 6, groups)
        self.assertEqual([r for r in rules if r["health"] == "err"], [], groups)
        self.wait_for(lambda: self.query("service:systemd_service_last_change:running")
                      == {"ssh": unix(SSH_SINCE)}, 5, "the recording rule")

        # A later activation time: the next poll (10 s after the first) sees the restart.
        self.systemctl.active("ssh", SSH_RESTARTED)
        self.wait_for(lambda: self.query("systemd_service_restarted")
                      == {"ssh": 1.0, "cron": 0.0}, 15, "ssh restarted")
        self.assertEqual(self.query("systemd_service_last_change")["ssh"], unix(SSH_RESTARTED))
        exporter.wait_for_line("服务 ssh 检测到重启", timeout=1)

        # Once the rules count the restart, a query over the recent past sees it too.
        self.wait_for(lambda: self.query("service:systemd_service_restarts:changes15m")
                      == {"ssh": 1.0}, 10, "the restart counted by the rules")
        self.check_dashboard()

    def evaluate(self, expr):
        """An instant query: [(labels without job and instance, value)], the two checked."""
        data = self.api("/api/v1/query", query=expr)
        self.assertEqual(data["resultType"], "vector", data)
        found = []
        for sample in data["result"]:
            labels = dict(sample["metric"])
            labels.pop("__name__", None)
            for name, value in (("job", "unitpulse"), ("instance", self.target)):
                self.assertEqual(labels.pop(name, value), value, sample)
            found.append((labels, float(sample["value"][1])))
        return found

    def check_dashboard(self):
        """Every query of deploy/dashboard.json, with its variables set as Grafana sets them for
        "All", returns the series its panel is meant to show at this point of the test (after
        the restart of ssh)."""
        with open(os.path.join(DEPLOY, "dashboard.json"), encoding="utf-8") as f:
            dashboard = json.load(f)
        values = {"job": "unitpulse", "instance": ".*", "service": ".*", "__range": "1m",
                  "__rate_interval": "1m", "__interval": "1s"}

        def expand(expr):
            def one(m):
                name = m.group(1) or m.group(2)
                self.assertIn(name, values, "unknown variable in %r" % expr)
                return values[name]
            return re.sub(r"\$\{(\w+)\}|\$(\w+)", one, expr)

        def by_service(found):
            self.assertTrue(all(set(labels) == {"service"} for labels, _ in found), found)
            return {labels["service"]: value for labels, value in found}

        now = time.time()
        ago = lambda since: lambda v: abs(v - (now - unix(since))) < 120
        positive = lambda found: len(found) == 1 and found[0][0] == {} and found[0][1] > 0
        expected = {
            ("Watched services", "A"): lambda f: by_service(f) == {"ssh": 1, "cron": 0},
            ("Watched services", "B"): lambda f: (by_service(f).keys() == {"ssh", "cron"} and
                                                  ago(SSH_RESTARTED)(by_service(f)["ssh"]) and
                                                  ago(CRON_SINCE)(by_service(f)["cron"])),
            ("Watched services", "C"): lambda f: by_service(f) == {"ssh": 1, "cron": 0},
            ("Watched services", "D"): lambda f: by_service(f) == {"ssh": 1, "cron": 0},
            ("Running over time", "A"): lambda f: by_service(f) == {"ssh": 1, "cron": 0},
            ("Restarts seen", "A"): lambda f: by_service(f) == {"ssh": 1},
            ("Scraped", "A"): lambda f: f == [({}, 1.0)],
            ("Scrape duration", "A"): positive,
            ("Scrapes by status code", "A"): lambda f: (
                {labels["code"]: value > 0 for labels, value in f}
                == {"200": True, "500": False, "503": False}),
            # Under qemu's user-mode emulator /proc/self/stat (ours, as qemu answers it) shows
            # no resident memory: the series is there, its value 0.
            ("Exporter resources", "A"): (
                (lambda f: len(f) == 1 and f[0][1] == 0) if os.environ.get("UNITPULSE_EMULATOR")
                else positive),
            ("Exporter resources", "B"): lambda f: len(f) == 1 and f[0][1] >= 0,
        }
        queries = {}
        for panel in dashboard["panels"]:
            for target in panel.get("targets", []):
                key = (panel["title"], target["refId"])
                self.assertNotIn(key, queries)
                queries[key] = expand(target["expr"])
        self.assertEqual(set(queries), set(expected), "the panels' queries and the test's")

        def wrong():
            """{panel: what its query returned} of the panels not showing what they should."""
            found = {key: self.evaluate(expr) for key, expr in queries.items()}
            bad = {key: f for key, f in found.items() if not expected[key](f)}
            return True if not bad else bad
        # A query over the recent past may see the restart a moment after the rules did.
        self.wait_for(wrong, 10, "every panel's series")

        # The variables' label_values(selector, label) queries offer what this test scrapes.
        offered = {}
        for variable in dashboard["templating"]["list"]:
            if variable["type"] != "query":
                continue
            m = re.fullmatch(r"label_values\((.+), (\w+)\)", variable["query"]["query"])
            self.assertIsNotNone(m, variable)
            data = self.api("/api/v1/query", query=expand(m.group(1)))
            offered[variable["name"]] = sorted({s["metric"][m.group(2)] for s in data["result"]})
        self.assertEqual(offered, {"job": ["unitpulse"], "instance": [self.target],
                                   "service": ["cron", "ssh"]})

    def test_service_target_label(self):
        # A target label "service" pushes the exporter's aside, to exported_service, unless the
        # job honours the exporter's labels or moves it back as README.md shows.
        with open(os.path.join(harness.SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            m = re.search(r"```yaml\n(    metric_relabel_configs:\n.*?)```", f.read(), re.S)
        self.assertIsNotNone(m, "README.md lost its metric_relabel_configs block")
        exporter, port = self.start_serving(
            {"ssh": ("active", SSH_SINCE), "cron": ("failed", CRON_SINCE)},
            port=harness.free_port())
        config = ("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                  "rule_files:\n  - %s\nscrape_configs:\n"
                  % json.dumps(os.path.join(DEPLOY, "rules.yml")))
        # The README's block ends the last job.
        for job, extra in (("plain", ""), ("honoured", "    honor_labels: true\n"),
                           ("relabelled", "")):
            config += ('  - job_name: %s\n%s    static_configs:\n'
                       '      - targets: ["127.0.0.1:%d"]\n        labels:\n'
                       '          service: web\n' % (job, extra, port))
        config += m.group(1)
        path = os.path.join(self.tmp, "prometheus.yml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(config)
        self.start_prometheus(path)

        # job -> the service and exported_service values of a service family, of the recording
        # rule, and the service value of a process family.
        watched = ["cron", "ssh"]
        cases = {
            "plain": (["web"], watched, ["web"], ["web"]),
            "honoured": (watched, [], ["ssh"], ["web"]),
            "relabelled": (watched, [], ["ssh"], ["web"]),
        }

        def labels(expr, name):
            found = self.api("/api/v1/query", query=expr)["result"]
            return sorted({s["metric"][name] for s in found if name in s["metric"]})

        def got():
            return {job: (labels('systemd_service_status{job="%s"}' % job, "service"),
                          labels('systemd_service_status{job="%s"}' % job, "exported_service"),
                          labels('service:systemd_service_last_change:running{job="%s"}'
                                 % job, "service"),
                          labels('process_start_time_seconds{job="%s"}' % job, "service"))
                    for job in cases}
        self.wait_for(lambda: got() == cases or got(), 25, "the labels of every job")
