"""HTTP/2 end to end: negotiation (ALPN, prior knowledge, the h2c upgrade)
with curl and nghttp, every handler answering over it, flow control and
concurrent streams driven by hand with Python's h2 package, the connection
errors and flood defences on the wire, and the switch that turns it off."""

import base64
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import threading
import time
import unittest
import zlib

import harness
import webdavfixture
from webdavfixture import basic

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
    import hpack
except ImportError:  # Debian's python3-h2 is seen by /usr/bin/python3 only
    h2 = None

CURL = shutil.which("curl")
NGHTTP = shutil.which("nghttp")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "scripts")

# Frame types and flags of the wire cases.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# Error codes.
NO_ERROR, PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED, REFUSED_STREAM = 0x0, 0x1, 0x3, 0x5, 0x7
FRAME_SIZE_ERROR, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 0x6, 0x9, 0xb

STATIC_TEXT = "".join("line %04d of the static file\n" % i for i in range(1500))


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def header_block(fields):
    return hpack.Encoder().encode(fields)


def get_fields(path="/hello.txt", method="GET"):
    return [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)]


class FrameReader:
    """Reads frames from a raw socket: (type, flags, stream, payload)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def next(self, timeout=10):
        self.sock.settimeout(timeout)
        while True:
            if len(self.buffer) >= 9:
                length = struct.unpack(">I", b"\0" + self.buffer[:3])[0]
                if len(self.buffer) >= 9 + length:
                    kind, flags, stream = struct.unpack(">BBI", self.buffer[3:9])
                    payload = self.buffer[9:9 + length]
                    self.buffer = self.buffer[9 + length:]
                    return kind, flags, stream & 0x7FFFFFFF, payload
            try:
                piece = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                return None
            if not piece:
                return None
            self.buffer += piece

    def goaway_code(self, timeout=10):
        """The error code of the GOAWAY that ends the connection (None when
        it closed without one); the connection must close after it."""
        deadline = time.monotonic() + timeout
        code = None
        while time.monotonic() < deadline:
            item = self.next(timeout=max(0.1, deadline - time.monotonic()))
            if item is None:
                return code
            if item[0] == GOAWAY:
                code = struct.unpack(">I", item[3][4:8])[0]
        raise AssertionError("the connection stayed open")


class H2Client:
    """A client connection driven with h2: requests on streams of their own,
    answers collected by stream, windows reopened only when asked."""

    def __init__(self, port, tls=False, window=None, auto_ack=True, cafile=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=15)
        if tls:
            context = ssl.create_default_context(cafile=cafile)
            context.check_hostname = False
            context.set_alpn_protocols(["h2", "http/1.1"])
            raw = context.wrap_socket(raw, server_hostname="localhost")
            assert raw.selected_alpn_protocol() == "h2"
        self.sock = raw
        self.auto_ack = auto_ack
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True,
                                                                               header_encoding="utf-8"))
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.flush()
        self.answers = {}
        self.goaway = None

    def close(self):
        self.sock.close()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def start(self, method, path, headers=(), body=None, length=True, end=True):
        stream = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "https"), (":authority", "localhost"), (":path", path)]
        fields += list(headers)
        if body is not None and length:
            fields.append(("content-length", str(len(body))))
        self.conn.send_headers(stream, fields, end_stream=body is None and end)
        self.answers[stream] = {"status": None, "headers": {}, "body": b"", "ended": False, "reset": None,
                                "first_data": None}
        if body is not None:
            self.send_body(stream, body, end=end)
        self.flush()
        return stream

    def send_body(self, stream, body, end=True):
        offset = 0
        while offset < len(body):
            room = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            if room <= 0:
                self.pump(0.5)
                continue
            self.conn.send_data(stream, body[offset:offset + room])
            offset += room
            self.flush()
        if end:
            self.conn.end_stream(stream)
        self.flush()

    def pump(self, timeout=10):
        """Reads once (up to timeout) and handles the events; False when the
        connection closed."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        except (ConnectionResetError, ssl.SSLError):
            return False
        if not data:
            return False
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                answer = self.answers[event.stream_id]
                answer["headers"] = dict(event.headers)
                answer["status"] = int(answer["headers"][":status"])
            elif isinstance(event, h2.events.DataReceived):
                answer = self.answers[event.stream_id]
                if answer["first_data"] is None:
                    answer["first_data"] = time.monotonic()
                answer["body"] += event.data
                if self.auto_ack:
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.answers[event.stream_id]["ended"] = time.monotonic()
            elif isinstance(event, h2.events.StreamReset):
                self.answers[event.stream_id]["reset"] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.goaway = event.error_code
        self.flush()
        return True

    def wait(self, stream, timeout=30):
        deadline = time.monotonic() + timeout
        answer = self.answers[stream]
        while not answer["ended"] and answer["reset"] is None:
            if time.monotonic() > deadline:
                raise AssertionError("stream %d not answered in time" % stream)
            if not self.pump(1):
                break
        return answer

    def request(self, method, path, headers=(), body=None, length=True):
        answer = self.wait(self.start(method, path, headers, body, length))
        return answer["status"], answer["headers"], answer["body"]


