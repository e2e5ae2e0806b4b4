"""Certificates from an ACME authority: the test authority (pebble) on
loopback orders through HTTP-01 and TLS-ALPN-01 answered by the server's own
listeners; the chain is installed without a restart and renewed; failures
(a challenge that cannot succeed, an unreachable or rate-limiting directory)
keep the certificate in use and say why in the error log."""

import datetime
import http.server
import ipaddress
import json
import os
import shutil
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import unittest
import urllib.request

import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

import harness

PEBBLE = shutil.which("pebble")


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def _certificate(subject, issuer, key, issuer_key, days, ca=False, names=()):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(_name(subject)).issuer_name(_name(issuer))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=days))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(list(names)), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def _pem(certificate):
    return certificate.public_bytes(serialization.Encoding.PEM)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class TestFiles:
    """A folder with a throw-away authority and the HTTPS pair it signed for
    127.0.0.1, which the test authority (or a fake directory) serves."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="corvane-acme-")
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca = _certificate("ACME test transport root", "ACME test transport root", ca_key, ca_key, 2, ca=True)
        key = ec.generate_private_key(ec.SECP256R1())
        leaf = _certificate("127.0.0.1", "ACME test transport root", key, ca_key, 2,
                            names=[x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")])
        self.ca_file = self.write("transport-ca.pem", _pem(ca))
        self.certificate = self.write("transport.pem", _pem(leaf))
        self.key = self.write("transport.key", _key_pem(key))

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class LoopbackResolver:
    """A DNS server on loopback for the test authority: every name has the
    address 127.0.0.1, except the names in nowhere (NXDOMAIN)."""

    def __init__(self, nowhere=()):
        self.nowhere = {n.rstrip(".").lower() for n in nowhere}
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, peer = self.socket.recvfrom(4096)
            except (socket.timeout, OSError):
                continue
            try:
                query = dns.message.from_wire(data)
            except Exception:
                continue
            answer = dns.message.make_response(query)
            question = query.question[0]
            name = question.name.to_text().rstrip(".").lower()
            if name in self.nowhere:
                answer.set_rcode(dns.rcode.NXDOMAIN)
            elif question.rdtype == dns.rdatatype.A:
                answer.answer.append(dns.rrset.from_text(question.name, 1, "IN", "A", "127.0.0.1"))
            self.socket.sendto(answer.to_wire(), peer)

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.socket.close()


class Pebble:
    """The test authority on loopback, validating against the server's ports."""

    def __init__(self, files, resolver, http_port, tls_port, nonce_reject=0, validity=None, blocked=()):
        self.files = files
        self.port = harness.free_port()
        self.management_port = harness.free_port()
        config = {"listenAddress": "127.0.0.1:%d" % self.port,
                  "managementListenAddress": "127.0.0.1:%d" % self.management_port,
                  "certificate": files.certificate, "privateKey": files.key,
                  "httpPort": http_port, "tlsPort": tls_port, "ocspResponderURL": "",
                  "externalAccountBindingRequired": False}
        if blocked:
            config["domainBlocklist"] = list(blocked)
        if validity is not None:
            config["certificateValidityPeriod"] = validity
        path = files.write("pebble-%d.json" % self.port, json.dumps({"pebble": config}).encode())
        environment = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT=str(nonce_reject),
                           PEBBLE_AUTHZREUSE="0")
        self.log_path = os.path.join(files.folder, "pebble-%d.log" % self.port)
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen([PEBBLE, "-config", path, "-dnsserver", "127.0.0.1:%d" % resolver.port], stdout=self.log_file, stderr=subprocess.STDOUT,
                                        env=environment)
        harness.wait_until(lambda: harness.port_accepts(self.port) and harness.port_accepts(self.management_port),
                           timeout=20, message="pebble listening")

    @property
    def directory(self):
        return "https://127.0.0.1:%d/dir" % self.port

    def management(self, path):
        context = ssl.create_default_context(cafile=self.files.ca_file)
        with urllib.request.urlopen("https://127.0.0.1:%d%s" % (self.management_port, path), context=context,
                                    timeout=10) as answer:
            return answer.read()

    def trust_file(self):
        """A PEM file with the authority's root (it changes with every start)."""
        return self.files.write("pebble-root-%d.pem" % self.port, self.management("/roots/0"))

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
        self.log_file.close()


