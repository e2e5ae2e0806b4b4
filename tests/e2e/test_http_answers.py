"""What every answer says about itself: a missing script is the server's
own 404 (with the error documents), compressed answers vary by
Accept-Encoding, the Server header names the PHP in use or, when asked,
only the product, and a host name is served on its IPv6 address too."""

import http.client
import os
import shutil
import socket
import unittest
import zlib

import harness

BIG_TEXT = ("line of text that compresses well\n" * 2000).encode()


class MissingScripts(harness.CorvaneTestCase):
    def test_missing_script_is_the_servers_404_under_every_handler(self):
        server = self.new_server()
        server.configure(init={"docPath": "site"}, speed={"htaccess_support": "on"})
        server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n.phpb;PHPBuildIn\n.sh;/bin/sh\n")
        server.write_file("site/errors/404.html", "<p>our own missing page</p>")
        server.write_file("site/doc/.htaccess", "ErrorDocument 404 /errors/404.html\n")
        server.write_file("site/here.php", "<?php echo 'php ran';")
        server.start()
        self.assertEqual(server.http_get("/here.php"), (200, b"php ran"))
        for path in ("/nope.php", "/nope.phpb", "/nope.sh"):
            with self.subTest(path=path):
                status, headers, body = server.http_request("GET", path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"No input file specified", body)
                self.assertIn(path.encode(), body)
                # The folder's error document applies as for any missing file.
                self.assertEqual(server.http_get("/doc" + path), (404, b"<p>our own missing page</p>"))


class Headers(harness.CorvaneTestCase):
    def start(self, **init):
        server = self.new_server()
        server.configure(init=dict(init, docPath="site"), speed={"content_encoding": "deflate"})
        server.write_file("site/big.txt", BIG_TEXT)
        server.write_file("site/big.png", bytes(range(256)) * 200)
        server.write_file("site/info.php", "<?php echo $_SERVER['SERVER_SOFTWARE'];")
        server.start()
        return server

    def test_vary_on_every_answer_whose_encoding_depends_on_it(self):
        server = self.start()
        status, headers, body = server.http_request("GET", "/big.txt", headers={"Accept-Encoding": "deflate"})
        self.assertEqual((status, headers.get("Content-Encoding"), headers.get("Vary")),
                         (200, "deflate", "Accept-Encoding"))
        self.assertEqual(zlib.decompress(body, -15), BIG_TEXT)
        # The same resource for a client that cannot inflate: plain, but a
        # cache must still keep the two apart.
        status, headers, body = server.http_request("GET", "/big.txt")
        self.assertEqual((status, headers.get("Content-Encoding"), headers.get("Vary"), body),
                         (200, None, "Accept-Encoding", BIG_TEXT))
        # Never compressed: no Vary.
        status, headers, _ = server.http_request("GET", "/big.png", headers={"Accept-Encoding": "deflate"})
        self.assertEqual((status, headers.get("Content-Encoding"), headers.get("Vary")), (200, None, None))

    def test_server_header_names_the_php_in_use(self):
        server = self.start()
        status, headers, body = server.http_request("GET", "/info.php")
        self.assertEqual(headers["Server"], harness.product())
        self.assertEqual(body.decode(), harness.product())
        self.assertNotIn("5.4.45", headers["Server"])
        version = server.run("--version").stdout.decode()
        self.assertTrue(version.startswith(harness.product() + "\r\n"), version)

    def test_minimal_server_header(self):
        server = self.start(serverHeader="minimal")
        for path in ("/big.txt", "/info.php", "/missing.html"):
            with self.subTest(path=path):
                _, headers, _ = server.http_request("GET", path)
                self.assertEqual(headers["Server"], "Corvane")


class IPv6Loopback(harness.CorvaneTestCase):
    @staticmethod
    def localhost_is_ipv6():
        try:
            addresses = socket.getaddrinfo("localhost", 80, socket.AF_INET6, socket.SOCK_STREAM)
        except socket.gaierror:
            return False
        return any(a[4][0] == "::1" for a in addresses)

    def test_host_name_served_on_its_ipv6_address(self):
        server = self.new_server()
        if not self.localhost_is_ipv6():
            # The server gets a host table of its own, in which localhost
            # is also ::1, in a mount namespace (root only).
            if os.geteuid() != 0 or not shutil.which("unshare") or not socket.has_ipv6:
                self.skipTest("localhost has no IPv6 address here and no host table of its own can be given")
            hosts = server.path("hosts")
            with open(hosts, "w") as f:
                f.write("127.0.0.1 localhost\n::1 localhost\n")
            server.wrapper = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
        server.configure(init={"httpHost": "localhost", "docPath": "site"})
        server.write_file("site/hello.txt", "hello")
        server.start()
        harness.wait_until(lambda: harness.port_accepts(server.http_port, "::1", socket.AF_INET6),
                           message="[::1] to accept")
        conn = http.client.HTTPConnection("::1", server.http_port, timeout=10)
        try:
            conn.request("GET", "/hello.txt")
            response = conn.getresponse()
            self.assertEqual((response.status, response.read()), (200, b"hello"))
        finally:
            conn.close()
        self.assertEqual(server.http_get("/hello.txt"), (200, b"hello"))

if __name__ == "__main__":
    unittest.main()
