"""Password guessing and idle FTP clients: after a run of failed logins an
address is refused for a growing window on every login of the server (an
.htaccess folder, the panel, WebDAV, FTP), other addresses are not affected,
and each refusal lands in log/error.log with address and user. FTP clients
that never log in are disconnected after the login time-out, and one address
gets only so many connections at once.

Each case logs in from an address of its own (any 127.x.y.z reaches the
server listening on 127.0.0.1), since the penalty is counted per address."""

import base64
import http.client
import os
import socket
import time
import unittest

import ftpwire
import harness
import webdavfixture

# Failed logins an address has before the first window (LoginThrottle).
FREE_FAILURES = 10


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class LoginThrottle(harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        webdavfixture.require_mkpasswd()
        server.write_file("cfg/members.htpasswd", "carol:%s\n" % webdavfixture.mkpasswd("carol-pw"))
        server.write_file("site/members/.htaccess", "AuthName Members\nAuthUserFile %s\nRequire valid-user\n"
                          % server.path("cfg/members.htpasswd"))
        server.write_file("site/members/page.txt", "members only")
        ftpwire.setup_ftp(server, users={"alice": (webdavfixture.PASSWORDS["alice"], "homes/alice")})
        server.configure(init={"docPath": server.path("site"), "enableLog": "true"},
                         speed={"htaccess_support": "on"})
        result = server.run("--new-cvadmin-password", input=b"panel-pw\npanel-pw\n")
        assert result.returncode == 0, result.stdout + result.stderr
        ftpwire.start(server)

    def request(self, source, method, path, user, password):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.http_port, timeout=10,
                                          source_address=(source, 0))
        try:
            conn.request(method, path, headers={"Host": "localhost", "Authorization": basic(user, password)})
            response = conn.getresponse()
            response.read()
            return response.status, response.getheader("Retry-After")
        finally:
            conn.close()

    def wait_out(self, attempt, refused):
        """Repeats attempt until its answer is no longer the refusal."""
        return harness.wait_until(lambda: (lambda r: None if r == refused else r)(attempt()), timeout=15,
                                  interval=0.25, message="the end of the penalty window")

    def test_http_logins_are_refused_after_failures(self):
        cases = [
            # source, method, path, user, right password, status when accepted
            ("127.0.0.3", "GET", "/members/page.txt", "carol", "carol-pw", 200),
            ("127.0.0.4", "GET", "/cvadmin/", "cvadmin", "panel-pw", 200),
            ("127.0.0.5", "PROPFIND", "/webdav-users/alice/", "alice", webdavfixture.PASSWORDS["alice"], 207),
        ]
        for source, method, path, user, password, accepted in cases:
            with self.subTest(path=path):
                for _ in range(FREE_FAILURES + 1):
                    self.assertEqual(self.request(source, method, path, user, "guess")[0], 401)
                # Closed now: the right password is not even looked at.
                status, retry_after = self.request(source, method, path, user, password)
                self.assertEqual(status, 429)
                self.assertGreaterEqual(int(retry_after), 1)
                # Another address logs in as usual.
                self.assertEqual(self.request("127.0.0.2", method, path, user, password)[0], accepted)
                # Once the window is over, the right password gets in.
                status = self.wait_out(lambda: self.request(source, method, path, user, password)[0], 429)
                self.assertEqual(status, accepted)
                log = self.server.read_file("log/error.log")
                self.assertIn("Login failed for user %s from %s" % (user, source), log)
                self.assertIn("Login refused for user %s from %s: too many failed logins" % (user, source), log)
                self.assertNotIn("guess", log)
                self.assertNotIn(password, log)

    def test_ftp_logins_are_refused_after_failures(self):
        password = webdavfixture.PASSWORDS["alice"]
        with ftpwire.served_control(self.server.ftp_port, source="127.0.0.6") as c:
            # One connection may not try without end either.
            self.assertTrue(c.cmd("USER alice").startswith("331"))
            for _ in range(FREE_FAILURES + 1):
                self.assertEqual(c.cmd("PASS guess"), "530 Login authentication failed")
            refused = c.cmd("PASS " + password)
            self.assertTrue(refused.startswith("530 Too many failed logins from your address"), refused)
            with ftpwire.served_control(self.server.ftp_port, source="127.0.0.2") as other:
                self.assertEqual(other.login("alice", password), "230 OK. Current directory is /")

            def attempt():
                reply = c.cmd("PASS " + password)
                return None if reply.startswith("530 Too many") else reply
            self.assertEqual(harness.wait_until(attempt, timeout=15, interval=0.25, message="window end"),
                             "230 OK. Current directory is /")
        log = self.server.read_file("log/error.log")
        self.assertIn("FTP login failed for user alice from 127.0.0.6", log)
        self.assertIn("FTP login refused for user alice from 127.0.0.6: too many failed logins", log)
        self.assertNotIn(password, log)


