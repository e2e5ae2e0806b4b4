"""Certificates that clients verify without -k: a chain (leaf followed by its
intermediates) in cfg/ssl/ is sent whole."""

import os
import re
import socket
import ssl
import subprocess
import tempfile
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



if __name__ == "__main__":
    unittest.main()
