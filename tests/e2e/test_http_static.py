"""End-to-end tests of static files and generated pages: MIME types, byte
ranges, conditional requests, chunked and deflate bodies (decoded by curl and
by python3 zlib), the trailing-slash redirect, index files, "forbidden"
markers, ".ht" names, directory listings, error pages and the access log."""

import os
import re
import shutil
import subprocess
import time
import unittest
import zlib

import harness
from httpwire import Connection, exchange

TEXT = ("".join("line %05d of a compressible text file\n" % i for i in range(3000))).encode()
KEEP = {"Host": "a", "Connection": "keep-alive"}


def file_bytes(size):
    return bytes((i * 7 + i // 256) & 0xFF for i in range(size))


class StaticServerCase(unittest.TestCase):
    SPEED = {"keep_alive": "on", "keep_alive_max_requests": "100", "show_directory_index": "on",
             "content_encoding": "deflate", "receive_timeout": "30000"}
    INIT = {}

    @classmethod
    def setUpClass(cls):
        cls.server = harness.CorvaneServer()
        try:
            cls.prepare(cls.server)
            init = {"docPath": cls.server.path("site")}
            init.update(cls.INIT)
            cls.server.configure(init=init, speed=cls.SPEED)
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def prepare(cls, server):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    @property
    def port(self):
        return self.server.http_port

    def get(self, path, headers=None, method="GET"):
        with Connection(self.port) as conn:
            conn.request(method, path, dict({"Host": "a"}, **(headers or {})))
            return conn.read_response(method=method)


class FilesTest(StaticServerCase):
    @classmethod
    def prepare(cls, server):
        server.write_file("site/index.html", b"<p>root</p>")
        server.write_file("site/thousand.bin", file_bytes(1000))
        server.write_file("site/style.css", b"body{}")
        server.write_file("site/PHOTO.JPG", b"\xff\xd8\xff")
        server.write_file("site/README", b"read me")
        server.write_file("site/exact.bin", file_bytes(65535))
        server.write_file("site/over.bin", file_bytes(65536))
        server.write_file("site/mebibyte.bin", file_bytes(1 << 20))
        server.remove("cfg/mime.txt")  # the built-in list

    def test_mime_types(self):
        for path, mime in (("/style.css", "text/css"), ("/PHOTO.JPG", "image/jpeg"),
                           ("/README", "text/plain"), ("/index.html", "text/html"),
                           ("/thousand.bin", "application/octet-stream")):
            with self.subTest(path):
                self.assertEqual(self.get(path).header("Content-Type"), mime)

    def test_file_path_beyond_4096_units_is_refused(self):
        response = self.get("/" + "a" * 4090)
        self.assertEqual(response.status, 500)
        self.assertIn(b"Invalid unicode characters", response.body)

    def test_whole_files_of_every_size_class(self):
        for name, size in (("exact.bin", 65535), ("over.bin", 65536), ("mebibyte.bin", 1 << 20)):
            with self.subTest(name):
                with Connection(self.port) as conn:
                    for _ in range(2):  # twice on one connection: the framing holds
                        conn.request("GET", "/" + name, KEEP)
                        response = conn.read_response()
                        self.assertEqual(response.status, 200)
                        self.assertEqual(response.header("Content-Length"), str(size))
                        self.assertEqual(response.body, file_bytes(size))
        plain = exchange(self.port, "GET /mebibyte.bin HTTP/1.0\r\n\r\n")
        self.assertEqual(plain.body, file_bytes(1 << 20))

    def test_ranges(self):
        data = file_bytes(1000)
        cases = [
            ("bytes=100-199", 206, "bytes 100-199/1000", data[100:200]),
            ("bytes=100-", 206, "bytes 100-999/1000", data[100:]),
            ("bytes=900-5000", 206, "bytes 900-999/1000", data[900:]),
            # An unknown unit or a range that ends before it starts is ignored.
            ("items=1-2", 200, None, data),
            ("bytes=1000-", 416, "bytes */1000", b""),
            ("bytes=5000-6000", 416, "bytes */1000", b""),
            ("bytes=500-100", 200, None, data),
        ]
        for value, status, content_range, body in cases:
            with self.subTest(value):
                with Connection(self.port) as conn:
                    conn.request("GET", "/thousand.bin", dict(KEEP, Range=value))
                    response = conn.read_response()
                    self.assertEqual(response.status, status)
                    self.assertEqual(response.header("Content-Range"), content_range)
                    self.assertEqual(response.body, body)
                    conn.request("GET", "/style.css", KEEP)
                    self.assertEqual(conn.read_response().body, b"body{}")

    def test_conditions(self):
        first = self.get("/thousand.bin")
        modified = first.header("Last-Modified")
        self.assertRegex(modified, r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertIsNotNone(first.header("Date"))
        with Connection(self.port) as conn:
            conn.request("GET", "/thousand.bin", dict(KEEP, **{"If-Modified-Since": modified}))
            not_modified = conn.read_response()
            self.assertEqual(not_modified.status, 304)
            conn.request("GET", "/style.css", KEEP)
            self.assertEqual(conn.read_response().body, b"body{}")
        other = self.get("/thousand.bin", {"If-Modified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"})
        self.assertEqual(other.status, 200)
        self.assertEqual(len(other.body), 1000)
        stale = self.get("/thousand.bin", {"Range": "bytes=0-9", "If-Range": "Sun, 06 Nov 1994 08:49:37 GMT"})
        self.assertEqual(stale.status, 200)
        self.assertEqual(stale.header("Content-Length"), "1000")
        fresh = self.get("/thousand.bin", {"Range": "bytes=0-9", "If-Range": modified})
        self.assertEqual(fresh.status, 206)
        self.assertEqual(fresh.body, file_bytes(1000)[:10])


class LargeFileTest(StaticServerCase):
    SIZE = (4 << 30) + 10

    @classmethod
    def prepare(cls, server):
        path = server.write_file("site/huge.bin", b"")
        with open(path, "r+b") as f:  # sparse: only the last bytes take space
            f.seek(cls.SIZE - 10)
            f.write(b"0123456789")

    def test_files_of_four_gibibytes_and_more(self):
        head = self.get("/huge.bin", method="HEAD")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("Content-Length"), str(self.SIZE))
        tail = self.get("/huge.bin", {"Range": "bytes=%d-" % (self.SIZE - 6)})
        self.assertEqual(tail.status, 206)
        self.assertEqual(tail.header("Content-Range"), "bytes %d-%d/%d" % (self.SIZE - 6, self.SIZE - 1, self.SIZE))
        self.assertEqual(tail.body, b"456789")


class CompressionTest(StaticServerCase):
    @classmethod
    def prepare(cls, server):
        server.write_file("site/big.txt", TEXT)
        server.write_file("site/small.txt", TEXT[:32767])
        server.write_file("site/limit.txt", TEXT[:32768])
        server.write_file("site/picture.png", TEXT)

    def test_deflate_on_keep_alive_is_chunked_and_complete(self):
        with Connection(self.port) as conn:
            for _ in range(2):
                conn.request("GET", "/big.txt", dict(KEEP, **{"Accept-Encoding": "gzip, deflate"}))
                response = conn.read_response()
                self.assertEqual(response.header("Content-Encoding"), "deflate")
                self.assertEqual(response.header("Transfer-Encoding"), "chunked")
                self.assertIsNone(response.header("Content-Length"))
                self.assertEqual(response.inflated(), TEXT)
                self.assertLess(len(response.body), len(TEXT) // 3)

    def test_deflate_without_keep_alive_ends_with_the_connection(self):
        response = exchange(self.port, "GET /big.txt HTTP/1.0\r\nAccept-Encoding: deflate\r\n\r\n")
        self.assertEqual(response.header("Content-Encoding"), "deflate")
        self.assertEqual(response.header("Connection"), "close")
        self.assertEqual(response.inflated(), TEXT)

    def test_threshold_and_types(self):
        for path, compressed in (("/small.txt", False), ("/limit.txt", True), ("/picture.png", False)):
            with self.subTest(path):
                response = self.get(path, {"Accept-Encoding": "deflate"})
                self.assertEqual(response.header("Content-Encoding") == "deflate", compressed)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_decodes_the_bodies(self):
        for keep in ("keep-alive", "close"):
            with self.subTest(keep):
                result = subprocess.run(
                    ["curl", "-s", "--compressed", "-H", "Connection: " + keep,
                     "http://127.0.0.1:%d/big.txt" % self.port], capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, TEXT)


class ScriptBodyCompressionTest(StaticServerCase):
    """A script that declares a long body: its bytes pass the response's
    buffer, and the final flush of that buffer must end the stream."""

    @classmethod
    def prepare(cls, server):
        server.write_file("cfg/cgi.txt", ".py;/usr/bin/python3\n")
        server.write_file("site/long.py", "\n".join([
            "import sys",
            "body = b''.join(b'script line %05d\\n' % i for i in range(4000))",
            "sys.stdout.buffer.write(b'Content-Type: text/plain\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(body))",
            "for i in range(0, len(body), 1000):",
            "    sys.stdout.buffer.write(body[i:i + 1000])",
            "",
        ]))

    def test_deflated_script_output_is_a_complete_stream(self):
        expected = b"".join(b"script line %05d\n" % i for i in range(4000))
        with Connection(self.port) as conn:
            for _ in range(2):
                conn.request("GET", "/long.py", dict(KEEP, **{"Accept-Encoding": "deflate"}))
                response = conn.read_response()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.header("Content-Encoding"), "deflate")
                self.assertEqual(response.inflated(), expected)


class PathsTest(StaticServerCase):
    @classmethod
    def prepare(cls, server):
        server.write_file("site/index.html", b"root index")
        server.write_file("site/sub/index.html", b"sub index.html")
        server.write_file("site/sub/index.htm", b"sub index.htm")
        server.write_file("site/only-htm/index.htm", b"only htm")
        server.write_file("site/my dir/index.html", b"spaced")
        os.makedirs(server.path("site/evil\r\nX-Injected: yes"))
        server.write_file("site/closed/forbidden", b"")
        server.write_file("site/closed/b/page.txt", b"secret")
        server.write_file("site/.htaccess", b"# nothing")
        server.write_file("site/.htpasswd", b"user:hash")
        server.write_file("site/list/<b>&\"q\".txt", b"x" * 2048)
        server.write_file("site/list/zero.txt", b"")
        server.write_file("site/list/inner/file.txt", b"inner")

    def test_directory_without_slash_redirects(self):
        cases = [
            ("/sub?x=1", "/sub/"),
            ("/my%20dir", "/my%20dir/"),
            ("/evil%0D%0AX-Injected:%20yes", "/evil%0D%0AX-Injected:%20yes/"),
        ]
        for path, location in cases:
            with self.subTest(path):
                response = self.get(path)
                self.assertEqual(response.status, 301)
                self.assertEqual(response.header("Location"), location)
                self.assertIsNone(response.header("X-Injected"))

    def test_index_files_in_order(self):
        self.assertEqual(self.get("/").body, b"root index")
        self.assertEqual(self.get("/sub/").body, b"sub index.html")
        self.assertEqual(self.get("/only-htm/").body, b"only htm")

    def test_forbidden_marker_and_ht_names(self):
        for path in ("/closed/b/page.txt", "/closed/", "/.htaccess", "/.htpasswd", "/sub/.htfoo"):
            with self.subTest(path):
                self.assertEqual(self.get(path).status, 403)

    def test_error_page_escapes_the_path(self):
        response = self.get("/%3Cscript%3Ealert(1)%3C/script%3E")
        self.assertEqual(response.status, 404)
        self.assertEqual(response.header("Content-Type"), "text/html; charset=utf8")
        body = response.body.decode()
        self.assertIn("<title>404 Not Found</title>", body)
        self.assertIn("<h1>Not Found</h1>", body)
        self.assertIn("<p>/&lt;script&gt;alert(1)&lt;/script&gt;</p>", body)
        self.assertNotIn("<script>", body)

    def test_listing(self):
        with Connection(self.port) as conn:
            conn.request("GET", "/list/", KEEP)
            response = conn.read_response()
            self.assertEqual(response.status, 200)
            self.assertEqual(response.header("Transfer-Encoding"), "chunked")
            page = response.body.decode()
            conn.request("GET", "/list/zero.txt", KEEP)
            self.assertEqual(conn.read_response().status, 200)
        self.assertIn("<title>Index of /list/</title>", page)
        self.assertIn('<p><a href="/list/..">[Parent Directory]</a></p>', page)
        self.assertIn('<a href="/list/inner">[inner]</a></td><td data-value="0"></td>', page)
        self.assertIn('<a href="/list/%3Cb%3E%26%22q%22.txt">&lt;b&gt;&amp;&quot;q&quot;.txt</a>'
                      '</td><td data-value="2048">2 KB</td>', page)
        self.assertIn('<a href="/list/zero.txt">zero.txt</a></td><td data-value="0"></td>', page)
        self.assertLess(page.index("[inner]"), page.index("zero.txt"))
        self.assertNotIn("[.]", page)
        self.assertRegex(page, r"<td>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d</td></tr>")

    def test_listing_without_keep_alive_ends_with_the_connection(self):
        response = exchange(self.port, "GET /list/inner/ HTTP/1.0\r\n\r\n")
        self.assertEqual(response.header("Connection"), "close")
        self.assertIn(b"file.txt", response.body)


class NoListingTest(StaticServerCase):
    SPEED = {"show_directory_index": "off"}

    @classmethod
    def prepare(cls, server):
        server.write_file("site/list/a.txt", b"a")

    def test_directory_without_index_is_not_found(self):
        self.assertEqual(self.get("/list/").status, 404)


class AccessLogTest(StaticServerCase):
    INIT = {"enableLog": "true", "logFile": "log/access-%Y-%m.log"}
    LINE = re.compile(r'^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                      r'"(?P<request>.*)" (?P<status>\d{3}) (?P<bytes>\d+|-) "(?P<referer>.*)" "(?P<agent>.*)"$')

    @classmethod
    def prepare(cls, server):
        server.write_file("site/hello.txt", b"hello")

    def log_lines(self, count):
        name = "log/access-%s.log" % time.strftime("%Y-%m")
        harness.wait_until(lambda: self.server.read_file(name, default="").count("\n") >= count,
                           message="%d access-log lines" % count)
        return self.server.read_file(name).split("\n")

    def test_line_format_and_escaping(self):
        start = len(self.server.read_file("log/access-%s.log" % time.strftime("%Y-%m"), default="").split("\n")) - 1
        long_path = "/" + "p" * (300 - len("GET / HTTP/1.1"))
        self.get("/hello.txt", {"User-Agent": 'probe "quoted" \xe4'})
        self.get("/hello.txt", {"Referer": "http://ref.test/x", "User-Agent": "plain"}, method="HEAD")
        self.get(long_path)
        # Workers write their lines when their answers are out: the order may vary.
        matches = [self.LINE.match(line) for line in self.log_lines(start + 3)[start:start + 3]]
        self.assertNotIn(None, matches)
        first, second, third = sorted(matches, key=lambda m: (m["agent"] != 'probe \\"quoted\\" \\xe4',
                                                              m["agent"] != "plain"))
        self.assertEqual(first["request"], "GET /hello.txt HTTP/1.1")
        self.assertEqual((first["status"], first["bytes"], first["referer"]), ("200", "5", "-"))
        self.assertEqual((second["request"], second["bytes"]), ("HEAD /hello.txt HTTP/1.1", "-"))
        self.assertEqual((second["referer"], second["agent"]), ("http://ref.test/x", "plain"))
        self.assertEqual(third["request"], ("GET %s HTTP/1.1" % long_path)[:260] + "...[300 bytes]")
        self.assertEqual(third["status"], "404")


class AccessLogHostTest(StaticServerCase):
    INIT = {"enableLog": "true", "logWithHostname": "true", "logFormat": "1"}

    @classmethod
    def prepare(cls, server):
        server.write_file("site/hello.txt", b"hello")

    def test_host_name_and_port(self):
        self.get("/hello.txt", {"Host": "Example.test:8080"})
        harness.wait_until(lambda: "hello.txt" in self.server.log("access.log"), message="access-log line")
        line = self.server.log("access.log").split("\n")[0]
        self.assertRegex(line, r'^127\.0\.0\.1 - - \[[^\]]+\] "example\.test:8080" %d "GET /hello\.txt HTTP/1\.1" '
                               r'200 5$' % self.port)


if __name__ == "__main__":
    unittest.main()
