"""End-to-end tests of the protocol as careful clients use it: keep-alive
tokens and defaults, request-line and head strictness, byte ranges, the
interim 100 Continue, and repeated header lines from scripts. One server with
a small site, PHP through php-cgi (.php) and the embedded engine (.phpb), and
a CGI program (.py)."""

import os
import re
import shutil
import socket
import subprocess
import time
import unittest

import harness
from httpwire import Connection

PYTHON = "/usr/bin/python3"
HELLO = b"hello over the wire\n"
DATA = bytes((i * 7 + 3) % 256 for i in range(300000))

HEADERS_PHP = """<?php
header('Link: </a.css>; rel=preload', false);
header('Link: </b.js>; rel=preload', false);
header('Vary: Accept', false);
header('Vary: Cookie', false);
header('WWW-Authenticate: Basic realm="a"', false);
header('WWW-Authenticate: Bearer', false);
header('X-Multi: one', false);
header('X-Multi: two', false);
header('X-Replaced: old');
header('X-Replaced: new');
echo 'ok';
"""

HEADERS_CGI = """import sys
sys.stdout.write("Content-Type: text/html\\r\\nContent-Type: text/plain\\r\\nX-Multi: one\\r\\nX-Multi: two\\r\\n"
                 "Status: 302 Found\\r\\nLocation: /first\\r\\nLocation: /second\\r\\n\\r\\nok")
"""

ECHO_PHP = "<?php echo 'got ' . strlen(file_get_contents('php://input'));"
ECHO_CGI = """import sys
body = sys.stdin.buffer.read()
sys.stdout.write("Content-Type: text/plain\\r\\n\\r\\ngot %d" % len(body))
"""


class ProtocolServerCase(harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        server = cls.server
        server.write_file("www/hello.txt", HELLO)
        server.write_file("www/data.bin", DATA)
        server.write_file("www/headers.php", HEADERS_PHP)
        server.write_file("www/headers.phpb", HEADERS_PHP)
        server.write_file("www/headers.py", HEADERS_CGI)
        server.write_file("www/echo.php", ECHO_PHP)
        server.write_file("www/echo.phpb", ECHO_PHP)
        server.write_file("www/echo.py", ECHO_CGI)
        server.write_file("other/hello.txt", b"the other host\n")
        server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n.phpb;PHPBuildIn\n.py;%s\n" % PYTHON)
        server.write_file("cfg/vhost.txt", "other.test;%s\n" % server.path("other"))
        server.configure(init={"docPath": server.path("www")},
                         speed={"keep_alive": "on", "keep_alive_max_requests": "100",
                                "keep_alive_timeout": "3000", "receive_timeout": "30000"})
        server.start()

    @property
    def port(self):
        return self.server.http_port

    def raw(self, data):
        """Sends raw bytes on a new connection; returns the first response."""
        with Connection(self.port) as conn:
            conn.send(data)
            return conn.read_response()


class KeepAliveTest(ProtocolServerCase):
    def test_keep_alive_tokens_and_http11_default(self):
        cases = [
            ("HTTP/1.1", {"Host": "a", "Connection": "Keep-Alive"}),
            ("HTTP/1.1", {"Host": "a", "Connection": "TE, KEEP-ALIVE"}),
            ("HTTP/1.1", {"Host": "a"}),
            ("HTTP/1.0", {"Connection": "Keep-Alive"}),
        ]
        for version, headers in cases:
            with self.subTest(version=version, headers=headers), Connection(self.port) as conn:
                for _ in range(2):
                    conn.request("GET", "/hello.txt", headers, version=version)
                    response = conn.read_response()
                    self.assertEqual((response.status, response.body), (200, HELLO))
                    self.assertEqual(response.header("Connection"), "keep-alive")
                    # The idle time applied between requests (keep_alive_timeout), in seconds.
                    self.assertEqual(response.header("Keep-Alive"), "timeout=3, max=100")
                self.assertFalse(conn.is_closed(timeout=0.5))

    def test_close_token_and_http10_default_close(self):
        for version, headers in (("HTTP/1.1", {"Host": "a", "Connection": "Close"}), ("HTTP/1.0", {})):
            with self.subTest(version), Connection(self.port) as conn:
                conn.request("GET", "/hello.txt", headers, version=version)
                self.assertEqual(conn.read_response().header("Connection"), "close")
                self.assertTrue(conn.is_closed())

    @unittest.skipUnless(shutil.which("ab"), "ApacheBench (ab) is needed")
    def test_apachebench_keeps_its_connections(self):
        result = subprocess.run(["ab", "-k", "-n", "40", "-c", "2", "http://127.0.0.1:%d/hello.txt" % self.port],
                                capture_output=True, timeout=60)
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 0, out + result.stderr.decode())
        self.assertRegex(out, r"Failed requests:\s+0\b")
        self.assertRegex(out, r"Keep-Alive requests:\s+40\b")