class AnonymousFTP(unittest.TestCase):
    def test_guessing_a_users_password_is_slowed_down_too(self):
        webdavfixture.require_mkpasswd()
        server = harness.CorvaneServer()
        self.addCleanup(server.cleanup)
        ftpwire.setup_ftp(server, users={"alice": (ftpwire.PASSWORD, "homes/alice")}, allowAnonymous="true",
                          docPath="anon")
        os.makedirs(server.path("anon"))
        server.write_file("homes/alice/mine.txt", "alice's")
        ftpwire.start(server)
        with ftpwire.served_control(server.ftp_port, source="127.0.0.9") as c:
            # A wrong password still gets the anonymous login, but counts.
            for _ in range(FREE_FAILURES + 1):
                self.assertEqual(c.login("alice", "guess"), "230 OK. Current directory is /")
                self.assertEqual(c.cmd("SIZE mine.txt")[:3], "550")
            # Closed now: even the right password only gets the anonymous home.
            self.assertEqual(c.login("alice", ftpwire.PASSWORD), "230 OK. Current directory is /")
            self.assertEqual(c.cmd("SIZE mine.txt")[:3], "550")
        with ftpwire.served_control(server.ftp_port, source="127.0.0.2") as other:
            self.assertEqual(other.login("alice", ftpwire.PASSWORD), "230 OK. Current directory is /")
            self.assertEqual(other.cmd("SIZE mine.txt"), "213 7")
        self.assertIn("FTP login refused for user alice from 127.0.0.9", server.read_file("log/error.log"))


class FTPClientsThatNeverLogIn(unittest.TestCase):
    def setUp(self):
        webdavfixture.require_mkpasswd()
        self.server = harness.CorvaneServer()
        ftpwire.setup_ftp(self.server, users={"alice": (ftpwire.PASSWORD, "homes/alice")}, parallelRequests=4,
                          loginTimeout=2, connectionsPerAddress=2)
        ftpwire.start(self.server)

    def tearDown(self):
        self.server.cleanup()

    def test_login_timeout_frees_the_worker(self):
        with ftpwire.served_control(self.server.ftp_port, timeout=30) as idle:
            started = time.monotonic()
            # Commands before the login do not put the deadline off.
            while time.monotonic() - started < 1.0:
                self.assertEqual(idle.cmd("NOOP")[:3], "200")
                time.sleep(0.2)
            self.assertEqual(idle.reply(), "421 Login timeout, closing control connection")
            self.assertEqual(idle.reply(), "")
        # Nor does a command line whose bytes trickle in.
        with ftpwire.served_control(self.server.ftp_port, timeout=30) as slow:
            slow.sock.settimeout(0.3)
            received = b""
            for _ in range(40):
                slow.sock.sendall(b"N")
                try:
                    received = slow.sock.recv(200)
                except socket.timeout:
                    continue
                break
            self.assertTrue(received.startswith(b"421 Login timeout"), received)
        # A client that logs in in time keeps its connection past the login time-out.
        with ftpwire.served_control(self.server.ftp_port, timeout=30) as user:
            self.assertEqual(user.login("alice", ftpwire.PASSWORD), "230 OK. Current directory is /")
            time.sleep(3)
            self.assertEqual(user.cmd("PWD"), '257 "/" is your current location')
        self.server.wait_for_log("error.log", "FTP-Client 127.0.0.1: no login within 2 seconds, disconnected")

    def test_connections_per_address_are_limited(self):
        first = ftpwire.served_control(self.server.ftp_port, source="127.0.0.7")
        second = ftpwire.served_control(self.server.ftp_port, source="127.0.0.7")
        try:
            with ftpwire.Control(self.server.ftp_port, source="127.0.0.7") as third:
                self.assertEqual(third.greeting, "421 Too many connections from your address")
                self.assertEqual(third.reply(), "")
            # Another address still finds a free worker.
            with ftpwire.served_control(self.server.ftp_port, source="127.0.0.8") as other:
                self.assertEqual(other.login("alice", ftpwire.PASSWORD), "230 OK. Current directory is /")
        finally:
            first.close()
            second.close()
        self.server.wait_for_log("error.log", "FTP-Client 127.0.0.7 refused: already 2 connections from this address")


if __name__ == "__main__":
    unittest.main()
