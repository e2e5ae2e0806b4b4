"""HTTPS listeners end to end: the self-signed "default" certificate made on
the first start, the certificate chosen by the server name a client sends
(SNI) along the search order of cfg/ssl/, and a pair that does not fit."""

import os
import re
import socket
import ssl
import subprocess
import unittest

import harness


def make_pair(server, name, common_name=None, key_from=None):
    """A self-signed pair named name under cfg/ssl/ (the key of another pair when key_from is given)."""
    key = server.path("cfg/ssl/key/%s.key" % name)
    crt = server.path("cfg/ssl/%s.crt" % name)
    if key_from:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "/dev/null",
                        "-out", crt, "-days", "2", "-subj", "/CN=%s" % (common_name or name)],
                       check=True, capture_output=True)
        with open(server.path("cfg/ssl/key/%s.key" % key_from), "rb") as src, open(key, "wb") as dst:
            dst.write(src.read())
    else:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                        "-days", "2", "-subj", "/CN=%s" % (common_name or name)], check=True, capture_output=True)


def s_client(port, server_name=None):
    """The handshake of openssl s_client; returns (its output, the subject of the certificate received or None)."""
    command = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port]
    command += ["-servername", server_name] if server_name else ["-noservername"]
    result = subprocess.run(command, input=b"", capture_output=True, timeout=30)
    out = result.stdout.decode(errors="replace")
    match = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out, re.S)
    if not match:
        return out + result.stderr.decode(errors="replace"), None
    subject = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253"],
                             input=match.group(0).encode(), capture_output=True, check=True).stdout.decode()
    return out, subject.strip()


def certificate_text(path):
    return subprocess.run(["openssl", "x509", "-in", path, "-noout", "-text", "-fingerprint", "-sha256"],
                          capture_output=True, check=True).stdout.decode()


class DefaultCertificate(harness.CorvaneTestCase):
    def test_created_on_first_start_and_reused_on_the_next(self):
        server = self.new_server()
        server.configure(https=True)
        server.start("--loglevel=2")
        out, subject = s_client(server.https_port)
        self.assertEqual(subject, "subject=CN=127.0.0.1,O=%s,C=CA" % harness.product_short(), out)
        self.assertIn("Create new SSL certificate signed by the local authority: cfg/ssl/default.crt\n",
                      server.stdout)
        self.assertNotIn("Create new", server.log("status.log"))

        key = server.path("cfg/ssl/key/default.key")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.assertEqual(os.path.getsize(server.path("cfg/ssl/key/forbidden")), 0)
        text = certificate_text(server.path("cfg/ssl/default.crt"))
        self.assertIn("ecdsa-with-SHA256", text)  # signed by the local authority
        self.assertIn("Public-Key: (2048 bit)", text)
        dates = re.findall(r"Not (?:Before|After) ?: (.* GMT)", text)
        lifetime = ssl.cert_time_to_seconds(dates[1]) - ssl.cert_time_to_seconds(dates[0])
        self.assertLessEqual(lifetime, 397 * 86400)

        # An HTTPS request is answered over the handshake.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", server.https_port), timeout=10) as raw:
            with context.wrap_socket(raw) as tls:
                tls.sendall(b"GET / HTTP/1.0\r\n\r\n")
                self.assertTrue(tls.recv(100).startswith(b"HTTP/1.1 "))

        fingerprint = re.search(r"Fingerprint=(\S+)", text).group(1)
        self.assertEqual(server.stop(), 0)
        server.start("--loglevel=2")
        s_client(server.https_port)
        self.assertEqual(server.stdout.count("Create new SSL certificate"), 1)
        self.assertIn(fingerprint, certificate_text(server.path("cfg/ssl/default.crt")))

    def test_one_worker_serves_https_and_http_in_turn(self):
        server = self.new_server()
        server.configure(https=True, speed={"threads": 1})
        server.start()
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        for turn in range(2):
            with self.subTest(turn=turn):
                with socket.create_connection(("127.0.0.1", server.https_port), timeout=10) as raw:
                    with context.wrap_socket(raw) as tls:
                        tls.sendall(b"GET / HTTP/1.0\r\n\r\n")
                        self.assertTrue(tls.recv(100).startswith(b"HTTP/1.1 "))
                status, _ = server.http_get("/")
                self.assertLess(status, 500)

    def test_plain_listener_creates_no_certificate(self):
        server = self.new_server()
        server.configure(https=False)
        server.start()
        server.http_get("/")
        server.stop()
        self.assertEqual(sorted(os.listdir(server.path("cfg/ssl"))), ["key"])
        self.assertEqual(os.listdir(server.path("cfg/ssl/key")), [])


