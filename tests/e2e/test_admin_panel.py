"""The administration panel /cvadmin/: the figures of status.json (each one
moves when the thing it counts happens), the metrics in the Prometheus text
format, the user changes written to cfg/ftpuser.txt with their defences, and
the page itself rendered by a headless Chromium."""

import base64
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import dnstest
import ftpwire
import harness

PANEL_PASSWORD = "panel-pw"
# The third job's command is longer than a formatted text may be: the JSON
# and the metrics still hold it whole.
LONG_COMMAND = "true " + "x" * 1500
CRONTAB = "@start * * * * exec true\n@start * * * * exec /no/such/program\n@start * * * * exec %s\n" % LONG_COMMAND
FAILING_SCRIPT = "<?php http_response_code(500); echo 'broken';\n"


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


PANEL_LOGIN = {"Authorization": basic("cvadmin", PANEL_PASSWORD)}


def set_panel_password(server):
    result = server.run("--new-cvadmin-password", input=("%s\n%s\n" % (PANEL_PASSWORD, PANEL_PASSWORD)).encode())
    assert result.returncode == 0, result


def status(server):
    """status.json; a reload after a user change may briefly close the port."""
    def attempt():
        try:
            return server.http_request("GET", "/cvadmin/status.json", headers=PANEL_LOGIN)
        except OSError:
            return None
    code, _, body = harness.wait_until(attempt, timeout=30, message="status.json")
    assert code == 200, (code, body)
    return json.loads(body)


def change_users(server, fields, headers=None):
    sent = {"X-Corvane-Panel": "1", "Content-Type": "application/x-www-form-urlencoded"}
    sent.update(PANEL_LOGIN)
    sent.update(headers or {})
    code, _, body = server.http_request("POST", "/cvadmin/users", headers=sent, body=urllib.parse.urlencode(fields))
    return code, json.loads(body) if body.startswith(b"{") else body


def figure(path):
    """A function reading one figure of status.json by its path."""
    def read(server):
        value = status(server)
        for key in path:
            value = value[key]
        return value
    return read


def pool(name, key):
    return lambda server: next(p for p in status(server)["php"] if p["pool"] == name)[key]


