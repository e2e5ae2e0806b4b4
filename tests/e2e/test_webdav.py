"""WebDAV on the per-user folders, driven by python's own HTTP client and raw
sockets: the login and the rights of users and cvadmin, the status of every
refusal, the multistatus bodies, recursive delete, and uploads (chunked,
broken off, without a length) that never leave a half-written file."""

import glob
import os
import socket
import ssl
import time
import unittest
import xml.etree.ElementTree as ET

import harness
import webdavfixture
from httpwire import Connection
from webdavfixture import basic

DAV = "{DAV:}"
# The embedded engine names the length only among the request headers.
ECHO_PHP = ("<?php echo $_SERVER['CONTENT_LENGTH'] ?? $_SERVER['HTTP_CONTENT_LENGTH'], ':', "
            "file_get_contents('php://input');")


class WebDAVTestCase(harness.CorvaneTestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = webdavfixture.start_server()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.cleanup()

    def setUp(self):
        for name in ("alice", "bob"):
            home = self.server.path("homes/" + name)
            for entry in os.listdir(home):
                path = os.path.join(home, entry)
                if os.path.isdir(path) and not os.path.islink(path):
                    harness.shutil.rmtree(path)
                else:
                    os.remove(path)
        self.server.write_file("homes/alice/a.txt", "alice's a")
        self.server.write_file("homes/alice/dir/inner.txt", "inner")
        self.server.write_file("homes/bob/b.txt", "bob's b")

    def dav(self, method, path, user="alice", headers=None, body=None, password=None):
        all_headers = {"Host": "localhost"}
        if user is not None:
            all_headers["Authorization"] = basic(user, password)
        all_headers.update(headers or {})
        return self.server.http_request(method, path, headers=all_headers, body=body)

    def home(self, user, relative=""):
        return self.server.path(os.path.join("homes", user, relative))

    def content(self, user, relative):
        with open(self.home(user, relative), "rb") as f:
            return f.read().decode("utf-8")

    def part_files(self):
        return glob.glob(self.server.path("homes/*/.*.part")) + glob.glob(self.server.path("homes/*/*/.*.part"))


class StatusTable(WebDAVTestCase):
    def test_refusals_and_failures(self):
        destination = lambda path: {"Destination": "http://localhost:%d%s" % (self.server.http_port, path)}
        cases = [
            # method, path, user, headers, body, status
            ("PROPFIND", "/webdav-users/alice/", None, {}, None, 401),
            ("PROPFIND", "/webdav-users/alice/", "alice", {}, None, 207),
            ("PROPFIND", "/webdav-users/bob/", "alice", {}, None, 403),                 # another user's home
            ("PROPFIND", "/index.html", "alice", {}, None, 403),                         # outside every home
            ("PROPFIND", "/webdav-users/alice/missing/", "alice", {}, None, 404),
            ("PROPPATCH", "/webdav-users/bob/b.txt", "alice", {}, b"<x/>", 403),
            ("PROPPATCH", "/webdav-users/alice/a.txt", "alice", {}, b"<x/>", 400),         # no propertyupdate
            ("PROPFIND", "/webdav-users/alice/", "alice", {}, b"<d:propfind xmlns:d='DAV:'>", 400),
            ("PROPFIND", "/webdav-users/alice/", "alice", {"Depth": "infinity"}, None, 403),
            ("PUT", "/webdav-users/bob/new.txt", "alice", {}, b"sneaky", 403),
            ("PUT", "/webdav-users/ghost/new.txt", "cvadmin", {}, b"nowhere", 403),      # no such user: no folder
            ("PUT", "/webdav-users/alice/no/parent.txt", "alice", {}, b"x", 409),
            ("PUT", "/webdav-users/alice/latin%E9.txt", "alice", {}, b"x", 400),          # not UTF-8
            ("PUT", "/webdav-users/alice/dir", "alice", {}, b"x", 409),                  # a folder is no file
            ("MKCOL", "/webdav-users/alice/no/parent/", "alice", {}, None, 409),
            ("MKCOL", "/webdav-users/alice/dir/", "alice", {}, None, 405),               # exists already
            ("MKCOL", "/webdav-users/alice/new/", "alice", {}, b"<x/>", 415),            # a body is not understood
            ("MKCOL", "/webdav-users/bob/new/", "alice", {}, None, 403),
            ("DELETE", "/webdav-users/alice/", "alice", {}, None, 403),                  # the home itself
            ("DELETE", "/webdav-users/alice/nothing.txt", "alice", {}, None, 404),
            ("DELETE", "/webdav-users/bob/b.txt", "alice", {}, None, 403),
            ("MOVE", "/webdav-users/alice/a.txt", "alice", {}, None, 400),               # no Destination
            ("MOVE", "/webdav-users/alice/a.txt", "alice", destination("/webdav-users/bob/a.txt"), None, 403),
            ("MOVE", "/webdav-users/alice/a.txt", "alice", destination("/webdav-users/alice/%2e%2e/bob/a.txt"),
             None, 403),
            ("COPY", "/webdav-users/alice/a.txt", "alice", {"Destination": "/webdav-users/alice/../../x.txt"},
             None, 403),
            ("COPY", "/webdav-users/alice/a.txt", "alice", destination("/index2.html"), None, 403),
            ("COPY", "/webdav-users/bob/b.txt", "alice", destination("/webdav-users/alice/stolen.txt"), None, 403),
            ("MOVE", "/webdav-users/bob/b.txt", "alice", destination("/webdav-users/alice/stolen.txt"), None, 403),
            ("MOVE", "/webdav-users/alice/missing.txt", "alice", destination("/webdav-users/alice/m.txt"),
             None, 404),
            ("COPY", "/webdav-users/alice/a.txt", "alice",
             dict(destination("/webdav-users/alice/dir/inner.txt"), Overwrite="F"), None, 412),
            ("MOVE", "/webdav-users/alice/a.txt", "alice",
             dict(destination("/webdav-users/alice/dir/inner.txt"), Overwrite="F"), None, 412),
            ("MOVE", "/webdav-users/alice/a.txt", "alice", destination("/webdav-users/alice/no/parent.txt"),
             None, 409),
            ("COPY", "/webdav-users/alice/dir/", "alice", dict(destination("/webdav-users/alice/d2/"), Depth="1"),
             None, 400),                                                                 # 0 or infinity only
            ("COPY", "/webdav-users/alice/dir/", "alice", destination("/webdav-users/alice/dir/sub/"), None, 409),
            ("MOVE", "/webdav-users/alice/", "alice", destination("/webdav-users/alice/moved/"), None, 403),
            ("TRACE", "/", None, {}, None, 501),
        ]
        for method, path, user, headers, body, expected in cases:
            with self.subTest(method=method, path=path, user=user, headers=headers):
                status, response_headers, response_body = self.dav(method, path, user, headers, body)
                self.assertEqual(status, expected, response_body[:300])
                if expected == 401:
                    self.assertEqual(response_headers.get("WWW-Authenticate"),
                                     'Basic realm="Login for WebDAV required"')
                if expected in (403, 409) and headers.get("Depth") != "infinity":
                    self.assertEqual(response_body, b"")
        # Nothing of another user's was touched, nothing was made where it was refused.
        self.assertEqual(self.content("bob", "b.txt"), "bob's b")
        self.assertEqual(self.content("alice", "a.txt"), "alice's a")
        self.assertEqual(self.content("alice", "dir/inner.txt"), "inner")
        self.assertEqual(sorted(os.listdir(self.home("bob"))), ["b.txt"])
        self.assertFalse(os.path.exists(self.server.path("site/index2.html")))
        self.assertFalse(os.path.exists(self.home("alice", "stolen.txt")))
        self.assertFalse(os.path.exists(self.home("alice", "dir/sub")))
        self.assertFalse(os.path.exists("/ghost"))

        log = self.server.stdout
        self.assertIn("Cannot create WebDAV directory: %s" % self.home("alice", "no/parent/"), log)
        self.assertIn("Cannot create WebDAV resource: ", log)
        self.assertIn("Cannot move WebDAV resource: %s to %s" % (self.home("alice", "a.txt"),
                                                                  self.home("alice", "no/parent.txt")), log)
        self.assertIn("WebDAV resource not found: %s" % self.home("alice", "missing.txt"), log)
        self.assertIn("Destination header required.", log)
        self.assertNotIn("Invalid UTF8 characters", self.server.log("error.log"))  # the client's error

    def test_wrong_password_is_challenged_and_other_homes_stay_closed_to_get(self):
        status, headers, _ = self.dav("PROPFIND", "/webdav-users/alice/", "alice", password="wrong")
        self.assertEqual(status, 401)
        self.assertEqual(headers.get("WWW-Authenticate"), 'Basic realm="Login for WebDAV required"')
        status, _, _ = self.dav("GET", "/webdav-users/bob/b.txt", "alice")
        self.assertEqual(status, 401)
        status, _, body = self.dav("GET", "/webdav-users/alice/a.txt", "alice")
        self.assertEqual((status, body), (200, b"alice's a"))

    def test_user_operations_succeed(self):
        destination = lambda path: {"Destination": "http://localhost%s" % path}
        steps = [
            ("MKCOL", "/webdav-users/alice/new/", {}, None, 201),
            ("PUT", "/webdav-users/alice/new/f.txt", {}, b"fresh", 201),
            ("PUT", "/webdav-users/alice/new/f.txt", {}, b"replaced", 201),
            ("PUT", "/webdav-users/alice/empty.txt", {"Content-Length": "0"}, None, 201),
            ("COPY", "/webdav-users/alice/new/", destination("/webdav-users/alice/copy/"), None, 201),
            ("MOVE", "/webdav-users/alice/copy/f.txt", destination("/webdav-users/alice/moved.txt"), None, 201),
            ("COPY", "/webdav-users/alice/a.txt", destination("/webdav-users/alice/new/a-copy.txt"), None, 201),
            ("MOVE", "/webdav-users/alice/dir", destination("/webdav-users/alice/Dir2"), None, 201),
            ("DELETE", "/webdav-users/alice/new/", {}, None, 200),
        ]
        for method, path, headers, body, expected in steps:
            with self.subTest(method=method, path=path):
                status, _, response_body = self.dav(method, path, "alice", headers, body)
                self.assertEqual(status, expected, response_body[:300])
        self.assertEqual(self.content("alice", "moved.txt"), "replaced")
        self.assertEqual(self.content("alice", "empty.txt"), "")
        self.assertEqual(os.listdir(self.home("alice", "copy")), [])
        self.assertFalse(os.path.exists(self.home("alice", "new")))
        # Names keep their case on disk.
        self.assertEqual(self.content("alice", "Dir2/inner.txt"), "inner")
        self.assertEqual(self.part_files(), [])

    def test_cvadmin_reaches_every_home_and_the_document_root(self):
        status, _, _ = self.dav("PUT", "/webdav-users/bob/from-admin.txt", "cvadmin", body=b"hello bob")
        self.assertEqual(status, 201)
        self.assertEqual(self.content("bob", "from-admin.txt"), "hello bob")
        status, _, _ = self.dav("COPY", "/webdav-users/bob/b.txt", "cvadmin",
                                {"Destination": "/webdav-users/alice/from-bob.txt"})
        self.assertEqual(status, 201)
        self.assertEqual(self.content("alice", "from-bob.txt"), "bob's b")
        status, _, _ = self.dav("PUT", "/admin-page.html", "cvadmin", body=b"<p>admin</p>")
        self.assertEqual(status, 201)
        self.assertEqual(self.server.read_file("site/admin-page.html"), "<p>admin</p>")
        os.remove(self.server.path("site/admin-page.html"))

    def test_symbolic_link_out_of_a_home_is_refused(self):
        os.symlink(self.home("bob"), self.home("alice", "to-bob"))
        for method, path, body in (("PROPFIND", "/webdav-users/alice/to-bob/", None),
                                   ("PUT", "/webdav-users/alice/to-bob/x.txt", b"x"),
                                   ("DELETE", "/webdav-users/alice/to-bob/b.txt", None)):
            with self.subTest(method=method):
                status, _, _ = self.dav(method, path, "alice", body=body)
                self.assertEqual(status, 403)
        # The link itself is alice's to delete; what it points to stays.
        status, _, _ = self.dav("DELETE", "/webdav-users/alice/to-bob", "alice")
        self.assertEqual(status, 200)
        self.assertEqual(sorted(os.listdir(self.home("bob"))), ["b.txt"])


class MultiStatus(WebDAVTestCase):
    def propfind(self, path, user):
        status, headers, body = self.dav("PROPFIND", path, user, {"Depth": "1"})
        self.assertEqual(status, 207, body[:300])
        self.assertEqual(headers.get("Content-Type"), 'application/xml; charset="utf-8"')
        self.assertEqual(headers.get("Connection"), "close")
        self.assertEqual(int(headers.get("Content-Length")), len(body))
        root = ET.fromstring(body)
        entries = {}
        for response in root.findall(DAV + "response"):
            prop = response.find(DAV + "propstat/" + DAV + "prop")
            entries[response.findtext(DAV + "href")] = prop
        return entries, body

    def test_users_root_and_server_root(self):
        entries, _ = self.propfind("/webdav-users/", "alice")
        # The folders above a home answer for themselves first, as collections.
        self.assertEqual(list(entries), ["/webdav-users/", "/webdav-users/alice/"])
        self.assertIsNotNone(entries["/webdav-users/"].find(DAV + "resourcetype/" + DAV + "collection"))
        self.assertEqual(entries["/webdav-users/alice/"].findtext(DAV + "displayname"), "alice")
        self.assertIsNotNone(entries["/webdav-users/alice/"].find(DAV + "resourcetype/" + DAV + "collection"))
        entries, _ = self.propfind("/webdav-users/", "cvadmin")
        self.assertEqual(list(entries), ["/webdav-users/", "/webdav-users/alice/", "/webdav-users/bob/"])

        entries, _ = self.propfind("/", "bob")
        self.assertEqual(list(entries), ["/", "/webdav-users/"])
        self.assertIsNotNone(entries["/"].find(DAV + "resourcetype/" + DAV + "collection"))
        self.assertEqual(entries["/webdav-users/"].findtext(DAV + "displayname"), "WebDAV Users")
        entries, _ = self.propfind("/", "cvadmin")
        self.assertEqual(sorted(entries), ["/", "/index.html", "/webdav-users/"])

    def test_listing_names_dates_and_types(self):
        odd = "we]]>ird & <name> ü.txt"
        self.server.write_file("homes/alice/" + odd, "odd")
        self.server.write_file("homes/alice/Photo.JPG", b"\xff\xd8")
        entries, body = self.propfind("/webdav-users/alice", "alice")
        # The folder answers for itself first (clients asking for Depth 0 read only that).
        self.assertEqual(list(entries)[0], "/webdav-users/alice/")
        self.assertNotIn(b"<d:href>/webdav-users/alice/../</d:href>", body)
        self.assertEqual(sorted(entries), ["/webdav-users/alice/", "/webdav-users/alice/Photo.JPG",
                                           "/webdav-users/alice/a.txt", "/webdav-users/alice/dir/",
                                           "/webdav-users/alice/we%5D%5D%3Eird%20%26%20%3Cname%3E%20%C3%BC.txt"])
        weird = entries["/webdav-users/alice/we%5D%5D%3Eird%20%26%20%3Cname%3E%20%C3%BC.txt"]
        self.assertEqual(weird.findtext(DAV + "displayname"), odd)
        self.assertEqual(weird.findtext(DAV + "getcontentlength"), "3")
        self.assertEqual(entries["/webdav-users/alice/Photo.JPG"].findtext(DAV + "getcontenttype"), "image/jpeg")
        folder = entries["/webdav-users/alice/dir/"]
        self.assertIsNotNone(folder.find(DAV + "resourcetype/" + DAV + "collection"))
        self.assertIsNone(folder.find(DAV + "getcontenttype"))
        modified = time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                 time.gmtime(os.stat(self.home("alice", "a.txt")).st_mtime))
        self.assertEqual(entries["/webdav-users/alice/a.txt"].findtext(DAV + "getlastmodified"), modified)

        entries, _ = self.propfind("/webdav-users/alice/a.txt", "alice")
        self.assertEqual(list(entries), ["/webdav-users/alice/a.txt"])
        file_entry = entries["/webdav-users/alice/a.txt"]
        self.assertEqual(file_entry.findtext(DAV + "getcontenttype"), "text/plain")
        self.assertEqual(file_entry.findtext(DAV + "getcontentlength"), str(len("alice's a")))

    def test_options_announce_webdav(self):
        status, headers, body = self.dav("OPTIONS", "/webdav-users/alice/", "alice")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers.get("DAV"), "1, 2")
        self.assertEqual(headers.get("MS-Author-Via"), "DAV")
        self.assertEqual(headers.get("Allow"),
                         "GET,HEAD,POST,OPTIONS,PROPFIND,PROPPATCH,MKCOL,PUT,DELETE,MOVE,COPY,LOCK,UNLOCK")

    def test_access_log_names_the_webdav_user(self):
        self.dav("PROPFIND", "/webdav-users/alice/dir/", "alice")
        self.server.wait_for_log("access.log", '"PROPFIND /webdav-users/alice/dir/ HTTP/1.1"')
        self.assertRegex(self.server.log("access.log"),
                         r'127\.0\.0\.1 - alice \[[^]]+\] "PROPFIND /webdav-users/alice/dir/ HTTP/1\.1" 207 ')