class ServerNameIndication(harness.CorvaneTestCase):
    def test_search_order_of_the_requested_name(self):
        server = self.new_server()
        server.configure(https=True)
        make_pair(server, "site.test")
        make_pair(server, "www.alt.test")
        make_pair(server, "shop", common_name="shop certificate")
        make_pair(server, "unlisted.test")
        server.write_file("cfg/vhost.txt", "shop = .shop.test, store.test ; www\r\nnopair = other.test ; www\r\n"
                                           "sites = site.test, www.site.test, alt.test ; www\r\n")
        server.start()
        rows = [
            (None, "CN=127.0.0.1,O=%s,C=CA" % harness.product_short()),  # no name: the listener's own
            ("site.test", "CN=site.test"),                          # its own pair
            ("alt.test", "CN=www.alt.test"),                        # the "www." twin
            ("www.site.test", "CN=site.test"),                      # the twin without "www."
            ("a.shop.test", "CN=shop certificate"),                 # ".domain" entry of a vhost line
            ("store.test", "CN=shop certificate"),                  # exact entry of a vhost line
            # A vhost key without a pair: the local authority makes one for its line.
            ("other.test", "CN=other.test,O=%s,C=CA" % harness.product_short()),
            ("unknown.test", "CN=127.0.0.1,O=%s,C=CA" % harness.product_short()),
            # A pair alone is not enough: only names of the virtual-host file reach cfg/ssl/.
            ("unlisted.test", "CN=127.0.0.1,O=%s,C=CA" % harness.product_short()),
        ]
        for name, expected in rows:
            with self.subTest(server_name=name):
                out, subject = s_client(server.https_port, name)
                self.assertEqual(subject, "subject=" + expected, out)
        self.assertEqual(server.log("error.log"), "")

    def test_key_that_does_not_match_fails_the_handshake(self):
        server = self.new_server()
        server.configure(https=True)
        make_pair(server, "good.test")
        make_pair(server, "bad.test", key_from="good.test")
        server.write_file("cfg/vhost.txt", "good = good.test, bad.test ; www\r\n")
        server.start()
        out, subject = s_client(server.https_port, "bad.test")
        self.assertIsNone(subject, out)
        server.wait_for_log("error.log", "does not match the public")
        self.assertIn("Private key cfg/ssl/key/bad.test.key does not match the public cfg/ssl/bad.test.crt "
                      "certificate.", server.log("error.log"))
        # The failure is not kept: the good pair and the default still work.
        self.assertEqual(s_client(server.https_port, "good.test")[1], "subject=CN=good.test")
        self.assertEqual(s_client(server.https_port)[1], "subject=CN=127.0.0.1,O=%s,C=CA" % harness.product_short())


def make_encrypted_pair(server, name, pass_phrase):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-keyout",
                    server.path("cfg/ssl/key/%s.key" % name), "-passout", "pass:" + pass_phrase,
                    "-out", server.path("cfg/ssl/%s.crt" % name), "-days", "2", "-subj", "/CN=%s" % name],
                   check=True, capture_output=True)


class EncryptedKey(harness.CorvaneTestCase):
    PROMPT = "Please insert password for SSL key cfg/ssl/key/enc.test.key"

    def start_answering(self, answer):
        """A server whose virtual host enc.test has an encrypted key: the
        pass phrase is asked on the console at start, before the listeners
        accept, and answered with answer."""
        server = self.new_server()
        server.configure(https=True)
        make_encrypted_pair(server, "enc.test", "right1")
        server.write_file("cfg/vhost.txt", "enc = enc.test ; www\r\n")
        server.start(stdin=subprocess.PIPE, wait_ports=[])
        server.wait_for_log("stdout", self.PROMPT)
        server.process.stdin.write(answer.encode() + b"\n")
        server.process.stdin.flush()
        server.wait_for_port(server.https_port)
        return server

    def test_pass_phrase_is_asked_once_at_start(self):
        server = self.start_answering("right1")
        for _ in range(2):
            self.assertEqual(s_client(server.https_port, "enc.test")[1], "subject=CN=enc.test")
        self.assertEqual(server.stdout.count(self.PROMPT), 1)
        self.assertNotIn("right1", server.stdout)

    def test_wrong_pass_phrase_refuses_the_key_until_the_next_start(self):
        server = self.start_answering("wrong")
        server.wait_for_log("stdout", "Password for private SSL key is wrong: cfg/ssl/key/enc.test.key")
        out, subject = s_client(server.https_port, "enc.test")
        self.assertIsNone(subject, out)
        server.wait_for_log("error.log", "Cannot read private key. cfg/ssl/key/enc.test.key")
        self.assertIn("asked only at start", server.log("error.log"))
        # Never asked again while serving; other names are served.
        self.assertEqual(server.stdout.count(self.PROMPT), 1)
        self.assertEqual(s_client(server.https_port)[1], "subject=CN=127.0.0.1,O=%s,C=CA" % harness.product_short())


if __name__ == "__main__":
    unittest.main()
