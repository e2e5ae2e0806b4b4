"""End-to-end tests of what a hostile client tries on the HTTP path: query
strings that must reach scripts untouched, redirect targets that must not
name another host, script statuses that are no final answer, header names
and paths that are malformed, symbolic links out of WebDAV homes, and
chunked uploads that must not pile up in the server's memory."""

import hashlib
import json
import os
import socket
import unittest

import harness
import webdavfixture
from httpwire import Connection

PYTHON = "/usr/bin/python3"

QUERY_PHP = """<?php
echo $_SERVER['QUERY_STRING'], "\\n", $_SERVER['REQUEST_URI'], "\\n", json_encode($_GET, JSON_UNESCAPED_SLASHES);
"""
QUERY_CGI = """import os, sys
sys.stdout.write("Content-Type: text/plain\\r\\n\\r\\n%s\\n%s\\n" % (os.environ["QUERY_STRING"], os.environ["REQUEST_URI"]))
"""
# The status line it writes comes from the query: "?101".
STATUS_CGI = """import os, sys
sys.stdout.write("Status: %s\\r\\nSet-Cookie: s=1\\r\\nContent-Type: text/plain\\r\\n\\r\\nscript body"
                 % os.environ["QUERY_STRING"])
"""
STATUS_PHP = "<?php http_response_code((int)$_SERVER['QUERY_STRING']); echo 'script body';"
# Length and digest of the request body.
DIGEST_CGI = """import hashlib, sys
body = sys.stdin.buffer.read()
sys.stdout.write("Content-Type: text/plain\\r\\n\\r\\n%d %s" % (len(body), hashlib.sha256(body).hexdigest()))
"""
DIGEST_PHP = "<?php $b = file_get_contents('php://input'); echo strlen($b), ' ', hash('sha256', $b);"
TRAILING_SLASH_RULE = "RewriteEngine On\nRewriteRule ^(.*)/$ /$1 [L,R=301]\n"


class HTTPPathCase(harness.SharedServerTestCase):
    """One server: PHP through php-cgi (.php) and the embedded engine
    (.phpb), CGI programs (.py), .htaccess on, and a second host whose root
    holds the common trailing-slash redirect rule."""

    @classmethod
    def prepare_server(cls, server):
        for name, content in (("q.php", QUERY_PHP), ("q.phpb", QUERY_PHP), ("q.py", QUERY_CGI),
                              ("status.py", STATUS_CGI), ("status.php", STATUS_PHP),
                              ("status.phpb", STATUS_PHP), ("hello.txt", "hello\n"),
                              ("sub/index.html", "sub index\n")):
            server.write_file("www/" + name, content)
        server.write_file("slash/.htaccess", TRAILING_SLASH_RULE)
        server.write_file("slash/evil.example", "a file\n")
        server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n.phpb;PHPBuildIn\n.py;%s\n" % PYTHON)
        server.write_file("cfg/vhost.txt", "slash.test;%s\n" % server.path("slash"))
        server.configure(init={"docPath": server.path("www")},
                         speed={"htaccess_support": "on", "keep_alive": "on",
                                "keep_alive_max_requests": "100"})
        server.start("--loglevel=2")

    def get(self, path, host="localhost"):
        with Connection(self.server.http_port) as conn:
            conn.request("GET", path, {"Host": host})
            return conn.read_response()


class QueryStringTest(HTTPPathCase):
    def test_query_reaches_every_kind_of_script_byte_for_byte(self):
        query = "u=http://evil.example//x&b=a//b&c=%2F%2f&d=\\\\x"
        for script in ("q.php", "q.phpb", "q.py"):
            with self.subTest(script=script):
                response = self.get("//" + script + "?" + query)
                self.assertEqual(response.status, 200, response.body)
                lines = response.body.decode().split("\n")
                self.assertEqual(lines[0], query)
                # Only the path is normalised.
                self.assertEqual(lines[1], "/" + script + "?" + query)
                if script != "q.py":
                    self.assertEqual(json.loads(lines[2]),
                                     {"u": "http://evil.example//x", "b": "a//b", "c": "//", "d": "\\\\x"})


class RedirectTargetTest(HTTPPathCase):
    def test_redirects_never_name_another_host(self):
        cases = [
            # The trailing-slash rule turns "/" + "/evil.example" into "//evil.example".
            ("slash.test", "/%2fevil.example/", "/evil.example"),
            ("slash.test", "/%2f%2f%5cevil.example/", "/%5Cevil.example"),
            ("slash.test", "/plain/", "/plain"),
            # A folder without its trailing slash.
            ("localhost", "/%2fsub", "/sub/"),
            ("localhost", "/sub", "/sub/"),
        ]
        for host, path, location in cases:
            with self.subTest(path=path):
                response = self.get(path, host)
                self.assertEqual(response.status, 301)
                self.assertEqual(response.header("Location"), location)