class Uploads(WebDAVTestCase):
    @classmethod
    def setUpClass(cls):
        # One script per gateway, each printing CONTENT_LENGTH and the body it read.
        cls.server = webdavfixture.start_server(files={
            "cfg/cgi.txt": ".phpb;PHPBuildIn\n.php;PHPFCGI\n.cgi;/bin/sh\n",
            "site/echo.php": ECHO_PHP,
            "site/echo.phpb": ECHO_PHP,
            "site/echo.cgi": "printf 'Content-Type: text/plain\\r\\n\\r\\n%s:' \"$CONTENT_LENGTH\"\ncat\n",
        })

    def raw(self, data, read=True, check_closed=False):
        with Connection(self.server.http_port) as conn:
            conn.send(data)
            if not read:
                return None
            response = conn.read_response()
            # An HTTP/1.1 connection without a Connection header stays open
            # unless the server must close it: looking for the end costs the
            # idle time, so only where a closing is expected.
            closed = conn.reader.read(1) == b"" if check_closed else None
            return response, closed

    def head(self, method, path, extra=""):
        return ("%s %s HTTP/1.1\r\nHost: localhost\r\nAuthorization: %s\r\n%s\r\n"
                % (method, path, basic("alice"), extra)).encode()

    def test_chunked_put_is_decoded_and_the_connection_goes_on(self):
        body = b"5;name=value\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: yes\r\n\r\n"
        with Connection(self.server.http_port) as conn:
            conn.send(self.head("PUT", "/webdav-users/alice/chunked.txt",
                                "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n") + body)
            self.assertEqual(conn.read_response().status, 201)
            # The next request starts right after the body's last chunk.
            conn.send(self.head("GET", "/webdav-users/alice/chunked.txt", "Connection: keep-alive\r\n"))
            response = conn.read_response()
            self.assertEqual((response.status, response.body), (200, b"hello, world"))

    def test_chunked_put_waiting_for_100_continue(self):
        expect = "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n"
        with Connection(self.server.http_port) as conn:
            conn.send(self.head("PUT", "/webdav-users/alice/waited.txt", expect))
            interim = conn.read_response()
            self.assertEqual((interim.status, interim.reason), (100, "Continue"))
            conn.send(b"6\r\nwaited\r\n0\r\n\r\n")
            self.assertEqual(conn.read_response().status, 201)
            conn.send(self.head("GET", "/webdav-users/alice/waited.txt", "Connection: keep-alive\r\n"))
            response = conn.read_response()
            self.assertEqual((response.status, response.body), (200, b"waited"))
        # Another user's folder: answered without asking for the body, and closed
        # (the chunks never sent cannot be told from a next request).
        with Connection(self.server.http_port) as conn:
            conn.send(self.head("PUT", "/webdav-users/bob/b.txt", expect))
            response = conn.read_response()
            self.assertEqual(response.status, 403)
            self.assertEqual(response.header("Connection"), "close")
            self.assertTrue(conn.is_closed())
        self.assertEqual(self.content("bob", "b.txt"), "bob's b")

    def test_broken_uploads_leave_the_old_file(self):
        cases = [
            ("length, broken off", "Content-Length: 1000\r\n", b"only a little", None),
            ("length, sending side closed", "Content-Length: 1000\r\n", b"only a little", "half-close"),
            ("chunked, broken off", "Transfer-Encoding: chunked\r\n", b"10\r\nonly a little", None),
            ("chunked, malformed", "Transfer-Encoding: chunked\r\n", b"zz\r\nbad\r\n0\r\n\r\n", 400),
            ("chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", b"4\r\nnew!\r\n0\r\n\r\n",
             400),
            ("no length", "", b"", 411),
        ]
        for number, (name, headers, body, status) in enumerate(cases):
            with self.subTest(name):
                data = self.head("PUT", "/webdav-users/alice/a.txt", headers) + body
                if status == "half-close":
                    # The client still reads: it learns that the upload failed.
                    with Connection(self.server.http_port) as conn:
                        conn.send(data)
                        conn.sock.shutdown(socket.SHUT_WR)
                        self.assertEqual(conn.read_response().status, 400)
                elif status is None:
                    with Connection(self.server.http_port) as conn:
                        conn.send(data)
                    # The worker has given up on the upload once it answers the next request.
                    harness.wait_until(lambda: self.server.stdout.count("WebDAV upload broken off, old content "
                                                                        "kept: " + self.home("alice", "a.txt")) > number,
                                       message="the upload to be abandoned")
                else:
                    response, closed = self.raw(data, check_closed=status == 400)
                    self.assertEqual(response.status, status)
                    if status == 400:
                        self.assertTrue(closed)
                self.assertEqual(self.content("alice", "a.txt"), "alice's a")
                self.assertEqual(self.part_files(), [])

    def test_chunked_body_reaches_a_script_whole(self):
        for script in ("echo.php", "echo.phpb", "echo.cgi"):
            with self.subTest(script):
                data = ("POST /%s HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                        "Content-Type: text/plain\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n" % script).encode()
                response, _ = self.raw(data)
                self.assertEqual(response.status, 200, response.body)
                self.assertEqual(response.body, b"7:abcdefg")


class OverTLS(harness.CorvaneTestCase):
    def test_chunked_upload_and_listing_over_https(self):
        server = webdavfixture.start_server(https=True)
        self.addCleanup(server.cleanup)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        wrap = lambda sock: context.wrap_socket(sock, server_hostname="localhost")
        auth = "Host: localhost\r\nAuthorization: %s\r\n" % basic("bob")
        with Connection(server.https_port, wrap=wrap) as conn:
            conn.send("PUT /webdav-users/bob/tls.txt HTTP/1.1\r\n%sTransfer-Encoding: chunked\r\n"
                      "Connection: keep-alive\r\n\r\n4\r\nover\r\n4\r\n TLS\r\n0\r\n\r\n" % auth)
            self.assertEqual(conn.read_response().status, 201)
            conn.send("PROPFIND /webdav-users/bob/ HTTP/1.1\r\n%sDepth: 1\r\n\r\n" % auth)
            response = conn.read_response()
        self.assertEqual(response.status, 207)
        self.assertIn(b"<d:href>/webdav-users/bob/tls.txt</d:href>", response.body)
        with open(server.path("homes/bob/tls.txt"), "rb") as f:
            self.assertEqual(f.read(), b"over TLS")


class DeleteRecursive(harness.CorvaneTestCase):
    def test_folder_with_content(self):
        for setting, expected in (("false", 409), ("true", 200)):
            with self.subTest(deleteRecursive=setting):
                server = webdavfixture.start_server(webdav={"deleteRecursive": setting})
                self.addCleanup(server.cleanup)
                server.write_file("homes/bob/full/sub/file.txt", "content")
                status, _, _ = server.http_request("DELETE", "/webdav-users/bob/full/",
                                                   headers={"Authorization": basic("bob")})
                self.assertEqual(status, expected)
                self.assertEqual(os.path.exists(server.path("homes/bob/full")), expected == 409)
                if expected == 409:
                    server.wait_for_log("stdout", "Cannot remove WebDAV resource: %s"
                                        % server.path("homes/bob/full/"))


if __name__ == "__main__":
    unittest.main()