def curl(*args, timeout=30):
    return subprocess.run([CURL, "-sS", "--max-time", "20"] + list(args), capture_output=True, timeout=timeout)


@unittest.skipUnless(h2 is not None and CURL and NGHTTP, "python3-h2, curl or nghttp (nghttp2-client) is missing")
class HTTP2Handlers(harness.SharedServerTestCase):
    """One server (HTTP and HTTPS) with a file of each kind, a CGI program,
    PHP in both handlers, .htaccess rules and logins, and WebDAV homes."""

    @classmethod
    def new_shared_server(cls):
        return None

    @classmethod
    def setUpClass(cls):
        webdavfixture.require_mkpasswd()
        files = {
            "site/hello.txt": "hello over h2\n",
            "site/static.txt": STATIC_TEXT,
            "site/list/a.txt": "a", "site/list/b.txt": "b",
            "site/moved/.htaccess": "Redirect /moved/old.txt /hello.txt\n",
            "site/members/page.txt": "members only",
            "cfg/cgi.txt": ".php;PHPFCGI\n.phtml;PHPBuildIn\n.py;/usr/bin/python3\n",
            "site/scripts/mark.php": "<?php\ntouch(__DIR__ . '/' . basename($_GET['name']) . '.mark');\necho 'marked';\n",
        }
        for name in ("echo.py", "request.php", "large.php", "sleep.php", "stream.php"):
            with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
                files["site/scripts/" + name] = f.read()
        with open(os.path.join(FIXTURES, "large.php"), encoding="utf-8") as f:
            files["site/scripts/large.phtml"] = f.read()
        for name in ("stream", "request"):
            with open(os.path.join(FIXTURES, name + ".php"), encoding="utf-8") as f:
                files["site/scripts/%s.phtml" % name] = f.read()
        users = "alice:%s\n" % webdavfixture.mkpasswd("members-pw")
        files["cfg/members.htpasswd"] = users
        cls.server = webdavfixture.start_server(
            https=True, files=files,
            speed={"htaccess_support": "on", "show_directory_index": "on", "content_encoding": "deflate",
                   "fcgi_processes": "2", "threads": "8"})
        try:
            cls.server.write_file("site/members/.htaccess", "AuthType Basic\nAuthName Members\nAuthUserFile %s\n"
                                  "Require valid-user\n" % cls.server.path("cfg/members.htpasswd"))
        except BaseException:
            cls.server.cleanup()
            raise
        cls.ca = cls.server.path("cfg/ssl/ca.crt")

    def client(self, **options):
        client = H2Client(self.server.http_port, **options)
        self.addCleanup(client.close)
        return client

    def test_negotiation_with_curl_and_nghttp(self):
        http = "http://127.0.0.1:%d/hello.txt" % self.server.http_port
        https = "https://localhost:%d/hello.txt" % self.server.https_port
        resolve = "localhost:%d:127.0.0.1" % self.server.https_port
        cases = [
            ("ALPN", ["--http2", "--cacert", self.ca, "--resolve", resolve, https]),
            ("prior knowledge", ["--http2-prior-knowledge", http]),
            ("h2c upgrade", ["--http2", http]),
        ]
        for what, args in cases:
            with self.subTest(what):
                result = curl("-w", "\n%{http_version} %{response_code}", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"hello over h2\n\n2 200")
        # HTTP/1.1 stays available by ALPN.
        result = curl("--http1.1", "-w", "\n%{http_version}", "--cacert", self.ca, "--resolve", resolve, https)
        self.assertEqual(result.stdout, b"hello over h2\n\n1.1")
        for url in (http, https):
            with self.subTest(url):
                result = subprocess.run([NGHTTP, "-nv", "--no-verify-peer" if url == https else "-n", url],
                                        capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b":status: 200", result.stdout)
        harness.wait_until(lambda: '"GET /hello.txt HTTP/2.0" 200 14' in self.server.log("access.log"),
                           message="HTTP/2.0 in the access log")

    def test_static_files_listing_errors_and_rules(self):
        client = self.client()
        stamp = client.request("GET", "/static.txt")[1]["last-modified"]
        cases = [
            # path, request fields, status, expected body (or a check)
            ("/static.txt", [("range", "bytes=10-29")], 206, STATIC_TEXT[10:30].encode()),
            ("/static.txt", [("if-modified-since", stamp)], 304, b""),
            ("/list/", [], 200, lambda body: b"a.txt" in body and b"b.txt" in body),
            ("/missing.txt", [], 404, lambda body: b"404" in body or b"Not Found" in body),
            ("/moved/old.txt", [], 302, b""),
            ("/members/page.txt", [], 401, None),
            ("/members/page.txt", [("authorization", basic("alice", "members-pw"))], 200, b"members only"),
        ]
        for path, fields, status, expected in cases:
            with self.subTest(path=path, fields=fields):
                got_status, headers, body = client.request("GET", path, fields)
                self.assertEqual(got_status, status)
                if callable(expected):
                    self.assertTrue(expected(body), body[:300])
                elif expected is not None and status != 302:
                    self.assertEqual(body, expected)
                if status == 206:
                    self.assertEqual(headers["content-range"], "bytes 10-29/%d" % len(STATIC_TEXT))
                if status == 302:
                    self.assertTrue(headers["location"].endswith("/hello.txt"), headers)
                for name in headers:
                    self.assertNotIn(name, ("connection", "keep-alive", "transfer-encoding"))
        status, headers, body = client.request("GET", "/static.txt", [("accept-encoding", "deflate")])
        self.assertEqual((status, headers.get("content-encoding")), (200, "deflate"))
        try:
            plain = zlib.decompress(body)
        except zlib.error:
            plain = zlib.decompress(body, -zlib.MAX_WBITS)
        self.assertEqual(plain, STATIC_TEXT.encode())
        status, headers, body = client.request("HEAD", "/static.txt")
        self.assertEqual((status, body, headers["content-length"]), (200, b"", str(len(STATIC_TEXT))))

    def test_scripts_with_and_without_body_length(self):
        client = self.client()
        upload = os.urandom(150000)
        for length in (True, False):
            with self.subTest(cgi_length=length):
                status, _, body = client.request("POST", "/scripts/echo.py", body=upload, length=length)
                self.assertEqual(status, 200)
                self.assertEqual(body, b"P" * 200000 + upload)
        for script in ("request.php", "request.phtml"):
            for length in (True, False):
                with self.subTest(php=script, length=length):
                    status, _, body = client.request("POST", "/scripts/%s?x=1" % script,
                                                     [("content-type", "application/x-www-form-urlencoded"),
                                                      ("cookie", "c=1")], body=b"field=value", length=length)
                    self.assertEqual(status, 200, body)
                    self.assertIn(b'"field":"value"', body)
                    self.assertIn(b'"SERVER_PROTOCOL":"HTTP\\/2.0"', body)
        # Over TLS the scripts are told so.
        tls = H2Client(self.server.https_port, tls=True, cafile=self.ca)
        self.addCleanup(tls.close)
        status, _, body = tls.request("GET", "/scripts/request.php")
        self.assertEqual(status, 200)
        self.assertIn(b'"https":"on"', body.lower())

    def test_streamed_php_answer_under_a_small_window(self):
        # The client reopens its window slowly: the engine's 4 MiB answer
        # arrives whole, and a static file on the same connection meanwhile.
        client = self.client(window=16384, auto_ack=False)
        slow = client.start("GET", "/scripts/large.phtml")
        received = 0
        fast = None
        deadline = time.monotonic() + 180
        while not client.answers[slow]["ended"]:
            self.assertLess(time.monotonic(), deadline, "the streamed answer stalled")
            self.assertTrue(client.pump(2))
            self.assertIsNone(client.answers[slow]["reset"])
            body = client.answers[slow]["body"]
            if len(body) > received:
                client.conn.acknowledge_received_data(len(body) - received, slow)
                received = len(body)
                client.flush()
            if fast is None and received > 100000:
                fast = client.start("GET", "/hello.txt")
        self.assertEqual(client.answers[slow]["body"], b"z" * (4 * 1024 * 1024))
        self.assertIsNotNone(fast)
        self.assertEqual(client.wait(fast)["body"], b"hello over h2\n")

    def test_slow_script_does_not_hold_a_static_stream(self):
        for script in ("sleep.php?s=2", "stream.phtml"):
            with self.subTest(script):
                client = self.client()
                slow = client.start("GET", "/scripts/" + script)
                fast = client.start("GET", "/static.txt")
                fast_answer = client.wait(fast, timeout=10)
                self.assertEqual(fast_answer["body"], STATIC_TEXT.encode())
                slow_answer = client.wait(slow, timeout=20)
                self.assertEqual(slow_answer["status"], 200)
                self.assertLess(fast_answer["ended"], slow_answer["ended"] - 0.5)
        # The streamed lines arrive one by one, not at the end.
        client = self.client()
        stream = client.start("GET", "/scripts/stream.phtml")
        while b"line 1" not in client.answers[stream]["body"]:
            self.assertTrue(client.pump(5))
        first = time.monotonic()
        answer = client.wait(stream)
        self.assertEqual(answer["body"], b"line 1\nline 2\nline 3\n")
        self.assertGreater(answer["ended"] - first, 1.0)

    def test_webdav_over_http2(self):
        client = self.client()
        auth = [("authorization", basic("alice"))]
        status, _, body = client.request("PROPFIND", "/webdav-users/alice/", auth + [("depth", "1")])
        self.assertEqual(status, 207, body)
        self.assertIn(b"multistatus", body)
        content = os.urandom(200000)
        for length in (True, False):
            with self.subTest(length=length):
                name = "/webdav-users/alice/up-%s.bin" % ("length" if length else "chunked")
                status, _, _ = client.request("PUT", name, auth, body=content, length=length)
                self.assertIn(status, (201, 204))
                status, _, body = client.request("GET", name, auth)
                self.assertEqual((status, body), (200, content))
        status, _, _ = client.request("PUT", "/webdav-users/bob/x.txt", auth, body=b"no")
        self.assertEqual(status, 403)

    def test_concurrent_streams_and_client_resets(self):
        # Twenty PHP streams for two php-cgi processes: most wait for a
        # process; each still gets its own answer.
        client = self.client()
        streams = [client.start("GET", "/static.txt" if i % 2 else "/scripts/request.php?i=%d" % i)
                   for i in range(40)]
        # Streams the client gives up on lose only themselves; one given up
        # while it waits for a process never runs.
        self.server.remove("site/scripts/doomed.mark")
        doomed = client.start("GET", "/scripts/mark.php?name=doomed")
        client.conn.reset_stream(doomed)
        client.flush()
        for i, stream in enumerate(streams):
            answer = client.wait(stream)
            self.assertEqual(answer["status"], 200)
            if i % 2 == 0:
                self.assertEqual(json.loads(answer["body"])["get"], {"i": str(i)})
        self.assertEqual(client.request("GET", "/hello.txt")[2], b"hello over h2\n")
        self.assertEqual(client.request("GET", "/scripts/mark.php?name=after")[0], 200)
        self.assertTrue(self.server.exists("site/scripts/after.mark"))
        self.assertFalse(self.server.exists("site/scripts/doomed.mark"), "the script of a reset stream ran")


