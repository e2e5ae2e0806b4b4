"""End-to-end tests of the self-signed certificates and the TLS suites: a
client that checks host names against the subject alternative names accepts
the certificate made for its host, serial numbers are random, and no suite
without forward secrecy is offered."""

import re
import shutil
import socket
import ssl
import subprocess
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
        self.assertRegex(text, r"X509v3 Subject Alternative Name:\s*\n\s*DNS:localhost\s*\n")
        self.assertIn("Version: 3", text)

        # Python checks the host name against the subject alternative names only.
        context = ssl.create_default_context(cafile=crt)
        with socket.create_connection(("127.0.0.1", server.https_port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"GET / HTTP/1.0\r\n\r\n")
                self.assertTrue(tls.recv(100).startswith(b"HTTP/1.1 "))
        result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{ssl_verify_result}", "--cacert", crt,
                                 "--resolve", "localhost:%d:127.0.0.1" % server.https_port,
                                 "https://localhost:%d/" % server.https_port], capture_output=True, timeout=30)
        self.assertEqual((result.returncode, result.stdout), (0, b"0"), result.stderr)

        other = self.start("127.0.0.1")
        other_crt = other.path("cfg/ssl/default.crt")
        self.assertRegex(certificate_text(other_crt), r"X509v3 Subject Alternative Name:\s*\n\s*IP Address:127\.0\.0\.1")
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


if __name__ == "__main__":
    unittest.main()