@unittest.skipUnless(shutil.which("mkpasswd"), "mkpasswd (Debian package whois) is missing")
class PanelStatusTest(harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        cls.upstream = dnstest.Dnsmasq(["/cached.test/10.1.2.3"])
        cls.dns_port = dnstest.free_dns_port()
        server.configure(https=True, init={"docPath": "www", "enableLog": "true"}, speed={"keep_alive": "true", "threads": 4},
                         dns={"dnsServerIP": dnstest.HOST, "dnsPort": cls.dns_port, "enableDNSCache": "true",
                              "dnsForwardTo": "%s:%d" % (dnstest.HOST, cls.upstream.port)})
        server.ftp_port = harness.free_port()
        harness.write_settings(server.path("cfg/ftp.txt"), {
            "enableFTPServer": "true", "ftpHost": "127.0.0.1", "ftpPort": server.ftp_port, "parallelRequests": 2})
        server.write_file("cfg/ftpuser.txt", "# users\r\n")
        server.write_file("cfg/crontab.txt", CRONTAB)
        server.write_file("www/fail.php", FAILING_SCRIPT)
        set_panel_password(server)
        server.start("--with-dns-server", wait_ports=[server.http_port, server.https_port, server.ftp_port])

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.upstream.stop()

    def assertMoves(self, read, action, more=1):
        """The figure grows by at least `more` once action happened."""
        before = read(self.server)
        action()
        harness.wait_until(lambda: read(self.server) >= before + more, timeout=20,
                           message="figure to move from %r" % before)

    def test_request_figures_move_with_requests(self):
        cases = [
            ("requests", figure(["http", "requests"]), lambda: self.server.http_get("/index.html")),
            ("static duration", figure(["http", "durations", "static", "count"]),
             lambda: self.server.http_get("/index.html")),
            ("bytes", figure(["http", "bytes_out"]), lambda: self.server.http_get("/index.html")),
            ("4xx", figure(["http", "client_errors"]), lambda: self.server.http_get("/no-such-page.html")),
            ("5xx", figure(["http", "server_errors"]), lambda: self.server.http_get("/fail.php")),
            ("script duration", figure(["http", "durations", "script", "count"]),
             lambda: self.server.http_get("/fail.php")),
            ("php-cgi served", pool("php-cgi", "served"), lambda: self.server.http_get("/info.php")),
        ]
        for name, read, action in cases:
            with self.subTest(name):
                self.assertMoves(read, action)

    def test_rates_and_uptime(self):
        for _ in range(20):
            self.server.http_get("/index.html")
        harness.wait_until(lambda: status(self.server)["http"]["requests_per_second"] > 0, timeout=20,
                           message="a request rate")
        first = status(self.server)["uptime_seconds"]
        harness.wait_until(lambda: status(self.server)["uptime_seconds"] > first, timeout=20, message="uptime")

    def test_open_and_idle_connections(self):
        read_open, read_idle = figure(["http", "connections_open"]), figure(["http", "connections_idle"])
        kept = http.client.HTTPConnection("127.0.0.1", self.server.http_port, timeout=10)
        try:
            kept.request("GET", "/index.html")
            kept.getresponse().read()
            harness.wait_until(lambda: read_idle(self.server) >= 1, timeout=20, message="an idle connection")
            self.assertGreaterEqual(read_open(self.server), 2)   # the kept one and the status request's
        finally:
            kept.close()
        harness.wait_until(lambda: read_idle(self.server) == 0, timeout=20, message="no idle connection")

    def test_ftp_sessions(self):
        read = figure(["ftp", "sessions"])
        client = ftpwire.served_control(self.server.ftp_port)
        try:
            harness.wait_until(lambda: read(self.server) >= 1, timeout=20, message="an FTP session")
        finally:
            client.close()
        harness.wait_until(lambda: read(self.server) == 0, timeout=20, message="no FTP session")

    def test_dns_queries_and_cache_hits(self):
        self.assertMoves(figure(["dns", "queries"]), lambda: dnstest.query(self.dns_port, "cached.test."))
        hits = figure(["dns", "cache_hits"])
        self.assertMoves(hits, lambda: dnstest.query(self.dns_port, "cached.test."))
        self.assertGreater(status(self.server)["dns"]["cache_hit_rate"], 0)

    def test_jobs_certificates_logs_and_users(self):
        jobs = harness.wait_until(lambda: len(status(self.server)["jobs"]) == 3 and status(self.server)["jobs"],
                                  timeout=30, message="the three start jobs")
        by_name = {job["job"]: job for job in jobs}
        self.assertTrue(by_name["true"]["ok"])
        self.assertGreater(by_name["true"]["last_run"], 0)
        self.assertFalse(by_name["/no/such/program"]["ok"])
        self.assertEqual(by_name["/no/such/program"]["failures"], 1)
        self.assertTrue(by_name[LONG_COMMAND]["ok"])
        code, _, metrics = self.server.http_request("GET", "/cvadmin/metrics", headers=PANEL_LOGIN)
        self.assertIn(('corvane_job_last_run_success{job="%s"} 1\n' % LONG_COMMAND).encode(), metrics)

        certificates = status(self.server)["certificates"]
        self.assertTrue(certificates, "the self-signed certificate of the first start")
        self.assertGreater(certificates[0]["days_left"], 30)

        self.server.http_get("/index.html?panel-access-line")
        harness.wait_until(lambda: any("panel-access-line" in line for line in status(self.server)["logs"]["access"]),
                           timeout=20, message="the access line in the panel")
        harness.wait_until(lambda: status(self.server)["logs"]["error"], timeout=20, message="error lines")

    def test_the_panel_needs_its_login(self):
        for path in ("/cvadmin/status.json", "/cvadmin/metrics", "/cvadmin/users"):
            with self.subTest(path):
                code, _, _ = self.server.http_request("GET", path)
                self.assertEqual(code, 401)
                code, _, _ = self.server.http_request("GET", path, headers={"Authorization": basic("cvadmin", "wrong")})
                self.assertEqual(code, 401)


@unittest.skipUnless(shutil.which("mkpasswd"), "mkpasswd (Debian package whois) is missing")
class PanelUsersTest(harness.CorvaneTestCase):
    def start(self):
        server = self.new_server()
        server.configure(webdav={"deleteRecursive": "false"})
        os.makedirs(server.path("homes/alice"))
        self.original = "# WebDAV and FTP users\r\nalice ; %s ; %s\r\n" % (ftpwire.sha512_hash("alice-pw"),
                                                                          server.path("homes/alice"))
        server.write_file("cfg/ftpuser.txt", self.original, mode=0o600)
        set_panel_password(server)
        server.start()
        return server

    def webdav_login(self, server, user, password):
        try:
            code, _, _ = server.http_request("PROPFIND", "/webdav-users/%s/" % user, headers={
                "Authorization": basic(user, password), "Depth": "0"})
        except OSError:
            return None   # the reload after a change
        return code

    def try_change(self, server, fields):
        try:
            return change_users(server, fields)
        except OSError:
            return None

    def test_add_change_and_remove_a_user(self):
        server = self.start()
        os.makedirs(server.path("homes/bob"))
        code, answer = change_users(server, {"action": "add", "name": "bob", "password": "bob-pw",
                                             "home": server.path("homes/bob")})
        self.assertEqual((code, answer["ok"]), (200, True), answer)
        text = server.read_file("cfg/ftpuser.txt")
        self.assertTrue(text.startswith(self.original), text)
        self.assertRegex(text[len(self.original):], r"^bob;\$6\$[^;]+;%s\r\n$" % server.path("homes/bob"))
        self.assertEqual(os.stat(server.path("cfg/ftpuser.txt")).st_mode & 0o777, 0o600)
        self.assertIn({"name": "bob", "home": server.path("homes/bob")}, status(server)["users"])
        # The server reloads and the new user logs in.
        harness.wait_until(lambda: self.webdav_login(server, "bob", "bob-pw") == 207, timeout=30,
                           message="the new user's login")

        code, answer = harness.wait_until(
            lambda: self.try_change(server, {"action": "password", "name": "alice", "password": "new-pw"}),
            timeout=30, message="the password change")
        self.assertEqual(code, 200, answer)
        harness.wait_until(lambda: self.webdav_login(server, "alice", "new-pw") == 207, timeout=20,
                           message="the new password")
        self.assertEqual(self.webdav_login(server, "alice", "alice-pw"), 401)

        code, answer = harness.wait_until(lambda: self.try_change(server, {"action": "remove", "name": "bob"}),
                                          timeout=30, message="the removal")
        self.assertEqual(code, 200, answer)
        self.assertNotIn("bob", server.read_file("cfg/ftpuser.txt"))
        self.assertEqual([u["name"] for u in status(server)["users"]], ["alice"])

    def test_changes_that_are_refused(self):
        server = self.start()
        cases = [
            ("no panel header", {"action": "remove", "name": "alice"}, {"X-Corvane-Panel": ""}, 403),
            ("foreign origin", {"action": "remove", "name": "alice"}, {"Origin": "http://evil.example"}, 403),
            ("cross-site fetch", {"action": "remove", "name": "alice"}, {"Sec-Fetch-Site": "cross-site"}, 403),
            ("no login", {"action": "remove", "name": "alice"}, {"Authorization": ""}, 401),
            ("bad name", {"action": "add", "name": "../x", "password": "pw"}, {}, 400),
            ("line break", {"action": "add", "name": "x\nroot", "password": "pw"}, {}, 400),
            ("relative home", {"action": "add", "name": "carl", "password": "pw", "home": "etc"}, {}, 400),
            ("existing", {"action": "add", "name": "alice", "password": "pw"}, {}, 409),
            ("unknown user", {"action": "password", "name": "nobody", "password": "pw"}, {}, 404),
            ("unknown action", {"action": "drop", "name": "alice"}, {}, 400),
        ]
        for name, fields, headers, expected in cases:
            with self.subTest(name):
                sent = {k: v for k, v in headers.items() if v}
                if headers.get("X-Corvane-Panel") == "":
                    code, _, _ = server.http_request("POST", "/cvadmin/users", body=urllib.parse.urlencode(fields),
                                                     headers=dict(PANEL_LOGIN, **{
                                                         "Content-Type": "application/x-www-form-urlencoded"}))
                elif headers.get("Authorization") == "":
                    code, _, _ = server.http_request("POST", "/cvadmin/users", body=urllib.parse.urlencode(fields),
                                                     headers={"X-Corvane-Panel": "1"})
                else:
                    code, _ = change_users(server, fields, sent)
                self.assertEqual(code, expected)
        code, _, _ = server.http_request("GET", "/cvadmin/users", headers=PANEL_LOGIN)
        self.assertEqual(code, 405)
        self.assertEqual(server.read_file("cfg/ftpuser.txt"), self.original)


class PanelMetricsTest(harness.CorvaneTestCase):
    def start(self, **init):
        server = self.new_server()
        server.configure(init=init)
        set_panel_password(server)
        server.start()
        return server

    def families(self, server, headers=PANEL_LOGIN):
        from prometheus_client.parser import text_string_to_metric_families
        code, answer_headers, body = server.http_request("GET", "/cvadmin/metrics", headers=headers)
        self.assertEqual(code, 200, body)
        self.assertTrue(answer_headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        return {family.name: family for family in text_string_to_metric_families(body.decode())}

    def value(self, families, family, sample_name, **labels):
        for sample in families[family].samples:
            if sample.name == sample_name and all(sample.labels.get(k) == v for k, v in labels.items()):
                return sample.value
        raise AssertionError("no sample %s %r" % (sample_name, labels))

    def test_metrics_parse_and_count(self):
        try:
            import prometheus_client  # noqa: F401
        except ImportError:
            self.fail("python3-prometheus-client is missing (scripts/setup.sh installs it)")
        server = self.start()
        before = self.families(server)
        for name in before:
            self.assertTrue(name.startswith("corvane_"), name)
        self.assertEqual(before["corvane_http_request_duration_seconds"].type, "histogram")
        for family in ("corvane_uptime_seconds", "corvane_http_response_bytes", "corvane_http_connections_open",
                       "corvane_php_workers", "corvane_ftp_sessions", "corvane_dns_queries",
                       "corvane_certificate_expiry_timestamp_seconds"):
            self.assertIn(family, before)
        requests = self.value(before, "corvane_http_requests", "corvane_http_requests_total")
        static = self.value(before, "corvane_http_request_duration_seconds",
                            "corvane_http_request_duration_seconds_count", handler="static")
        for _ in range(3):
            server.http_get("/index.html")
        after = self.families(server)
        self.assertGreaterEqual(self.value(after, "corvane_http_requests", "corvane_http_requests_total"), requests + 3)
        self.assertGreaterEqual(self.value(after, "corvane_http_request_duration_seconds",
                                           "corvane_http_request_duration_seconds_bucket", handler="static",
                                           le="+Inf"), static + 3)

    def test_loopback_without_login_only_when_allowed(self):
        try:
            import prometheus_client  # noqa: F401
        except ImportError:
            self.fail("python3-prometheus-client is missing (scripts/setup.sh installs it)")
        closed = self.start()
        self.assertEqual(closed.http_request("GET", "/cvadmin/metrics")[0], 401)
        opened = self.start(metricsFromLoopback="true")
        self.assertIn("corvane_http_requests", self.families(opened, headers={}))
        # Only the metrics: the rest of the panel keeps its login.
        self.assertEqual(opened.http_request("GET", "/cvadmin/status.json")[0], 401)


def chromium():
    for name in ("chromium", "chromium-browser"):
        if shutil.which(name):
            return shutil.which(name)
    return None


@unittest.skipUnless(shutil.which("mkpasswd"), "mkpasswd (Debian package whois) is missing")
class PanelPageTest(harness.CorvaneTestCase):
    """The page in a real browser: its script fetched status.json and filled
    the figures (read from the DOM after the script ran; a screenshot is
    kept in CORVANE_SCREENSHOT_DIR when that is set)."""

    def test_panel_renders_its_figures(self):
        browser = chromium()
        if browser is None:
            self.fail("chromium is missing (scripts/setup.sh installs it)")
        server = self.new_server()
        server.configure(init={"docPath": "www", "enableLog": "true"})
        server.write_file("cfg/ftpuser.txt", "carol;%s;\n" % ftpwire.sha512_hash("carol-pw"))
        set_panel_password(server)
        server.start()
        for _ in range(5):
            server.http_get("/index.html?from-the-test")
        profile = tempfile.mkdtemp(prefix="corvane-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        url = "http://cvadmin:%s@127.0.0.1:%d/cvadmin/" % (PANEL_PASSWORD, server.http_port)
        shots = os.environ.get("CORVANE_SCREENSHOT_DIR") or profile
        path = os.path.join(shots, "panel.png")
        # One browser run: the page with its script run, then its DOM and a picture.
        result = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--user-data-dir=" + profile, "--virtual-time-budget=5000", "--window-size=1280,1400",
                                 "--screenshot=" + path, "--dump-dom", url],
                                capture_output=True, timeout=240, cwd=profile)
        dom = result.stdout.decode("utf-8", "replace")
        self.assertIn('id="requests"', dom, result.stderr.decode()[-2000:])
        self.assertNotIn("Loading the status", dom)
        self.assertRegex(dom, r'<dd id="requests">\d+</dd>')
        self.assertRegex(dom, r'<dd id="uptime">\d+ h \d+ min \d+ s</dd>')
        self.assertIn("<td>carol</td>", dom)
        self.assertIn("from-the-test", dom)
        self.assertIn("<td>php-cgi</td>", dom)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
