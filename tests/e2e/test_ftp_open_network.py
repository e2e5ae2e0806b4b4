"""The FTP service on a network strangers can reach: clear-text logins
refused with requireTLSLogin (raw commands, ftplib and curl), a busy FTP port
leaving the web server running."""

import ftplib
import socket
import subprocess
import unittest

import ftpwire
import harness
from ftpwire import PASSWORD

REFUSAL = "530 Login refused: protect the connection with AUTH TLS first"


class TLSOnlyLogins(harness.CorvaneTestCase):
    def setUp(self):
        self.server = self.new_server()
        ftpwire.setup_ftp(self.server, users={"alice": (PASSWORD, "home/alice")}, requireTLSLogin="true")
        self.server.write_file("home/alice/hello.txt", "hello")
        ftpwire.start(self.server)
        self.port = self.server.ftp_port

    def test_clear_text_user_and_pass_are_refused(self):
        with ftpwire.served_control(self.port) as c:
            self.assertEqual(c.cmd("USER alice"), REFUSAL)
            self.assertEqual(c.cmd("PASS " + PASSWORD), REFUSAL)
            self.assertEqual(c.cmd("LIST"), "530 Login authentication failed")
        # ftplib without TLS gets the refusal as an error, before sending the password.
        client = ftplib.FTP(timeout=20)
        client.connect("127.0.0.1", self.port)
        with self.assertRaises(ftplib.error_perm) as refused:
            client.login("alice", PASSWORD)
        self.assertEqual(str(refused.exception), REFUSAL)
        client.close()
        # curl without TLS fails to log in; with it, the file comes.
        url = "ftp://127.0.0.1:%d/hello.txt" % self.port
        plain = subprocess.run(["curl", "--silent", "--user", "alice:" + PASSWORD, url], capture_output=True,
                               timeout=60)
        self.assertNotEqual(plain.returncode, 0)
        protected = subprocess.run(["curl", "--silent", "--show-error", "--ssl-reqd", "--insecure", "--user",
                                    "alice:" + PASSWORD, url], capture_output=True, timeout=60)
        self.assertEqual((protected.returncode, protected.stdout), (0, b"hello"), protected.stderr)

    def test_after_auth_tls_the_login_works(self):
        client = ftpwire.ftplib_tls(self.port, "alice", PASSWORD)
        try:
            self.assertEqual(client.size("hello.txt"), 5)
        finally:
            client.quit()


class BusyPort(harness.CorvaneTestCase):
    def test_ftp_port_in_use_leaves_http_running(self):
        server = self.new_server()
        ftpwire.setup_ftp(server, users={"alice": (PASSWORD, "home/alice")})
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", server.ftp_port))
        holder.listen(1)
        server.start(wait_ports=[server.http_port])
        server.wait_for_log("error.log", "the FTP service stays off")
        self.assertIn("Cannot bind to 127.0.0.1:%d" % server.ftp_port, server.log("error.log"))
        self.assertEqual(server.http_get("/www/index.html")[0], 200)
        self.assertTrue(server.is_running())


if __name__ == "__main__":
    unittest.main()
