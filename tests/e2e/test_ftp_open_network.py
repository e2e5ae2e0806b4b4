"""The FTP service on a network strangers can reach: clear-text logins
refused with requireTLSLogin (raw commands, ftplib, curl and lftp), STAT and
ABOR answered during a large transfer, many sessions at once, a busy FTP port
leaving the web server running."""

import ftplib
import socket
import subprocess
import threading
import time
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
        # lftp: refused without TLS, served with it.
        base = "set net:max-retries 1; set net:timeout 10; open -u alice,'%s' -p %d 127.0.0.1; cat hello.txt" % (
            PASSWORD, self.port)
        plain = subprocess.run(["lftp", "-c", "set ftp:ssl-allow false; " + base], capture_output=True, text=True,
                               timeout=120)
        self.assertNotEqual(plain.returncode, 0)
        self.assertIn("AUTH TLS first", plain.stderr)
        tls = subprocess.run(["lftp", "-c", "set ssl:verify-certificate false; set ftp:ssl-force true; " + base],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual((tls.returncode, tls.stdout), (0, "hello"), tls.stderr)


class Transfers(harness.CorvaneTestCase):
    def setUp(self):
        self.server = self.new_server()
        ftpwire.setup_ftp(self.server, users={"alice": (PASSWORD, "home/alice")}, parallelRequests=40,
                          connectionsPerAddress=0)
        # 256 MB without using the disk: far more than a slow reader takes in the test.
        with open(self.server.path("home/alice/big.bin"), "wb") as f:
            f.truncate(256 * 1024 * 1024)
        self.server.write_file("home/alice/small.txt", "small")
        ftpwire.start(self.server)
        self.port = self.server.ftp_port

    def test_stat_and_abor_during_a_large_transfer(self):
        client = ftpwire.ftplib_tls(self.port, "alice", PASSWORD)
        self.addCleanup(client.close)
        data = client.transfercmd("RETR big.bin")
        received = []
        done = threading.Event()

        def drain():  # a slow reader, as a client busy with other things
            try:
                while True:
                    chunk = data.recv(65536)
                    if not chunk:
                        break
                    received.append(len(chunk))
                    time.sleep(0.01)
            except OSError:
                pass
            done.set()
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        harness.wait_until(lambda: sum(received) > 0, timeout=20, message="the first bytes")
        client.putcmd("STAT")
        status = client.getmultiline()
        self.assertRegex(status, r"^213-Status of big\.bin:\n \d+ bytes of 268435456 transferred\n213 End of status$")
        self.assertEqual(client.sendcmd("NOOP"), "200 OK")
        with self.assertRaisesRegex(ftplib.error_perm, "^503 A transfer is in progress"):
            client.sendcmd("PWD")
        client.putcmd("ABOR")
        self.assertEqual(client.getline(), "426 Transfer aborted")
        self.assertEqual(client.getline(), "226 ABOR command successful")
        self.assertTrue(done.wait(20), "the data connection was not closed")
        self.assertLess(sum(received), 256 * 1024 * 1024)
        data.close()
        # The session goes on.
        self.assertEqual(client.size("small.txt"), 5)
        self.assertEqual(client.sendcmd("ABOR"), "225 No transfer to abort")
        client.quit()

    def test_many_sessions_at_once(self):
        clients = []
        try:
            for _ in range(30):
                clients.append(ftpwire.ftplib_tls(self.port, "alice", PASSWORD))
            for client in clients:
                chunks = []
                client.retrbinary("RETR small.txt", chunks.append)
                self.assertEqual(b"".join(chunks), b"small")
        finally:
            for client in clients:
                client.close()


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