class ScriptStatusTest(HTTPPathCase):
    def test_status_outside_the_final_range_is_a_bad_gateway(self):
        for script, code in (("status.py", "100 Continue"), ("status.py", "101 Switching Protocols"),
                             ("status.py", "99"), ("status.py", "600"),
                             ("status.php", "101"), ("status.php", "100"),
                             ("status.phpb", "101"), ("status.phpb", "100")):
            with self.subTest(script=script, code=code), Connection(self.server.http_port) as conn:
                conn.request("GET", "/%s?%s" % (script, code.replace(" ", "%20")), {"Host": "a"})
                response = conn.read_response()
                self.assertEqual(response.status, 502)
                self.assertIsNone(response.header("Set-Cookie"))
                self.assertNotIn(b"script body", response.body)
                # The connection goes on with a whole next answer.
                conn.request("GET", "/hello.txt", {"Host": "a"})
                self.assertEqual((conn.read_response().body), b"hello\n")
        self.assertIn("Script answered with an invalid status", self.server.log("error.log"))
        for script in ("status.py", "status.php", "status.phpb"):
            with self.subTest(script=script):
                self.assertEqual(self.get("/%s?404" % script).status, 404)


class MalformedRequestTest(HTTPPathCase):
    def test_header_names_that_are_no_token_are_refused(self):
        for head in (b"POST /q.py HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
                     b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nX Forwarded-For: 1\r\n\r\n",
                     b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nX-A\t: 1\r\n\r\n"):
            with self.subTest(head=head), Connection(self.server.http_port) as conn:
                conn.send(head)
                self.assertEqual(conn.read_response().status, 400)
                self.assertTrue(conn.is_closed())

    def test_malformed_paths_are_the_clients_error_and_not_logged_as_errors(self):
        before = self.server.log("error.log")
        for path in ("/%c0%ae%c0%ae/x", "/%c0%ae%c0%ae/q.php", "/a%80.txt", "/%e0%80%ae", "/%zz", "/%4g/x"):
            with self.subTest(path=path):
                self.assertEqual(self.get(path).status, 400)
        self.assertEqual(self.server.log("error.log"), before)
        self.assertEqual(self.get("/hello.txt").body, b"hello\n")


class WebDAVHomeLinkTest(harness.SharedServerTestCase):
    @classmethod
    def new_shared_server(cls):
        return webdavfixture.start_server()

    @classmethod
    def prepare_server(cls, server):
        cls.server.write_file("homes/alice/a.txt", "alice's a")
        cls.server.write_file("homes/alice/dir/inner.txt", "inner")
        cls.server.write_file("homes/bob/b.txt", "bob's b")
        os.symlink(cls.server.path("homes/bob"), cls.server.path("homes/alice/boblink"))
        os.symlink(cls.server.path("homes/bob/b.txt"), cls.server.path("homes/alice/bfile.txt"))
        os.symlink(cls.server.path("homes/alice/dir"), cls.server.path("homes/alice/dirlink"))

    def test_get_and_head_refuse_links_out_of_the_home(self):
        auth = {"Host": "localhost", "Authorization": webdavfixture.basic("alice")}
        cases = [
            ("/webdav-users/alice/boblink/b.txt", 403, None),
            ("/webdav-users/alice/bfile.txt", 403, None),
            ("/webdav-users/alice/boblink/missing.txt", 403, None),
            ("/webdav-users/alice/a.txt", 200, b"alice's a"),
            # A link that stays inside the home is followed.
            ("/webdav-users/alice/dirlink/inner.txt", 200, b"inner"),
        ]
        for path, status, body in cases:
            for method in ("GET", "HEAD"):
                with self.subTest(method=method, path=path):
                    got, _, content = self.server.http_request(method, path, headers=auth)
                    self.assertEqual(got, status)
                    if method == "GET" and body is not None:
                        self.assertEqual(content, body)
                    self.assertNotIn(b"bob's b", content)


def spool_files(pid):
    """The unnamed (deleted) files the process holds open: (size, mode) each."""
    found = []
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
            if target.endswith(" (deleted)") and not target.startswith(("/dev/", "/memfd:")):
                status = os.stat(os.path.join(fd_dir, name))
                found.append((status.st_size, status.st_mode & 0o777))
        except OSError:
            pass
    return found


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_answer(reader):
    """Status and body of one answer read from a socket file: chunked, with
    a length, or up to the close."""
    status = int(reader.readline().split()[1])
    headers = {}
    while True:
        line = reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(reader.readline().split(b";")[0], 16)
            if size == 0:
                reader.readline()
                return status, body
            body += reader.read(size)
            reader.readline()
    if "content-length" in headers:
        return status, reader.read(int(headers["content-length"]))
    return status, reader.read()


class ChunkedUploadSpoolTest(harness.SharedServerTestCase):
    UPLOADS = 4
    SIZE = 24 * 1024 * 1024
    PIECE = 1024 * 1024

    @classmethod
    def prepare_server(cls, server):
        cls.server.write_file("www/digest.py", DIGEST_CGI)
        cls.server.write_file("www/digest.php", DIGEST_PHP)
        cls.server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n.py;%s\n" % PYTHON)
        cls.server.configure(init={"docPath": cls.server.path("www")},
                             speed={"threads": "8", "receive_timeout": "60000",
                                    "fcgi_gateway_timeout": "60000"})
        cls.server.start()

    @property
    def pid(self):
        return self.server.process.pid

    def open_upload(self, script):
        sock = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=60)
        sock.sendall(("POST /%s HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n" % script).encode())
        return sock

    def send_chunk(self, sock, data):
        sock.sendall(b"%x\r\n" % len(data) + data + b"\r\n")

    def test_uploads_held_open_stay_on_disk_and_reach_the_script_whole(self):
        harness.wait_until(lambda: spool_files(self.pid) == [], message="no spool files at the start")
        self.server.http_request("GET", "/digest.py")
        before = resident_kib(self.pid)
        piece = bytes((i * 31 + 7) % 256 for i in range(self.PIECE))
        body = piece * (self.SIZE // self.PIECE)
        sockets = []
        try:
            for _ in range(self.UPLOADS):
                sock = self.open_upload("digest.py")
                sockets.append(sock)
                for _ in range(self.SIZE // self.PIECE):
                    self.send_chunk(sock, piece)
            # Every body so far lies in a private file without a name, or
            # (what must not happen) in the server's memory.
            limit = 16 * 1024
            spooled = [(self.SIZE, 0o600)] * self.UPLOADS
            harness.wait_until(lambda: sorted(spool_files(self.pid)) == spooled
                               or resident_kib(self.pid) - before > limit,
                               timeout=60, message="the bodies read by the server")
            grown = resident_kib(self.pid) - before
            self.assertLess(grown, limit, "%d KiB more while %d MiB are held" %
                            (grown, self.UPLOADS * self.SIZE // 2 ** 20))
            self.assertEqual(sorted(spool_files(self.pid)), spooled)
            expected = ("%d %s" % (len(body), hashlib.sha256(body).hexdigest())).encode()
            for sock in sockets:
                sock.sendall(b"0\r\n\r\n")
                with sock.makefile("rb") as reader:
                    status, body_read = read_answer(reader)
                    self.assertEqual(status, 200)
                    self.assertEqual(body_read, expected)
        finally:
            for sock in sockets:
                sock.close()
        harness.wait_until(lambda: spool_files(self.pid) == [], message="the spool files gone")

    def test_small_and_large_bodies_reach_php_and_a_client_that_leaves_leaves_nothing(self):
        for size in (0, 1000, 128 * 1024, 128 * 1024 + 1, 3 * 1024 * 1024 + 17):
            body = bytes((i * 13) % 251 for i in range(size))
            with self.subTest(size=size):
                sock = self.open_upload("digest.php")
                with sock:
                    if body:
                        self.send_chunk(sock, body)
                    sock.sendall(b"0\r\n\r\n")
                    with sock.makefile("rb") as reader:
                        status, data = read_answer(reader)
                    self.assertEqual(status, 200)
                    self.assertEqual(data, ("%d %s" % (size, hashlib.sha256(body).hexdigest())).encode())
        sock = self.open_upload("digest.py")
        self.send_chunk(sock, b"x" * (1024 * 1024))
        harness.wait_until(lambda: len(spool_files(self.pid)) == 1, message="a spool file")
        sock.close()
        harness.wait_until(lambda: spool_files(self.pid) == [], message="the spool file gone after the client left")


if __name__ == "__main__":
    unittest.main()
