"""End-to-end tests of request reading and the connection: the parse errors
of malformed heads (raw sockets), the bounds of a head, Content-Length and
Transfer-Encoding, keep-alive with its maximum and idle timeout, the body a
handler left unread, HEAD, OPTIONS, TRACE and the methods not served yet."""

import os
import socket
import time
import unittest

import harness
from httpwire import Connection, exchange

INDEX = b"<html><body>index of the test site</body></html>\n"


class RequestServerCase(harness.SharedServerTestCase):
    SPEED = {"keep_alive": "on", "keep_alive_max_requests": "10", "keep_alive_timeout": "1500",
             "receive_timeout": "30000", "show_directory_index": "on", "content_encoding": "deflate"}

    @classmethod
    def prepare_server(cls, server):
        cls.root = cls.server.path("site")
        cls.server.write_file("site/index.html", INDEX)
        cls.server.write_file("site/empty.txt", b"")
        cls.server.write_file("site/data.bin", bytes(range(256)) * 40)
        cls.server.configure(init={"docPath": cls.root}, speed=cls.SPEED)
        cls.server.start()

    @property
    def port(self):
        return self.server.http_port


class ParseErrorTest(RequestServerCase):
    def test_statuses_of_request_heads(self):
        # The URI counts with its query string.
        long_ok = "/index.html?" + "a" * (4096 - 12)
        too_long = long_ok + "a"
        cases = [
            ("GET / HTTP/1.1\r\n\r\n", 400, "Host-Header for HTTP/1.1 and higher required."),
            ("GET / HTTP/1.0\r\n\r\n", 200, None),
            ("GET /\r\n\r\n", 505, "No HTTP version number sent."),
            ("GET / HTTP/0.7\r\n\r\n", 505, "HTTP version number must be &gt;=0.9"),
            ("GET / HTTP/0.8\r\n\r\n", 200, None),
            ("GET / FOO\r\nHost: a\r\n\r\n", 200, None),
            ("GET / FOO\r\n\r\n", 400, "Host-Header for HTTP/1.1 and higher required."),
            ("get / HTTP/1.0\r\n\r\n", 200, None),
            ("brew / HTTP/1.0\r\n\r\n", 400, "Unknown HTTP method BREW."),
            ("GET %s HTTP/1.0\r\n\r\n" % long_ok, 200, None),
            ("GET %s HTTP/1.0\r\n\r\n" % too_long, 414, "4096 Bytes allowed."),
            ("GET / HTTP/1.0\r\nNoColon\r\n\r\n", 400, "Header delimiter ':' not found."),
            ("GET /%4G HTTP/1.0\r\n\r\n", 400, "Wrong URI encoding"),
            ("GET /%zz HTTP/1.0\r\n\r\n", 400, "Wrong URI encoding"),
            ("GET /index.html%00.txt HTTP/1.0\r\n\r\n", 400, "Wrong URI encoding"),
            ("GET /../etc/passwd HTTP/1.0\r\n\r\n", 400, "Path points outside home directory."),
            ("GET /a/%2e%2e/%2e%2e/etc/passwd HTTP/1.0\r\n\r\n", 400, "Path points outside home directory."),
            ("GET /a/..%5c..%5cetc HTTP/1.0\r\n\r\n", 400, "Path points outside home directory."),
            ("GET /%41%42 HTTP/1.0\r\n\r\n", 404, "/AB"),
            ("POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\n", 400, "Invalid Content-Length."),
            ("POST / HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", 400, "Invalid Content-Length."),
        ]
        for raw, status, message in cases:
            with self.subTest(request=raw[:40]):
                response = exchange(self.port, raw)
                self.assertEqual(response.status, status, response.body[:300])
                if message is not None:
                    # Messages are HTML-escaped into the page.
                    self.assertIn(message, response.body.decode("latin-1"))

    def test_transfer_encoding_is_refused_and_the_connection_closed(self):
        # Only chunked bodies are decoded (the WebDAV tests upload them).
        with Connection(self.port) as conn:
            conn.send("POST /index.html HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n"
                      "Transfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
            response = conn.read_response()
            self.assertEqual(response.status, 501)
            self.assertIn(b"Transfer-Encoding is not supported.", response.body)
            self.assertEqual(response.header("Connection"), "close")
            self.assertTrue(conn.is_closed())

    def test_head_bounds(self):
        cases = [
            ("line over 16 KiB", "GET / HTTP/1.0\r\nX-Big: %s\r\n\r\n" % ("b" * 17000), 400),
            ("101 header lines", "GET / HTTP/1.0\r\n" + "X-N: 1\r\n" * 101 + "\r\n", 400),
            ("100 header lines", "GET / HTTP/1.0\r\n" + "X-N: 1\r\n" * 100 + "\r\n", 200),
            ("head over 64 KiB", "GET / HTTP/1.0\r\n" + ("X-L: %s\r\n" % ("c" * 15000)) * 5 + "\r\n", 400),
        ]
        for name, raw, status in cases:
            with self.subTest(name):
                with Connection(self.port) as conn:
                    conn.send(raw)
                    response = conn.read_response()
                    self.assertEqual(response.status, status)
                    self.assertTrue(conn.is_closed())

    def test_a_connection_closed_without_a_request_gets_nothing(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5):
            pass
        with Connection(self.port) as conn:
            conn.send("\r\n")
            conn.sock.shutdown(socket.SHUT_WR)
            self.assertTrue(conn.is_closed())
        self.assertEqual(exchange(self.port, "GET / HTTP/1.0\r\n\r\n").status, 200)


class KeepAliveTest(RequestServerCase):
    def test_maximum_requests_per_connection(self):
        with Connection(self.port) as conn:
            for number in range(1, 11):
                conn.request("GET", "/index.html", {"Host": "a", "Connection": "keep-alive"})
                response = conn.read_response()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.body, INDEX)
                if number < 10:
                    self.assertEqual(response.header("Connection"), "keep-alive", number)
                    self.assertEqual(response.header("Keep-Alive"), "timeout=1, max=10")
                else:
                    self.assertEqual(response.header("Connection"), "close")
            self.assertTrue(conn.is_closed())

    def test_without_keep_alive_request_the_connection_closes(self):
        for version, headers in (("HTTP/1.1", {"Host": "a", "Connection": "close"}), ("HTTP/1.0", {})):
            with self.subTest(version), Connection(self.port) as conn:
                conn.request("GET", "/index.html", headers, version=version)
                response = conn.read_response()
                self.assertEqual(response.header("Connection"), "close")
                self.assertTrue(conn.is_closed())

    def test_idle_timeout_closes_without_an_answer(self):
        # An answer nobody asked for would be taken for the answer to the
        # next request; a head that began and stalled still gets its 408.
        with Connection(self.port, timeout=10) as conn:
            conn.request("GET", "/index.html", {"Host": "a", "Connection": "keep-alive"})
            self.assertEqual(conn.read_response().status, 200)
            started = time.monotonic()
            self.assertEqual(conn.reader.read(100), b"")
            waited = time.monotonic() - started
            self.assertGreater(waited, 1.0)
            self.assertLess(waited, 8.0)

    def test_unread_body_is_discarded_before_the_next_request(self):
        body = b"GET /data.bin HTTP/1.1\r\nHost: a\r\n\r\n" * 50
        with Connection(self.port) as conn:
            conn.request("POST", "/index.html", {"Host": "a", "Connection": "keep-alive"}, body=body)
            first = conn.read_response()
            self.assertEqual(first.status, 200)
            self.assertEqual(first.body, INDEX)
            conn.request("GET", "/empty.txt", {"Host": "a", "Connection": "keep-alive"})
            second = conn.read_response()
            self.assertEqual(second.status, 200)
            self.assertEqual(second.header("Content-Length"), "0")

    def test_pipelined_requests_in_one_packet(self):
        with Connection(self.port) as conn:
            conn.send("POST /index.html HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n"
                      "GET /GET /empty.txt HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"
                      "GET /index.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            self.assertEqual(conn.read_response().body, INDEX)
            self.assertEqual(conn.read_response().header("Content-Length"), "0")
            last = conn.read_response()
            self.assertEqual((last.body, last.header("Connection")), (INDEX, "close"))

    def test_unread_body_over_one_mebibyte_closes_the_connection(self):
        with Connection(self.port) as conn:
            conn.send("POST /index.html HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n"
                      "Content-Length: 2000000\r\n\r\n" + "x" * 1000)
            response = conn.read_response()
            self.assertEqual(response.status, 200)
            self.assertTrue(conn.is_closed())


class MethodTest(RequestServerCase):
    def test_head_is_get_without_body(self):
        with Connection(self.port) as conn:
            conn.request("HEAD", "/data.bin", {"Host": "a", "Connection": "keep-alive"})
            head = conn.read_response(method="HEAD")
            self.assertEqual(head.status, 200)
            self.assertEqual(head.header("Content-Length"), "10240")
            self.assertEqual(head.header("Accept-Ranges"), "bytes")
            self.assertIsNotNone(head.header("Last-Modified"))
            conn.request("HEAD", "/empty.txt", {"Host": "a", "Connection": "keep-alive"})
            empty = conn.read_response(method="HEAD")
            self.assertEqual(empty.status, 200)
            self.assertEqual(empty.header("Content-Length"), "0")
            # Nothing of a body came along: the next answer starts right here.
            conn.request("GET", "/index.html", {"Host": "a", "Connection": "keep-alive"})
            self.assertEqual(conn.read_response().body, INDEX)

    def test_head_of_a_missing_file_has_no_body(self):
        with Connection(self.port) as conn:
            conn.request("HEAD", "/missing", {"Host": "a", "Connection": "keep-alive"})
            response = conn.read_response(method="HEAD")
            self.assertEqual(response.status, 404)
            conn.request("GET", "/empty.txt", {"Host": "a", "Connection": "keep-alive"})
            self.assertEqual(conn.read_response().status, 200)

    def test_options_trace_and_methods_not_served(self):
        options = exchange(self.port, "OPTIONS /anything HTTP/1.0\r\n\r\n")
        self.assertEqual(options.status, 200)
        self.assertEqual(options.header("Allow"),
                         "GET,HEAD,POST,OPTIONS,PROPFIND,PROPPATCH,MKCOL,PUT,DELETE,MOVE,COPY,LOCK,UNLOCK")
        self.assertEqual(options.header("DAV"), "1, 2")
        self.assertEqual(options.body, b"")
        for method in ("TRACE", "CONNECT"):
            with self.subTest(method):
                response = exchange(self.port, "%s /index.html HTTP/1.0\r\n\r\n" % method)
                self.assertEqual(response.status, 501)
                self.assertIn(("HTTP-Method %s is not implemented." % method).encode(), response.body)
        # WebDAV methods need the WebDAV login first.
        for method in ("PUT", "PROPFIND", "LOCK"):
            with self.subTest(method):
                response = exchange(self.port, "%s /index.html HTTP/1.0\r\n\r\n" % method)
                self.assertEqual(response.status, 401)
                self.assertEqual(response.header("WWW-Authenticate"), 'Basic realm="Login for WebDAV required"')


if __name__ == "__main__":
    unittest.main()