@unittest.skipUnless(h2 is not None, "python3-h2 is missing")
class HTTP2Wire(harness.SharedServerTestCase):
    """Broken frames and floods on the wire: each ends the connection with
    its GOAWAY code, and the server goes on serving."""

    @classmethod
    def prepare_server(cls, server):
        server.write_file("www/hello.txt", "hello\n")
        server.write_file("www/big.txt", "b" * 100000)
        with open(os.path.join(FIXTURES, "echo.py"), encoding="utf-8") as f:
            server.write_file("www/echo.py", f.read())
        server.write_file("cfg/cgi.txt", ".py;/usr/bin/python3\n")
        server.configure(init={"docPath": "www"}, speed={"keep_alive": "on", "threads": "4"})
        server.start("--loglevel=2")

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=10)
        self.addCleanup(sock.close)
        sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
        return sock, FrameReader(sock)

    def test_connection_errors_end_with_their_goaway_code(self):
        def headers(stream, fields=None, flags=END_HEADERS | END_STREAM):
            return frame(HEADERS, flags, stream, header_block(fields or get_fields()))

        def repeated(data, count):
            return data * count

        post = get_fields("/hello.txt", "POST")
        cases = [
            ("DATA on stream 0", frame(DATA, 0, 0, b"x"), PROTOCOL_ERROR),
            ("frame over the maximum size", frame(DATA, 0, 1, b"x" * 16385), FRAME_SIZE_ERROR),
            ("PING of 4 bytes", frame(PING, 0, 0, b"1234"), FRAME_SIZE_ERROR),
            ("HPACK index out of range", frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xbf\x7f"), COMPRESSION_ERROR),
            ("connection window over 2^31-1", frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)),
             FLOW_CONTROL_ERROR),
            ("initial window over 2^31-1", frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0x80000000)),
             FLOW_CONTROL_ERROR),
            ("HEADERS on an even stream", headers(2), PROTOCOL_ERROR),
            ("HEADERS on a stream the client ended", headers(1) + headers(1, [("x-late", "1")], END_HEADERS),
             STREAM_CLOSED),
            ("DATA on an idle stream", frame(DATA, 0, 7, b"x"), PROTOCOL_ERROR),
            ("other frame inside a header block",
             frame(HEADERS, 0, 1, header_block(get_fields())) + frame(PING, 0, 0, b"12345678"), PROTOCOL_ERROR),
            ("CONTINUATION flood", frame(HEADERS, 0, 1, header_block(get_fields())) + repeated(
                frame(CONTINUATION, 0, 1), 40), ENHANCE_YOUR_CALM),
            ("rapid reset", b"".join(headers(1 + 2 * i) + frame(RST_STREAM, 0, 1 + 2 * i, struct.pack(">I", 8))
                                     for i in range(260)), ENHANCE_YOUR_CALM),
            ("SETTINGS flood", repeated(frame(SETTINGS, 0, 0), 150), ENHANCE_YOUR_CALM),
            ("PING flood", repeated(frame(PING, 0, 0, b"12345678"), 150), ENHANCE_YOUR_CALM),
            ("empty DATA frames", headers(1, post, END_HEADERS) + repeated(frame(DATA, 0, 1), 150),
             ENHANCE_YOUR_CALM),
        ]
        for what, data, code in cases:
            with self.subTest(what):
                sock, reader = self.connect()
                try:
                    sock.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertEqual(reader.goaway_code(), code)
                sock.close()
        harness.wait_until(lambda: "GOAWAY error code 11 (a flood or a limit)" in self.server.stdout,
                           message="the flood on the console")
        # The server is still there for everyone else.
        status = curl("--http2-prior-knowledge", "-w", "%{response_code}", "-o", "/dev/null",
                      "http://127.0.0.1:%d/hello.txt" % self.server.http_port).stdout
        self.assertEqual(status, b"200")

    def test_streams_over_the_limit_are_refused(self):
        # Uploads whose bodies never come keep their streams open: the one
        # past the 100 allowed is refused, the others stay, and closing the
        # connection frees the workers that wait for their bodies.
        sock, reader = self.connect()
        sock.sendall(b"".join(frame(HEADERS, END_HEADERS, 1 + 2 * i, header_block(get_fields("/echo.py", "POST")))
                              for i in range(101)))
        while True:
            item = reader.next(timeout=5)
            self.assertIsNotNone(item, "no answer to the stream over the limit")
            if item[0] == RST_STREAM:
                self.assertEqual(item[2], 201)
                self.assertIn(struct.unpack(">I", item[3])[0], (REFUSED_STREAM, PROTOCOL_ERROR))
                break
        sock.close()
        started = time.monotonic()
        result = curl("--http2-prior-knowledge", "--data-binary", "abc",
                      "http://127.0.0.1:%d/echo.py" % self.server.http_port)
        self.assertEqual(result.stdout, b"P" * 200000 + b"abc")
        self.assertLess(time.monotonic() - started, 5)

    def test_flow_control_windows_are_kept(self):
        # Stream window of 1000 bytes: no more than that arrives until the
        # client opens it.
        sock = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=10)
        self.addCleanup(sock.close)
        reader = FrameReader(sock)
        sock.sendall(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 1000))
                     + frame(HEADERS, END_HEADERS | END_STREAM, 1, header_block(get_fields("/big.txt"))))
        received = 0
        while True:
            item = reader.next(timeout=1.5)
            if item is None:
                break
            if item[0] == DATA:
                received += len(item[3])
        self.assertEqual(received, 1000)
        sock.sendall(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 200000)) +
                     frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 200000)))
        ended = False
        while not ended:
            item = reader.next(timeout=10)
            self.assertIsNotNone(item, "the rest of the body did not come")
            if item[0] == DATA:
                received += len(item[3])
                ended = bool(item[1] & END_STREAM)
        self.assertEqual(received, 100000)

    def test_idle_connection_costs_no_worker(self):
        # Many idle HTTP/2 connections, then a request on a fresh one.
        socks = []
        for _ in range(40):
            sock, reader = self.connect()
            socks.append(sock)
        result = curl("--http2-prior-knowledge", "http://127.0.0.1:%d/hello.txt" % self.server.http_port)
        self.assertEqual(result.stdout, b"hello\n")


@unittest.skipUnless(CURL, "curl is missing")
class HTTP2Off(harness.SharedServerTestCase):
    """http2=off: every connection speaks HTTP/1.1 as before."""

    @classmethod
    def prepare_server(cls, server):
        server.write_file("www/hello.txt", "hello\n")
        server.configure(https=True, init={"docPath": "www"}, speed={"http2": "off"})
        server.start()

    def test_everything_stays_http1(self):
        http = "http://127.0.0.1:%d/hello.txt" % self.server.http_port
        https = "https://127.0.0.1:%d/hello.txt" % self.server.https_port
        for args in (["--http2", http], ["--http2", "-k", https]):
            with self.subTest(args=args):
                result = curl("-w", "\n%{http_version}", *args)
                self.assertEqual(result.stdout, b"hello\n\n1.1")
        result = curl("--http2-prior-knowledge", "-w", "%{http_version}", http)
        self.assertNotEqual(result.stdout[-1:], b"2")


if __name__ == "__main__":
    unittest.main()
