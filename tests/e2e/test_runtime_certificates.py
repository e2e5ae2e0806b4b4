"""Certificates that clients verify without -k: a chain (leaf followed by its
intermediates) in cfg/ssl/ is sent whole; the local certificate authority
made at the first start signs every certificate the server makes, for the
default host, the names of cfg/vhost.txt and addresses; making one happens
off the event loop."""

import os
import re
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness


def openssl(*args, input=None):
    return subprocess.run(["openssl"] + list(args), input=input, check=True, capture_output=True).stdout


class ThrowAwayAuthority:
    """A root and an intermediate authority in a temporary folder, made with
    the openssl command, that sign leaf certificates for the tests."""

    CA_EXTENSIONS = ("basicConstraints=critical,CA:TRUE\n"
                     "keyUsage=critical,keyCertSign,cRLSign\n"
                     "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="corvane-ca-")
        self.root = self.path("root.crt")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.path("root.key"), "-out", self.root, "-days", "2", "-subj", "/CN=Test Root",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.intermediate = self.path("intermediate.crt")
        self._sign("intermediate", "/CN=Test Intermediate", "root", self.CA_EXTENSIONS)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def _sign(self, name, subject, issuer, extensions):
        extension_file = self.path(name + ".ext")
        with open(extension_file, "w") as f:
            f.write(extensions)
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.path(name + ".key"), "-out", self.path(name + ".csr"), "-subj", subject)
        openssl("x509", "-req", "-in", self.path(name + ".csr"), "-CA", self.path(issuer + ".crt"),
                "-CAkey", self.path(issuer + ".key"), "-CAcreateserial", "-days", "2",
                "-extfile", extension_file, "-out", self.path(name + ".crt"))

    def leaf(self, host):
        """(certificate PEM, key PEM) of a server certificate for host, issued by the intermediate."""
        self._sign(host, "/CN=" + host, "intermediate",
                   "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n" % host)
        with open(self.path(host + ".crt")) as crt, open(self.path(host + ".key")) as key:
            return crt.read(), key.read()

    def cleanup(self):
        self.folder.cleanup()


def s_client_verify(port, ca_file, server_name):
    """openssl s_client with verification against ca_file: (exit status, output)."""
    command = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", ca_file,
               "-verify_return_error", "-showcerts"]
    command += ["-servername", server_name] if server_name else ["-noservername"]
    result = subprocess.run(command, input=b"", capture_output=True, timeout=30)
    return result.returncode, result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")


def verified_get(port, ca_file, server_name, address="127.0.0.1"):
    """A GET over TLS that Python's ssl verifies against ca_file (host name included); the status line."""
    context = ssl.create_default_context(cafile=ca_file)
    with socket.create_connection((address, port), timeout=15) as raw:
        with context.wrap_socket(raw, server_hostname=server_name) as tls:
            tls.sendall(b"GET / HTTP/1.0\r\nHost: %s\r\n\r\n" % server_name.encode())
            return tls.recv(100).split(b"\r\n")[0]


class CertificateChain(harness.CorvaneTestCase):
    def test_leaf_and_intermediate_are_sent_and_verify_against_the_root(self):
        authority = ThrowAwayAuthority()
        self.addCleanup(authority.cleanup)
        server = self.new_server()
        server.configure(https=True)
        leaf, key = authority.leaf("chain.test")
        with open(authority.intermediate) as f:
            server.write_file("cfg/ssl/chain.test.crt", leaf + f.read())
        server.write_file("cfg/ssl/key/chain.test.key", key, mode=0o600)
        server.write_file("cfg/vhost.txt", "chain = chain.test ; www\r\n")
        server.start()

        status, out = s_client_verify(server.https_port, authority.root, "chain.test")
        self.assertEqual(status, 0, out)
        self.assertIn("Verify return code: 0 (ok)", out)
        self.assertEqual(len(re.findall(r"-----BEGIN CERTIFICATE-----", out)), 2, out)
        self.assertTrue(verified_get(server.https_port, authority.root, "chain.test").startswith(b"HTTP/1.1 "))
        self.assertEqual(server.log("error.log"), "")