class RequestLineTest(ProtocolServerCase):
    def test_strict_and_lenient_heads(self):
        cases = [
            ("absolute target", "GET http://localhost:%d/hello.txt HTTP/1.1\r\n\r\n" % self.port, 200, HELLO),
            ("absolute target names the host", "GET http://other.test/hello.txt?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
             200, b"the other host\n"),
            ("absolute target without path", "GET http://other.test HTTP/1.1\r\n\r\n", 404, None),
            ("HTTP/2.0", "GET /hello.txt HTTP/2.0\r\nHost: a\r\n\r\n", 505, None),
            ("HTTP/9.9", "GET /hello.txt HTTP/9.9\r\nHost: a\r\n\r\n", 505, None),
            ("odd protocol token", "GET /hello.txt FOO\r\nHost: a\r\n\r\n", 200, HELLO),
            ("bare CR", "GET /hello.txt HTTP/1.1\r\nHost: a\rX-Smuggled: 1\r\n\r\n", 400, None),
            ("bare CR in the request line", "GET /hello.txt\r HTTP/1.1\r\nHost: a\r\n\r\n", 400, None),
            ("folded header", "GET /hello.txt HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  folded\r\n\r\n", 400, None),
            ("two hosts", "GET /hello.txt HTTP/1.1\r\nHost: a\r\nHost: other.test\r\n\r\n", 400, None),
            ("the same host twice", "GET /hello.txt HTTP/1.1\r\nHost: a\r\nHost: A\r\n\r\n", 200, HELLO),
            ("empty lines first", "\r\n\r\nGET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n", 200, HELLO),
        ]
        for name, raw, status, body in cases:
            with self.subTest(name):
                response = self.raw(raw)
                self.assertEqual(response.status, status)
                if body is not None:
                    self.assertEqual(response.body, body)

    def test_empty_line_then_a_pause_then_the_request(self):
        with Connection(self.port) as waiting:
            waiting.send("\r\n")
            time.sleep(0.3)
            # Nobody waits behind the connection that has sent only an empty line.
            self.assertEqual(self.raw("GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n").body, HELLO)
            waiting.send("GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(waiting.read_response().body, HELLO)

    def test_empty_line_after_a_body_does_not_end_the_connection(self):
        with Connection(self.port) as conn:
            conn.send("POST /hello.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc\r\n"
                      "GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(conn.read_response().body, HELLO)
            self.assertEqual(conn.read_response().body, HELLO)


class RangeTest(ProtocolServerCase):
    def test_byte_ranges(self):
        size = len(DATA)
        cases = [
            ("bytes=0-0", 206, "bytes 0-0/%d" % size, DATA[:1]),
            ("bytes=-100", 206, "bytes %d-%d/%d" % (size - 100, size - 1, size), DATA[-100:]),
            ("bytes = -100", 206, "bytes %d-%d/%d" % (size - 100, size - 1, size), DATA[-100:]),
            ("bytes=-%d" % (size * 2), 206, "bytes 0-%d/%d" % (size - 1, size), DATA),
            ("bytes=10-19", 206, "bytes 10-19/%d" % size, DATA[10:20]),
            ("BYTES=%d-" % (size - 1), 206, "bytes %d-%d/%d" % (size - 1, size - 1, size), DATA[-1:]),
            ("bytes=a-b", 200, None, DATA),
            ("bytes=", 200, None, DATA),
            ("bytes=-", 200, None, DATA),
            ("bytes=0-1,5-6", 200, None, DATA),
            ("bytes=5-x", 200, None, DATA),
            ("bytes=%d-" % size, 416, "bytes */%d" % size, b""),
            ("bytes=-0", 416, "bytes */%d" % size, b""),
        ]
        for value, status, content_range, body in cases:
            with self.subTest(value), Connection(self.port) as conn:
                conn.request("GET", "/data.bin", {"Host": "a", "Range": value})
                response = conn.read_response()
                self.assertEqual(response.status, status)
                self.assertEqual(response.header("Content-Range"), content_range)
                self.assertEqual(len(response.body), len(body))
                self.assertEqual(response.body, body)
                if status == 416:
                    self.assertEqual(response.reason, "Range Not Satisfiable")

    def test_curl_fetches_the_first_byte(self):
        result = subprocess.run(["curl", "-sS", "-r", "0-0", "-o", "-", "-w", "\n%{http_code}",
                                 "http://127.0.0.1:%d/data.bin" % self.port], capture_output=True, timeout=30)
        body, _, code = result.stdout.rpartition(b"\n")
        self.assertEqual((code, body), (b"206", DATA[:1]))


class ExpectContinueTest(ProtocolServerCase):
    BODY = b"x" * 200000

    def head(self, path, length):
        return ("POST %s HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: %d\r\nExpect: 100-continue\r\n\r\n" % (path, length))

    def test_interim_answer_before_the_body_is_read(self):
        for path in ("/echo.php", "/echo.phpb", "/echo.py"):
            expected = b"got %d" % len(self.BODY)
            with self.subTest(path), Connection(self.port, timeout=20) as conn:
                conn.send(self.head(path, len(self.BODY)))
                interim = conn.read_response()
                self.assertEqual((interim.status, interim.reason), (100, "Continue"))
                conn.send(self.BODY)
                final = conn.read_response()
                self.assertEqual((final.status, final.body), (200, expected))

    def test_refused_request_is_answered_without_the_body(self):
        cases = [("/missing.txt", 404), ("/webdav-users/", 401), ("/hello.txt", 200)]
        for path, status in cases:
            with self.subTest(path), Connection(self.port, timeout=10) as conn:
                conn.send(self.head(path, len(self.BODY)))
                final = conn.read_response()
                self.assertEqual(final.status, status)
                self.assertEqual(final.header("Connection"), "close")
                self.assertTrue(conn.is_closed())

    def test_curl_upload_sees_100_continue(self):
        result = subprocess.run(["curl", "-sS", "-v", "--expect100-timeout", "20", "--data-binary", "@-",
                                 "-H", "Content-Type: application/octet-stream", "-H", "Expect: 100-continue",
                                 "http://127.0.0.1:%d/echo.php" % self.port],
                                input=self.BODY, capture_output=True, timeout=60)
        self.assertIn(b"< HTTP/1.1 100 Continue", result.stderr)
        self.assertEqual(result.stdout, b"got %d" % len(self.BODY))


class ScriptHeaderLinesTest(ProtocolServerCase):
    def fetch(self, path):
        with Connection(self.port) as conn:
            conn.request("GET", path, {"Host": "a", "Connection": "close"})
            return conn.read_response()

    def test_repeated_lines_from_php(self):
        for path in ("/headers.php", "/headers.phpb"):
            with self.subTest(path):
                response = self.fetch(path)
                # PHP answers 401 by itself once a script sends WWW-Authenticate.
                self.assertEqual((response.status, response.body), (401, b"ok"))
                self.assertEqual(response.header_all("Link"), ["</a.css>; rel=preload", "</b.js>; rel=preload"])
                self.assertEqual(response.header_all("Vary"), ["Accept", "Cookie"])
                self.assertEqual(response.header_all("WWW-Authenticate"), ['Basic realm="a"', "Bearer"])
                self.assertEqual(response.header_all("X-Multi"), ["one", "two"])
                self.assertEqual(response.header_all("X-Replaced"), ["new"])
                self.assertEqual(len(response.header_all("Content-Type")), 1)

    def test_repeated_lines_from_cgi(self):
        response = self.fetch("/headers.py")
        self.assertEqual(response.status, 302)
        self.assertEqual(response.header_all("X-Multi"), ["one", "two"])
        self.assertEqual(response.header_all("Content-Type"), ["text/plain"])
        self.assertEqual(response.header_all("Location"), ["/second"])


if __name__ == "__main__":
    unittest.main()