def served(port, server_name):
    """The certificate the server sends for server_name, unverified."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as raw:
        with harness.tls_context().wrap_socket(raw, server_hostname=server_name) as tls:
            return x509.load_der_x509_certificate(tls.getpeercert(binary_form=True))


def verified_status(port, server_name, ca_file):
    """A GET that Python verifies against ca_file only (the chain must come whole); the status line."""
    context = ssl.create_default_context(cafile=ca_file)
    with socket.create_connection(("127.0.0.1", port), timeout=15) as raw:
        with context.wrap_socket(raw, server_hostname=server_name) as tls:
            tls.sendall(b"GET / HTTP/1.0\r\nHost: %s\r\n\r\n" % server_name.encode())
            return tls.recv(100).split(b"\r\n")[0]


def issued_by_pebble(certificate):
    return "Pebble" in certificate.issuer.rfc4514_string()


@unittest.skipIf(PEBBLE is None, "pebble is not installed (scripts/setup.sh installs it)")
class AcmeCertificates(harness.CorvaneTestCase):
    def setUp(self):
        self.files = TestFiles()
        self.addCleanup(self.files.cleanup)

    def start_authority(self, server, nowhere=(), **options):
        resolver = LoopbackResolver(nowhere)
        self.addCleanup(resolver.stop)
        pebble = Pebble(self.files, resolver, server.http_port, server.https_port, **options)
        self.addCleanup(pebble.stop)
        return pebble

    def start_server(self, names, directory, challenge="http-01", prepare=None, authority=None):
        server = self.new_server()
        keys = server.configure(https=True)
        pebble = authority(server) if authority else None
        keys.update({"acmeNames": names, "acmeDirectory": pebble.directory if pebble else directory,
                     "acmeEmail": "admin@site.test", "acmeCAFile": self.files.ca_file, "acmeChallenge": challenge})
        harness.write_settings(server.path("cfg/init.txt"), keys)
        if prepare:
            prepare(server)
        server.start()
        return server, pebble

    def wait_for_pebble_certificate(self, server, name, timeout=60, unlike=None):
        def installed():
            certificate = served(server.https_port, name)
            return issued_by_pebble(certificate) and certificate.serial_number != unlike
        harness.wait_until(installed, timeout=timeout, interval=0.3, message="certificate from the authority for " + name)
        return served(server.https_port, name)

    def test_http01_order_is_installed_without_restart_despite_rejected_nonces(self):
        server, pebble = self.start_server(
            "site.test, www.site.test", None,
            authority=lambda s: self.start_authority(s, nonce_reject=50))
        pid = server.process.pid
        self.wait_for_pebble_certificate(server, "site.test")
        root = pebble.trust_file()
        # The chain is sent whole: the root alone verifies it, for both names.
        for name in ("site.test", "www.site.test"):
            self.assertTrue(verified_status(server.https_port, name, root).startswith(b"HTTP/1.1 "), name)
        self.assertEqual(server.process.pid, pid)
        log = server.log("error.log")
        self.assertIn("ACME account created", log)
        self.assertIn("ACME http-01 challenge for site.test", log)
        self.assertIn("ACME nonce rejected, request sent again", log)
        self.assertIn("ACME certificate for site.test, www.site.test installed: cfg/ssl/site.test.crt", log)
        self.assertIn("renewal at", log)
        for key in ("cfg/ssl/key/site.test.key", "cfg/ssl/key/acme_account.key"):
            self.assertEqual(os.stat(server.path(key)).st_mode & 0o777, 0o600, key)
        # Other paths under the challenge folder are served as ever.
        self.assertEqual(server.http_get("/.well-known/acme-challenge/unknown-token")[0], 404)
        # The next start finds the certificate and plans its renewal: no new order.
        server.stop()
        server.start()
        harness.wait_until(lambda: server.log("error.log").count("renewal at") >= 2, timeout=20,
                           message="renewal planned after the restart")
        self.assertEqual(server.log("error.log").count("placed:"), 1)

    def test_tls_alpn01_order(self):
        server, pebble = self.start_server("alpn.test", None, challenge="tls-alpn-01",
                                           authority=lambda s: self.start_authority(s))
        self.wait_for_pebble_certificate(server, "alpn.test")
        self.assertTrue(verified_status(server.https_port, "alpn.test", pebble.trust_file()).startswith(b"HTTP/1.1 "))
        self.assertIn("ACME tls-alpn-01 challenge for alpn.test", server.log("error.log"))
        # Without a pending challenge the protocol is not chosen.
        context = harness.tls_context()
        context.set_alpn_protocols(["acme-tls/1"])
        with socket.create_connection(("127.0.0.1", server.https_port), timeout=15) as raw:
            with context.wrap_socket(raw, server_hostname="alpn.test") as tls:
                self.assertIsNone(tls.selected_alpn_protocol())
                self.assertTrue(issued_by_pebble(x509.load_der_x509_certificate(tls.getpeercert(binary_form=True))))

    def test_renewal_replaces_the_certificate_in_use_and_a_failed_one_keeps_it(self):
        server, pebble = self.start_server("renew.test", None,
                                           authority=lambda s: self.start_authority(s, validity=12))
        first = self.wait_for_pebble_certificate(server, "renew.test")
        second = self.wait_for_pebble_certificate(server, "renew.test", timeout=60, unlike=first.serial_number)
        self.assertGreaterEqual(second.not_valid_before, first.not_valid_before)
        self.assertGreaterEqual(server.log("error.log").count("installed: cfg/ssl/renew.test.crt"), 2)
        # The authority goes away: the next renewal fails and the certificate stays.
        pebble.stop()
        server.wait_for_log("error.log", "ACME certificate for renew.test not obtained", timeout=60)
        self.assertEqual(served(server.https_port, "renew.test").serial_number, second.serial_number)

    def test_failures_keep_the_certificate_and_say_why(self):
        cases = [
            ("nowhere.test", {"nowhere": ["nowhere.test"]},
             ["challenge for nowhere.test failed", "could not resolve"]),
            ("blocked.test", {"blocked": ["blocked.test"]},
             ["The ACME order for blocked.test refused: HTTP status 400, "
              "urn:ietf:params:acme:error:rejectedIdentifier"]),
        ]
        for name, options, reasons in cases:
            with self.subTest(name=name):
                key = ec.generate_private_key(ec.SECP256R1())
                own = _certificate(name, name, key, key, 30, names=[x509.DNSName(name)])

                def plant(server):
                    server.write_file("cfg/ssl/%s.crt" % name, _pem(own).decode())
                    server.write_file("cfg/ssl/key/%s.key" % name, _key_pem(key).decode(), mode=0o600)

                server, _ = self.start_server(name, None, prepare=plant,
                                              authority=lambda s: self.start_authority(s, **options))
                server.wait_for_log("error.log", "ACME certificate for %s not obtained" % name, timeout=60)
                log = server.log("error.log")
                for reason in reasons + ["the certificate in use stays; next attempt in"]:
                    self.assertIn(reason, log)
                self.assertEqual(served(server.https_port, name).serial_number, own.serial_number)

    def test_unreachable_directory_keeps_the_certificate(self):
        directory = "https://127.0.0.1:%d/dir" % harness.free_port()
        server, _ = self.start_server("down.test", directory)
        server.wait_for_log("error.log", "ACME certificate for down.test not obtained", timeout=30)
        self.assertIn("Cannot reach the ACME directory " + directory, server.log("error.log"))
        self.assertFalse(issued_by_pebble(served(server.https_port, "down.test")))

    def test_rate_limited_directory_is_asked_again_after_retry_after(self):
        files = self.files

        class RateLimited(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = json.dumps({"type": "urn:ietf:params:acme:error:rateLimited",
                                   "detail": "too many new orders recently"}).encode()
                self.send_response(429)
                self.send_header("Content-Type", "application/problem+json")
                self.send_header("Retry-After", "7200")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        fake = socketserver.TCPServer(("127.0.0.1", 0), RateLimited)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(files.certificate, files.key)
        fake.socket = context.wrap_socket(fake.socket, server_side=True)
        thread = threading.Thread(target=fake.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(lambda: (fake.shutdown(), fake.server_close()))
        server, _ = self.start_server("busy.test", "https://127.0.0.1:%d/dir" % fake.server_address[1])
        server.wait_for_log("error.log", "ACME certificate for busy.test not obtained", timeout=30)
        log = server.log("error.log")
        self.assertIn("urn:ietf:params:acme:error:rateLimited: too many new orders recently", log)
        self.assertIn("retry after 7200 s", log)
        self.assertIn("next attempt in 7200 s", log)


if __name__ == "__main__":
    unittest.main()
