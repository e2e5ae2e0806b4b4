"""End-to-end tests of virtual hosts and virtual directories: hosts chosen by
the Host header (exact and ".domain" entries) over HTTP and over HTTPS with
SNI, per-host access logs, vdir.txt at the default and at a named host, the
built-in /cvadmin/ and /webdav-users/ directories, and failed TLS handshakes."""

import os
import socket
import ssl
import time
import unittest

import harness
from httpwire import Connection


BIG = bytes((i * 31 + i // 1000) & 0xFF for i in range(200000))
TEXT = b"".join(b"compressible line %05d\n" % i for i in range(5000))


def tls_wrapper(server_name):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return lambda sock: context.wrap_socket(sock, server_hostname=server_name)


class HostsTest(harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        for name in ("default", "Shop", "domain", "plain", "Docs", "shopdocs"):
            # Folder names keep their case on the way to the file system.
            server.write_file("sites/%s/index.html" % name, "site %s" % name.lower())
            server.write_file("sites/%s/file.txt" % name, "file of %s" % name.lower())
        server.write_file("sites/default/big.bin", BIG)
        server.write_file("sites/default/text.txt", TEXT)
        server.write_file("cfg/vhost.txt", "\n".join([
            "# test hosts",
            "",
            "shop=shop.site.test,web.shop.site.test;%s;log/shop-%%Y.log" % server.path("sites/Shop"),
            ".site.test;%s" % server.path("sites/domain"),
            "plain.test;%s" % server.path("sites/plain"),
            "noroot.test",
        ]) + "\n")
        server.write_file("cfg/vdir.txt", "Docs;%s\n" % server.path("sites/Docs"))
        server.write_file("cfg/vhost/shop/vdir.txt", "/docs/;%s\n" % server.path("sites/shopdocs"))
        server.write_file("cfg/ftpuser.txt", "alice;$6$salt$hash;%s\n" % server.path("sites/plain"))
        server.configure(https=True, init={"docPath": server.path("sites/default")},
                         speed={"keep_alive": "on", "show_directory_index": "on",
                                "content_encoding": "deflate"})
        server.start()

    def fetch(self, host, path="/file.txt", https=False, sni=None):
        port = self.server.https_port if https else self.server.http_port
        wrap = tls_wrapper(sni or host.split(":")[0]) if https else None
        with Connection(port, wrap=wrap) as conn:
            conn.request("GET", path, {"Host": host})
            return conn.read_response()

    def test_host_selection(self):
        cases = [
            ("shop.site.test", "file of shop"),
            ("web.shop.site.test", "file of shop"),
            ("SHOP.Site.Test", "file of shop"),
            ("a.site.test", "file of domain"),
            ("a.b.site.test", "file of default"),  # only the text from the first dot is tried
            ("shop.site.test:8080", "file of default"),
            ("plain.test", "file of plain"),
            ("x.plain.test", "file of default"),
            ("localhost", "file of default"),
            ("noroot.test", "file of default"),  # a host line without a root keeps docPath
        ]
        for https in (False, True):
            for host, body in cases:
                with self.subTest(host=host, https=https):
                    response = self.fetch(host, https=https)
                    self.assertEqual(response.status, 200)
                    self.assertEqual(response.body.decode(), body)

    def test_host_with_its_own_access_log(self):
        self.fetch("shop.site.test", "/index.html")
        name = "log/shop-%s.log" % time.strftime("%Y")
        harness.wait_until(lambda: "GET /index.html" in self.server.read_file(name, default=""),
                           message="line in the host's access log")
        self.assertFalse(self.server.exists("log/access.log"))

    def test_virtual_directories(self):
        cases = [
            ("localhost", "/docs/file.txt", 200, "file of docs"),
            ("localhost", "/DOCS/file.txt", 200, "file of docs"),
            ("localhost", "/docsfile.txt", 404, None),
            ("plain.test", "/docs/file.txt", 200, "file of docs"),  # the default host's vdir.txt
            ("shop.site.test", "/docs/file.txt", 200, "file of shopdocs"),  # its own vdir.txt
            ("localhost", "/docs/../../default/file.txt", 400, None),
        ]
        for host, path, status, body in cases:
            with self.subTest(host=host, path=path):
                response = self.fetch(host, path)
                self.assertEqual(response.status, status)
                if body is not None:
                    self.assertEqual(response.body.decode(), body)
        moved = self.fetch("localhost", "/docs")
        self.assertEqual((moved.status, moved.header("Location")), (301, "/docs/"))

    def test_built_in_directories_in_every_host(self):
        for host in ("localhost", "shop.site.test"):
            with self.subTest(host):
                for path in ("/cvadmin", "/cvadmin/", "/webdav-users/", "/webdav-users/alice/file.txt"):
                    refused = self.fetch(host, path)
                    self.assertEqual(refused.status, 401)
                    self.assertEqual(refused.header("WWW-Authenticate"), 'Basic realm="Login for directory required"')

    def test_bodies_over_tls_on_one_connection(self):
        with Connection(self.server.https_port, wrap=tls_wrapper("localhost")) as conn:
            keep = {"Host": "localhost", "Connection": "keep-alive"}
            conn.request("GET", "/big.bin", keep)
            self.assertEqual(conn.read_response().body, BIG)
            conn.request("GET", "/big.bin", dict(keep, Range="bytes=100000-"))
            ranged = conn.read_response()
            self.assertEqual((ranged.status, ranged.body), (206, BIG[100000:]))
            conn.request("GET", "/text.txt", dict(keep, **{"Accept-Encoding": "deflate"}))
            self.assertEqual(conn.read_response().inflated(), TEXT)

    def test_failed_handshake_gets_no_answer_and_frees_the_worker(self):
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", self.server.https_port), timeout=5) as sock:
                sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
                sock.settimeout(5)
                try:
                    data = sock.recv(100)
                except ConnectionResetError:
                    data = b""
                self.assertNotIn(b"HTTP/1.1", data)
        self.assertEqual(self.fetch("localhost", https=True).status, 200)


class ThreadsTest(unittest.TestCase):
    """With one worker, connections are served one after another."""

    def test_single_worker_serves_consecutive_connections(self):
        server = harness.CorvaneServer()
        self.addCleanup(server.cleanup)
        server.write_file("site/a.txt", "a")
        server.configure(init={"docPath": server.path("site")},
                         speed={"threads": "1", "keep_alive": "on", "keep_alive_timeout": "300"})
        server.start()
        waiting = Connection(server.http_port)
        waiting.request("GET", "/a.txt", {"Host": "x", "Connection": "keep-alive"})
        self.assertEqual(waiting.read_response().body, b"a")
        with Connection(server.http_port) as second:
            # Served once the first connection's idle timeout freed the worker.
            second.request("GET", "/a.txt", {"Host": "x"})
            self.assertEqual(second.read_response().body, b"a")
        waiting.close()


if __name__ == "__main__":
    unittest.main()
