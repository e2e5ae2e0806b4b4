"""End-to-end tests of the self-signed certificates and the TLS suites: a
client that checks host names against the subject alternative names accepts
the certificate made for its host, serial numbers are random, and no suite
without forward secrecy is offered."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import unittest

import harness


def certificate_text(path):
    return subprocess.run(["openssl", "x509", "-in", path, "-noout", "-text"],
                          capture_output=True, check=True).stdout.decode()


def serial_of(path):
    out = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-serial"],
                         capture_output=True, check=True).stdout.decode()
    return out.strip().split("=", 1)[1]


def handshake(port, *options):
    """openssl s_client with the given options; returns (succeeded, output)."""
    command = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost"] + list(options)
    result = subprocess.run(command, input=b"", capture_output=True, timeout=30)
    out = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    return result.returncode == 0 and "BEGIN CERTIFICATE" in out, out


@unittest.skipUnless(shutil.which("openssl"), "openssl is needed")
class SelfSignedCertificateTest(harness.CorvaneTestCase):
    def start(self, host):
        server = self.new_server()
        server.configure(https=True, init={"httpsHost": host})
        server.start()
        harness.wait_until(lambda: "END CERTIFICATE" in server.read_file("cfg/ssl/default.crt", default=""),
                           message="the default certificate")
        return server

    def test_host_name_check_and_random_serial(self):
        server = self.start("localhost")
        crt = server.path("cfg/ssl/default.crt")
        text = certificate_text(crt)
        self.assertRegex(text, r"X509v3 Subject Alternative Name:\s*\n\s*DNS:localhost, IP Address:127\.0\.0\.1")
        self.assertIn("Version: 3", text)

        # Python checks the host name against the subject alternative names
        # only, and the certificate against the local authority.
        ca = server.path("cfg/ssl/ca.crt")
        context = ssl.create_default_context(cafile=ca)
        with socket.create_connection(("127.0.0.1", server.https_port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"GET / HTTP/1.0\r\n\r\n")
                self.assertTrue(tls.recv(100).startswith(b"HTTP/1.1 "))
        result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{ssl_verify_result}", "--cacert", ca,
                                 "--resolve", "localhost:%d:127.0.0.1" % server.https_port,
                                 "https://localhost:%d/" % server.https_port], capture_output=True, timeout=30)
        self.assertEqual((result.returncode, result.stdout), (0, b"0"), result.stderr)

        other = self.start("127.0.0.1")
        other_crt = other.path("cfg/ssl/default.crt")
        self.assertRegex(certificate_text(other_crt),
                         r"X509v3 Subject Alternative Name:\s*\n\s*IP Address:127\.0\.0\.1, DNS:localhost")
        serials = {serial_of(crt), serial_of(other_crt)}
        self.assertEqual(len(serials), 2)
        for serial in serials:
            self.assertGreaterEqual(len(serial), 30, serial)  # about 16 random bytes, never "01"

    def test_no_suites_without_forward_secrecy(self):
        server = self.start("127.0.0.1")
        refused = ["AES128-SHA", "AES256-SHA", "AES128-SHA256", "AES256-SHA256", "AES128-GCM-SHA256"]
        for cipher in refused:
            with self.subTest(cipher):
                succeeded, out = handshake(server.https_port, "-tls1_2", "-cipher", cipher)
                self.assertFalse(succeeded, out[-2000:])
        for options in (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
                        ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"], ["-tls1_3"]):
            with self.subTest(options):
                succeeded, out = handshake(server.https_port, *options)
                self.assertTrue(succeeded, out[-2000:])


def presented_subject(port, server_name, timeout=30):
    """The subject of the certificate the server presents for server_name (None when the handshake fails)."""
    result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", server_name],
                            input=b"", capture_output=True, timeout=timeout)
    match = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", result.stdout.decode(errors="replace"),
                      re.S)
    if not match:
        return None
    return subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253"], input=match.group(0).encode(),
                          capture_output=True, check=True).stdout.decode().strip()


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


DEFAULT_SUBJECT = "subject=CN=127.0.0.1,O=%s,C=CA" % harness.product_short()


@unittest.skipUnless(shutil.which("openssl"), "openssl is needed")
class CertificateNamesTest(harness.CorvaneTestCase):
    def test_server_name_never_reaches_a_file_path(self):
        server = self.new_server()
        server.configure(https=True)
        # A WebDAV user's upload: a pair in her home, outside cfg/ssl/.
        home = os.path.dirname(server.write_file("homes/alice/notes.txt", "mine"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", home + "/evil.key",
                        "-out", home + "/evil.crt", "-days", "2", "-subj", "/CN=evil"], check=True,
                       capture_output=True)
        server.start()
        climb = "../" * 12 + home.lstrip("/") + "/evil"
        for name in (climb, "a..b.test", ("a" * 62 + ".") * 4 + "ab", "bad_name.test", "-x.test"):
            with self.subTest(name=name[:40]):
                self.assertEqual(presented_subject(server.https_port, name), DEFAULT_SUBJECT)

    @unittest.skipIf(any(name in os.environ for name in ("ASAN_OPTIONS", "TSAN_OPTIONS")),
                     "a sanitizer runtime keeps freed memory (the unit test SSLHostContexts covers the bound)")
    def test_random_names_share_the_default_context(self):
        server = self.new_server()
        server.configure(https=True)
        server.start()
        context = harness.tls_context()

        def handshakes(names):
            for name in names:
                with socket.create_connection(("127.0.0.1", server.https_port), timeout=10) as raw:
                    with context.wrap_socket(raw, server_hostname=name) as tls:
                        tls.sendall(b"GET / HTTP/1.0\r\n\r\n")
                        tls.recv(100)

        handshakes(["warm%d.test" % i for i in range(100)])
        before = resident_kib(server.process.pid)
        handshakes(["n%d-%d.test" % (i, os.getpid()) for i in range(800)])
        grown = resident_kib(server.process.pid) - before
        # A context of its own per name took about 20 KiB each.
        self.assertLess(grown, 6000, "resident memory grew by %d KiB" % grown)

    def test_encrypted_key_met_while_serving_is_refused_without_a_prompt(self):
        server = self.new_server()
        server.configure(https=True)
        # The console stays open: a prompt would wait for it forever.
        server.start(stdin=subprocess.PIPE)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-keyout",
                        server.path("cfg/ssl/key/late.test.key"), "-passout", "pass:secret1",
                        "-out", server.path("cfg/ssl/late.test.crt"), "-days", "2", "-subj", "/CN=late.test"],
                       check=True, capture_output=True)
        server.write_file("cfg/vhost.txt", "late = late.test ; www\r\n")
        results = {}

        def late():
            results["late"] = presented_subject(server.https_port, "late.test", timeout=20)

        thread = threading.Thread(target=late)
        thread.start()
        # Handshakes for other names do not wait meanwhile.
        self.assertEqual(presented_subject(server.https_port, "127.0.0.1", timeout=20), DEFAULT_SUBJECT)
        thread.join(30)
        self.assertFalse(thread.is_alive())
        self.assertIsNone(results["late"])
        server.wait_for_log("error.log", "Private SSL key cfg/ssl/key/late.test.key cannot be read without a pass "
                                         "phrase, which is asked only at start")
        self.assertNotIn("Please insert password", server.stdout)


if __name__ == "__main__":
    unittest.main()