def certificate_text(path_or_pem):
    if path_or_pem.startswith("-----"):
        return openssl("x509", "-noout", "-text", input=path_or_pem.encode()).decode()
    return openssl("x509", "-in", path_or_pem, "-noout", "-text").decode()


def served_certificate(port, server_name):
    """The PEM of the certificate the server sends for server_name (None: no SNI), unverified."""
    context = harness.tls_context()
    with socket.create_connection(("127.0.0.1", port), timeout=15) as raw:
        with context.wrap_socket(raw, server_hostname=server_name) as tls:
            return ssl.DER_cert_to_PEM_cert(tls.getpeercert(binary_form=True))


def curl_verified(port, host, ca_file):
    """curl without -k against ca_file, host resolved to loopback: (exit status, stderr)."""
    url = "https://%s:%d/" % ("[%s]" % host if ":" in host else host, port)
    command = ["curl", "-sS", "-o", "/dev/null", "--cacert", ca_file, url]
    if not re.match(r"^[0-9.]+$|:", host):
        command += ["--resolve", "%s:%d:127.0.0.1" % (host, port)]
    result = subprocess.run(command, capture_output=True, timeout=30)
    return result.returncode, result.stderr.decode(errors="replace")


def plant_expiring_pair(server, pair, names):
    """Writes a pair signed by the server's local authority whose lifetime is
    almost over (as if it had served for most of a year) in place of pair;
    returns its certificate."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    import ipaddress
    with open(server.path("cfg/ssl/key/local_ca.key"), "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), None)
    with open(server.path("cfg/ssl/ca.crt"), "rb") as f:
        ca_certificate = x509.load_pem_x509_certificate(f.read())
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.timezone.utc)
    alternative = [x509.IPAddress(ipaddress.ip_address(n)) if re.match(r"^[0-9.]+$", n) else x509.DNSName(n)
                   for n in names]
    certificate = (x509.CertificateBuilder()
                   .subject_name(x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, names[0])]))
                   .issuer_name(ca_certificate.subject).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=300)).not_valid_after(now + datetime.timedelta(days=20))
                   .add_extension(x509.SubjectAlternativeName(alternative), critical=False)
                   .sign(ca_key, hashes.SHA256()))
    # Each file is renamed into place, the key first: a running server that
    # looks at the certificate meanwhile sees the old pair or the new one.
    files = (("cfg/ssl/key/%s.key" % pair, key.private_bytes(serialization.Encoding.PEM,
                                                             serialization.PrivateFormat.PKCS8,
                                                             serialization.NoEncryption())),
             ("cfg/ssl/%s.crt" % pair, certificate.public_bytes(serialization.Encoding.PEM)))
    for relative, content in files:
        server.write_file(relative + ".new", content, mode=0o600)
    for relative, _ in files:
        os.replace(server.path(relative + ".new"), server.path(relative))
    return certificate


def renewed(pem, old):
    """True when pem is another certificate than old with most of its lifetime ahead."""
    import datetime
    from cryptography import x509
    served = x509.load_pem_x509_certificate(pem.encode())
    ahead = served.not_valid_after.replace(tzinfo=datetime.timezone.utc) - datetime.datetime.now(datetime.timezone.utc)
    return served.serial_number != old.serial_number and ahead > datetime.timedelta(days=300)


class LocalAuthority(harness.CorvaneTestCase):
    def start_server(self, vhosts="site = site.test, www.site.test, .apps.test ; www\r\n", *args):
        server = self.new_server()
        server.configure(https=True)
        server.write_file("cfg/vhost.txt", vhosts)
        server.start("--loglevel=2", *args)
        return server

    def test_authority_made_at_first_start_signs_what_clients_verify(self):
        server = self.start_server()
        ca = server.path("cfg/ssl/ca.crt")
        self.assertEqual(os.stat(server.path("cfg/ssl/key/local_ca.key")).st_mode & 0o777, 0o600)
        text = certificate_text(ca)
        self.assertRegex(text, r"X509v3 Basic Constraints: critical\s+CA:TRUE, pathlen:0")
        self.assertRegex(text, r"X509v3 Key Usage: critical\s+Certificate Sign, CRL Sign")
        years = re.findall(r"Not (?:Before|After) ?: \w+ +\d+ [\d:]+ (\d{4})", text)
        self.assertGreaterEqual(int(years[1]) - int(years[0]), 9)
        self.assertIn("Create new local certificate authority: cfg/ssl/ca.crt", server.stdout)

        # The default host by address, by loopback name, a name of the
        # virtual-host file and one under its ".domain" entry: curl and
        # Python verify each against ca.crt alone.
        for host in ("127.0.0.1", "localhost", "site.test", "www.site.test", "a.apps.test"):
            with self.subTest(host=host):
                status, err = curl_verified(server.https_port, host, ca)
                self.assertEqual(status, 0, err)
        self.assertTrue(verified_get(server.https_port, ca, "127.0.0.1").startswith(b"HTTP/1.1 "))
        self.assertTrue(verified_get(server.https_port, ca, "site.test").startswith(b"HTTP/1.1 "))

        leaf = certificate_text(server.path("cfg/ssl/site.crt"))
        self.assertIn("TLS Web Server Authentication", leaf)
        self.assertRegex(leaf, r"DNS:site.test, DNS:www.site.test, DNS:\*.apps.test")
        self.assertRegex(leaf, r"Basic Constraints: critical\s+CA:FALSE")
        self.assertEqual(os.stat(server.path("cfg/ssl/key/site.key")).st_mode & 0o777, 0o600)
        dates = openssl("x509", "-in", server.path("cfg/ssl/site.crt"), "-noout", "-startdate", "-enddate").decode()
        start, end = [ssl.cert_time_to_seconds(v) for v in re.findall(r"=(.*)", dates)]
        self.assertLessEqual(end - start, 397 * 86400)
        serial = openssl("x509", "-in", server.path("cfg/ssl/default.crt"), "-noout", "-serial").decode()
        self.assertGreaterEqual(len(serial.strip()) - len("serial="), 30)  # random, not 1

        # The option prints the authority's certificate.
        result = server.run("--print-ca-certificate")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(ca) as f:
            self.assertEqual(result.stdout.decode().replace("\r\n", "\n").strip(), f.read().strip())

    def test_names_nobody_configured_make_no_files(self):
        server = self.start_server()
        served_certificate(server.https_port, None)
        before = sorted(os.listdir(server.path("cfg/ssl/key")))
        for name in ("unknown.test", "x.y.apps.test", "a" * 60 + ".test"):
            with self.subTest(name=name):
                pem = served_certificate(server.https_port, name)
                self.assertIn("IP Address:127.0.0.1", certificate_text(pem))  # the default certificate
        self.assertEqual(sorted(os.listdir(server.path("cfg/ssl/key"))), before)

    def test_own_and_older_self_signed_pairs_stay(self):
        server = self.new_server()
        server.configure(https=True)
        for name in ("default", "mine.test"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", server.path("cfg/ssl/key/%s.key" % name),
                    "-out", server.path("cfg/ssl/%s.crt" % name), "-days", "2", "-subj", "/CN=own " + name)
        server.write_file("cfg/vhost.txt", "mine = mine.test ; www\r\n")
        fingerprints = {name: openssl("x509", "-in", server.path("cfg/ssl/%s.crt" % name), "-noout", "-fingerprint")
                        for name in ("default", "mine.test")}
        server.start()
        self.assertIn("CN = own mine.test", certificate_text(served_certificate(server.https_port, "mine.test")))
        self.assertIn("CN = own default", certificate_text(served_certificate(server.https_port, None)))
        for name, fingerprint in fingerprints.items():
            self.assertEqual(openssl("x509", "-in", server.path("cfg/ssl/%s.crt" % name), "-noout", "-fingerprint"),
                             fingerprint)
        self.assertTrue(os.path.exists(server.path("cfg/ssl/ca.crt")))

    def test_certificate_near_its_end_is_renewed(self):
        server = self.start_server()
        ca = server.path("cfg/ssl/ca.crt")
        self.assertEqual(curl_verified(server.https_port, "site.test", ca)[0], 0)
        self.assertEqual(server.stop(), 0)
        old = plant_expiring_pair(server, "site", ["site.test"])
        server.start("--loglevel=2")
        pem = served_certificate(server.https_port, "site.test")
        self.assertTrue(renewed(pem, old))
        self.assertEqual(curl_verified(server.https_port, "www.site.test", ca)[0], 0)

    def test_pairs_in_use_are_renewed_without_a_restart(self):
        server = self.new_server()
        base_environment = server.environment
        server.environment = lambda: dict(base_environment(), CORVANE_TEST_RENEWAL_SWEEP_MS="300")
        server.configure(https=True)
        server.write_file("cfg/vhost.txt", "site = site.test ; www\r\n")
        server.start("--loglevel=2")
        rows = (("site", "site.test", ["site.test"]), ("default", None, ["127.0.0.1"]))
        # The pairs as the server made and serves them, then replaced on disk
        # by pairs that are due: the contexts in use hold the first ones
        # until the renewal makes a third.
        first = {pair: served_certificate(server.https_port, server_name) for pair, server_name, _ in rows}
        planted = {pair: plant_expiring_pair(server, pair, names) for pair, _, names in rows}
        for pair, server_name, _ in rows:
            with self.subTest(pair=pair):
                def served_anew():
                    pem = served_certificate(server.https_port, server_name)
                    return pem != first[pair] and renewed(pem, planted[pair])
                harness.wait_until(served_anew, timeout=60, message="the renewed %s certificate served" % pair)
        ca = server.path("cfg/ssl/ca.crt")
        self.assertEqual(curl_verified(server.https_port, "site.test", ca)[0], 0)
        self.assertEqual(curl_verified(server.https_port, "127.0.0.1", ca)[0], 0)


class CreationOffTheLoop(harness.CorvaneTestCase):
    def test_client_waiting_for_a_new_certificate_holds_up_nobody(self):
        hold = tempfile.NamedTemporaryFile(prefix="corvane-hold-", delete=False)
        hold.close()
        self.addCleanup(lambda: os.path.exists(hold.name) and os.unlink(hold.name))
        server = self.new_server()
        base_environment = server.environment
        server.environment = lambda: dict(base_environment(), CORVANE_TEST_CERTIFICATE_HOLD=hold.name)
        server.configure(https=True)
        server.start("--loglevel=2")
        ca = server.path("cfg/ssl/ca.crt")
        # A host added while the server runs: its certificate is made at the
        # first handshake that asks for it (those of the start are made then).
        server.write_file("cfg/vhost.txt", "slow = slow.test ; www\r\n")

        result = {}

        def first_client():
            try:
                result["status"] = verified_get(server.https_port, ca, "slow.test")
            except Exception as e:  # reported by the assertions below
                result["error"] = e

        waiting = threading.Thread(target=first_client)
        waiting.start()
        self.addCleanup(waiting.join, 60)
        self.addCleanup(lambda: os.path.exists(hold.name) and os.unlink(hold.name))
        server.wait_for_log("stdout", "SSL certificate is being made: cfg/ssl/slow.crt", timeout=30)
        self.assertTrue(waiting.is_alive())
        # Meanwhile other clients are answered: no name, and an address.
        for name in (None, "127.0.0.1"):
            with self.subTest(server_name=name):
                served_certificate(server.https_port, name)
        self.assertTrue(verified_get(server.https_port, ca, "127.0.0.1").startswith(b"HTTP/1.1 "))
        status, _ = server.http_get("/")
        self.assertLess(status, 500)
        self.assertTrue(waiting.is_alive(), "the first handshake was not held")
        os.unlink(hold.name)
        waiting.join(60)
        self.assertNotIn("error", result)
        self.assertTrue(result["status"].startswith(b"HTTP/1.1 "))
        self.assertIn("Create new SSL certificate signed by the local authority: cfg/ssl/slow.crt", server.stdout)


if __name__ == "__main__":
    unittest.main()
