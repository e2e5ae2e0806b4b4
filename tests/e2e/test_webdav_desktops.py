"""WebDAV as desktop file managers use it to mount a home read-write: the
request sequences of their saves replayed with python's HTTP client (and
rclone for its quota question), checked on disk; locks, stored properties,
COPY and MOVE onto existing targets, two clients saving one file at once, and
request bodies that are malformed or hostile."""

import http.client
import os
import re
import shutil
import subprocess
import threading
import unittest
import xml.etree.ElementTree as ET

import harness
import webdavfixture
from webdavfixture import PASSWORDS, basic

DAV = "{DAV:}"
WIN = "urn:schemas-microsoft-com:"
LOCKINFO = ('<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:%s/></D:lockscope>'
            '<D:locktype><D:write/></D:locktype><D:owner><D:href>%s</D:href></D:owner></D:lockinfo>')
WIN32_PROPPATCH = ('<?xml version="1.0" encoding="utf-8" ?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="%s"><D:set>'
                   '<D:prop><Z:Win32CreationTime>Mon, 15 Dec 2026 10:00:00 GMT</Z:Win32CreationTime>'
                   '<Z:Win32LastModifiedTime>Mon, 15 Dec 2026 10:05:00 GMT</Z:Win32LastModifiedTime>'
                   '<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes></D:prop></D:set>'
                   '</D:propertyupdate>' % WIN)


class Desktops(harness.CorvaneTestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = webdavfixture.start_server()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.cleanup()

    def setUp(self):
        home = self.home()
        for entry in os.listdir(home):
            path = os.path.join(home, entry)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def home(self, relative=""):
        return self.server.path(os.path.join("homes/alice", relative))

    def url(self, relative):
        return "http://127.0.0.1:%d/webdav-users/alice/%s" % (self.server.http_port, relative)

    def dav(self, method, relative, headers=None, body=None, user="alice", chunks=None):
        """One request on a fresh connection; chunks sends a chunked body."""
        all_headers = {"Host": "127.0.0.1"}
        if user is not None:
            all_headers["Authorization"] = basic(user)
        all_headers.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.server.http_port, timeout=30)
        try:
            path = relative if relative.startswith("/") else "/webdav-users/alice/" + relative
            if chunks is not None:
                all_headers["Transfer-Encoding"] = "chunked"
                conn.request(method, path, body=iter(chunks), headers=all_headers, encode_chunked=True)
            else:
                conn.request(method, path, body=body, headers=all_headers)
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def lock(self, relative, scope="exclusive", depth="0", expected=(200, 201)):
        status, headers, body = self.dav("LOCK", relative, {"Depth": depth, "Timeout": "Second-600",
                                                            "Content-Type": "application/xml"},
                                         LOCKINFO % (scope, "tester"))
        self.assertIn(status, expected, body)
        token = headers.get("Lock-Token", "")
        if status in (200, 201):
            self.assertRegex(token, r"^<urn:uuid:[0-9a-f-]{36}>$")
        return token

    def props(self, relative, names, depth="0"):
        """The found properties of the first response, as {tag: element}."""
        body = '<?xml version="1.0"?><D:propfind xmlns:D="DAV:" xmlns:Z="%s"><D:prop>%s</D:prop></D:propfind>' % (
            WIN, "".join(names))
        status, _, answer = self.dav("PROPFIND", relative, {"Depth": depth}, body)
        self.assertEqual(status, 207, answer)
        response = ET.fromstring(answer).find(DAV + "response")
        found = {}
        for propstat in response.findall(DAV + "propstat"):
            if propstat.findtext(DAV + "status").endswith("200 OK"):
                for prop in propstat.find(DAV + "prop"):
                    found[prop.tag] = prop
        return found

    def content(self, relative):
        with open(self.home(relative), "rb") as f:
            return f.read()

    # --- the desktops' own sequences -----------------------------------------

    def test_finder_zero_byte_put_then_chunked_put_under_a_lock(self):
        status, headers, _ = self.dav("OPTIONS", "")
        self.assertEqual((status, headers.get("DAV"), headers.get("MS-Author-Via")), (200, "1, 2", "DAV"))
        self.assertEqual(self.dav("PUT", "Report.pdf", body=b"")[0], 201)
        self.assertEqual(self.content("Report.pdf"), b"")
        token = self.lock("Report.pdf")
        data = [os.urandom(70000) for _ in range(5)]
        # Without the token the locked file stays as it is (a short body: the
        # refusal comes before it is read).
        status, _, _ = self.dav("PUT", "Report.pdf", {"X-Expected-Entity-Length": "4"}, chunks=[b"lost"])
        self.assertEqual(status, 423)
        self.assertEqual(self.content("Report.pdf"), b"")
        status, _, _ = self.dav("PUT", "Report.pdf", {"X-Expected-Entity-Length": str(350000),
                                                      "If": "(%s)" % token}, chunks=data)
        self.assertIn(status, (200, 201, 204))
        self.assertEqual(self.content("Report.pdf"), b"".join(data))
        found = self.props("Report.pdf", ["<D:lockdiscovery/>", "<D:supportedlock/>"])
        active = found[DAV + "lockdiscovery"].find(DAV + "activelock")
        self.assertEqual(active.findtext(DAV + "locktoken/" + DAV + "href"), token[1:-1])
        self.assertEqual(active.findtext(DAV + "owner/" + DAV + "href"), "tester")
        self.assertEqual(len(found[DAV + "supportedlock"].findall(DAV + "lockentry")), 2)
        self.assertEqual(self.dav("UNLOCK", "Report.pdf", {"Lock-Token": token})[0], 204)
        self.assertEqual(self.dav("DELETE", "Report.pdf")[0], 200)

    def test_windows_lock_put_proppatch_unlock_and_save_by_move(self):
        # A new document: the lock reserves the name with an empty file.
        token = self.lock("Letter.docx", expected=(201,))
        self.assertEqual(self.content("Letter.docx"), b"")
        self.assertEqual(self.dav("PUT", "Letter.docx", {"If": "(%s)" % token}, b"first version")[0], 201)
        status, _, body = self.dav("PROPPATCH", "Letter.docx", {"If": "(%s)" % token}, WIN32_PROPPATCH)
        self.assertEqual(status, 207)
        self.assertEqual(len(re.findall(rb"HTTP/1.1 200 OK", body)), 1, body)
        self.assertEqual(self.dav("UNLOCK", "Letter.docx", {"Lock-Token": token})[0], 204)
        found = self.props("Letter.docx", ["<Z:Win32FileAttributes/>", "<Z:Win32CreationTime/>",
                                           "<D:creationdate/>", "<D:getetag/>"])
        self.assertEqual(found["{%s}Win32FileAttributes" % WIN].text, "00000020")
        self.assertEqual(found["{%s}Win32CreationTime" % WIN].text, "Mon, 15 Dec 2026 10:00:00 GMT")
        self.assertRegex(found[DAV + "creationdate"].text, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        status, headers, _ = self.dav("GET", "Letter.docx")
        self.assertEqual(headers.get("ETag"), found[DAV + "getetag"].text)

        # Save through a temporary name moved onto the locked original.
        token = self.lock("Letter.docx")
        self.assertEqual(self.dav("PUT", "~WRL0001.tmp", body=b"second version")[0], 201)
        move = {"Destination": self.url("Letter.docx"), "Overwrite": "T"}
        self.assertEqual(self.dav("MOVE", "~WRL0001.tmp", move)[0], 423)
        status, _, _ = self.dav("MOVE", "~WRL0001.tmp", dict(move, If="<%s> (%s)" % (self.url("Letter.docx"), token)))
        self.assertEqual(status, 204)
        self.assertEqual(self.content("Letter.docx"), b"second version")
        self.assertEqual(sorted(os.listdir(self.home())), ["Letter.docx"])
        self.assertEqual(self.dav("UNLOCK", "Letter.docx", {"Lock-Token": token})[0], 204)
        # Another save of the same size within the same second still changes the tag.
        before = self.dav("HEAD", "Letter.docx")[1]["ETag"]
        self.assertEqual(self.dav("PUT", "Letter.docx", body=b"second versioN")[0], 201)
        self.assertNotEqual(self.dav("HEAD", "Letter.docx")[1]["ETag"], before)

    def test_gnome_new_folder_renamed_by_move(self):
        self.assertEqual(self.dav("MKCOL", "Untitled%20Folder")[0], 201)
        status, _, _ = self.dav("MOVE", "Untitled%20Folder", {"Destination": self.url("Holiday%20Photos")})
        self.assertEqual(status, 201)
        self.assertEqual(os.listdir(self.home()), ["Holiday Photos"])
        self.assertTrue(os.path.isdir(self.home("Holiday Photos")))

    def test_kde_sends_credentials_after_the_challenge(self):
        status, headers, _ = self.dav("PROPFIND", "", {"Depth": "0"}, user=None)
        self.assertEqual(status, 401)
        self.assertEqual(headers.get("WWW-Authenticate"), 'Basic realm="Login for WebDAV required"')
        status, _, body = self.dav("PROPFIND", "", {"Depth": "0"})
        self.assertEqual(status, 207)
        self.assertEqual([r.findtext(DAV + "href") for r in ET.fromstring(body).findall(DAV + "response")],
                         ["/webdav-users/alice/"])

    def test_quota_for_rclone_and_every_parent_of_the_home(self):
        stats = os.statvfs(self.home())
        for relative in ("", "/webdav-users/", "/"):
            with self.subTest(path=relative):
                found = self.props(relative, ["<D:quota-available-bytes/>", "<D:quota-used-bytes/>",
                                              "<D:resourcetype/>"])
                available = int(found[DAV + "quota-available-bytes"].text)
                self.assertLess(abs(available - stats.f_bavail * stats.f_frsize), 1 << 30)
                self.assertGreater(int(found[DAV + "quota-used-bytes"].text), 0)
                self.assertIsNotNone(found[DAV + "resourcetype"].find(DAV + "collection"))
        if not shutil.which("rclone"):
            raise unittest.SkipTest("rclone (Debian package rclone) is missing")
        work = self.server.path("rclone")
        os.makedirs(work, exist_ok=True)
        obscured = subprocess.run(["rclone", "obscure", PASSWORDS["alice"]], capture_output=True, text=True,
                                  check=True).stdout.strip()
        remote = ":webdav,url='%s',user=alice,pass='%s':" % (self.url(""), obscured)
        result = subprocess.run(["rclone", "about", "--json", remote], capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, RCLONE_CONFIG=os.path.join(work, "rclone.conf")))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('"free"', result.stdout)

    # --- locks, properties, COPY and MOVE --------------------------------------

    def test_lock_rules(self):
        self.server.write_file("homes/alice/shared.txt", "s")
        os.makedirs(self.home("tree/sub"))
        first = self.lock("shared.txt", "shared")
        second = self.lock("shared.txt", "shared")
        self.assertNotEqual(first, second)
        self.lock("shared.txt", "exclusive", expected=(423,))
        folder = self.lock("tree", depth="infinity")
        self.lock("tree/sub/inner.txt", expected=(423,))
        cases = [
            # method, path, headers, body, status
            ("PUT", "tree/sub/new.txt", {}, b"x", 423),
            ("PUT", "tree/sub/new.txt", {"If": "(<urn:uuid:00000000-0000-4000-8000-000000000000>)"}, b"x", 412),
            ("PUT", "tree/sub/new.txt", {"If": "(%s) (Not <DAV:no-lock>)" % "<urn:uuid:bogus>"}, b"x", 423),
            ("PUT", "tree/sub/new.txt", {"If": "(%s [\"stale\"])" % folder}, b"x", 412),
            ("PUT", "tree/sub/new.txt", {"If": "(%s" % folder}, b"x", 400),
            ("DELETE", "tree/sub", {}, None, 423),
            ("MKCOL", "tree/sub/more", {}, None, 423),
            ("PUT", "tree/sub/new.txt", {"If": "<%s> (%s)" % (self.url("tree"), folder)}, b"x", 201),
            ("PUT", "shared.txt", {"If": "(%s)" % second}, b"by the second", 201),
            ("UNLOCK", "shared.txt", {"Lock-Token": "<urn:uuid:bogus>"}, None, 409),
            ("UNLOCK", "shared.txt", {"Lock-Token": first}, None, 204),
            # A lock token is its holder's: cvadmin may write the home, but not with alice's token.
            ("PUT", "tree/x.txt", {"If": "(%s)" % folder, "Authorization": basic("cvadmin")}, b"x", 423),
        ]
        for method, path, headers, body, expected in cases:
            with self.subTest(method=method, path=path, headers=headers):
                self.assertEqual(self.dav(method, path, headers, body)[0], expected)
        self.assertEqual(self.content("tree/sub/new.txt"), b"x")
        self.assertEqual(self.content("shared.txt"), b"by the second")
        self.assertFalse(os.path.exists(self.home("tree/sub/more")))
        self.assertFalse(os.path.exists(self.home("tree/x.txt")))
        # Refreshing renews the timeout; a deleted resource takes its locks along.
        status, _, body = self.dav("LOCK", "tree/sub", {"If": "(%s)" % folder, "Timeout": "Second-900"})
        self.assertEqual(status, 200, body)
        self.assertIn(b"<d:timeout>Second-900</d:timeout>", body)
        self.assertEqual(self.dav("DELETE", "tree", {"If": "(%s)" % folder})[0], 200)
        self.assertEqual(self.dav("PUT", "tree", body=b"free again")[0], 201)

    def test_properties_follow_copy_and_move_and_vanish_with_delete(self):
        self.server.write_file("homes/alice/doc.txt", "d")
        status, _, body = self.dav("PROPPATCH", "doc.txt", body=WIN32_PROPPATCH)
        self.assertEqual(status, 207, body)
        # Live properties are the server's: refused, and nothing else is applied.
        protected = ('<D:propertyupdate xmlns:D="DAV:" xmlns:Z="%s"><D:set><D:prop><D:getetag>x</D:getetag>'
                     '<Z:Win32FileAttributes>0</Z:Win32FileAttributes></D:prop></D:set></D:propertyupdate>' % WIN)
        status, _, body = self.dav("PROPPATCH", "doc.txt", body=protected)
        self.assertEqual(status, 207)
        self.assertIn(b"403 Forbidden", body)
        self.assertIn(b"424 Failed Dependency", body)
        self.assertEqual(self.props("doc.txt", ["<Z:Win32FileAttributes/>"])["{%s}Win32FileAttributes" % WIN].text,
                         "00000020")
        # Kept with the file itself, never as a file of their own.
        self.assertIn(b"Win32FileAttributes", os.getxattr(self.home("doc.txt"), "user.corvane.dav-properties"))
        self.assertEqual(os.listdir(self.home()), ["doc.txt"])
        self.assertEqual(self.dav("COPY", "doc.txt", {"Destination": self.url("copy.txt")})[0], 201)
        self.assertEqual(self.dav("MOVE", "copy.txt", {"Destination": self.url("moved.txt")})[0], 201)
        self.assertIn("{%s}Win32FileAttributes" % WIN, self.props("moved.txt", ["<Z:Win32FileAttributes/>"]))
        self.assertEqual(self.dav("DELETE", "moved.txt")[0], 200)
        self.assertEqual(self.dav("PUT", "moved.txt", body=b"new")[0], 201)
        self.assertEqual(self.props("moved.txt", ["<Z:Win32FileAttributes/>"]), {})
        # propname names the dead properties too.
        status, _, body = self.dav("PROPFIND", "doc.txt", {"Depth": "0"},
                                   '<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>')
        self.assertIn(b"Win32LastModifiedTime", body)
        self.assertIn(b"<d:getetag/>", body)

    def test_copy_and_move_replace_targets_whole(self):
        self.server.write_file("homes/alice/src/a.txt", "new a")
        self.server.write_file("homes/alice/src/deep/b.txt", "new b")
        self.server.write_file("homes/alice/dst/stale.txt", "old")
        self.server.write_file("homes/alice/file.txt", "old file")
        self.server.write_file("homes/bob/secret.txt", "bob's")
        # A link inside a copied folder is not copied: what it names may lie outside the home.
        os.symlink(self.server.path("homes/bob/secret.txt"), self.home("src/to-bob"))
        cases = [
            # method, source, destination, headers, status
            ("COPY", "src/", "dst/", {"Overwrite": "F"}, 412),
            ("COPY", "src/", "dst/", {}, 204),
            ("COPY", "src/", "shallow/", {"Depth": "0"}, 201),
            ("COPY", "src/a.txt", "file.txt", {"Overwrite": "T"}, 204),
            ("MOVE", "src/deep/", "file.txt", {}, 204),   # a folder replaces a file
        ]
        for method, source, destination, headers, expected in cases:
            with self.subTest(method=method, source=source, destination=destination, headers=headers):
                headers = dict(headers, Destination=self.url(destination))
                self.assertEqual(self.dav(method, source, headers)[0], expected)
        self.assertEqual(sorted(os.listdir(self.home("dst"))), ["a.txt", "deep"])
        self.assertEqual(self.content("dst/deep/b.txt"), b"new b")
        self.assertEqual(os.listdir(self.home("shallow")), [])
        self.assertEqual(self.content("file.txt/b.txt"), b"new b")
        self.assertEqual(sorted(os.listdir(self.home())), ["dst", "file.txt", "shallow", "src"])

    def test_two_clients_saving_one_file_end_with_one_whole_version(self):
        versions = [bytes([65 + n]) * (3 << 20) for n in range(2)]
        statuses = []

        def save(data):
            statuses.append(self.dav("PUT", "both.bin", chunks=[data[i:i + 65536]
                                                                for i in range(0, len(data), 65536)])[0])

        for _ in range(3):
            threads = [threading.Thread(target=save, args=(data,)) for data in versions]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertIn(self.content("both.bin"), versions)
        self.assertEqual(set(statuses), {201})
        self.assertEqual(os.listdir(self.home()), ["both.bin"])

        # Two clients locking at once: exactly one gets the lock.
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.lock("both.bin", expected=(200, 423))))
                   for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len([token for token in results if token]), 1)

    # --- bad input ---------------------------------------------------------

    def test_malformed_and_hostile_bodies(self):
        self.server.write_file("homes/alice/x.txt", "x")
        laughs = ('<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">'
                  '<!ENTITY c "&b;&b;&b;&b;&b;&b;">]><D:propfind xmlns:D="DAV:"><D:prop><c>&c;</c></D:prop>'
                  '</D:propfind>')
        external = ('<?xml version="1.0"?><!DOCTYPE d [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                    '<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><p xmlns="x:">&e;</p></D:prop></D:set>'
                    '</D:propertyupdate>')
        cases = [
            # method, body, status
            ("PROPFIND", "<D:propfind xmlns:D='DAV:'><D:prop>", 400),
            ("PROPFIND", laughs, 400),
            ("PROPPATCH", external, 400),
            ("PROPPATCH", "<propertyupdate/>", 400),
            ("LOCK", "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>", 400),
            ("LOCK", "not xml at all", 400),
            ("PROPFIND", "<a>" * 100 + "</a>" * 100, 400),
            # Refused by its announced length before it is read.
            ("PROPPATCH", "<x/>", 413),
        ]
        for method, body, expected in cases:
            with self.subTest(method=method, body=body[:60]):
                headers = {"Depth": "0"}
                if expected == 413:
                    headers["Content-Length"] = str(2 << 20)
                self.assertEqual(self.dav(method, "x.txt", headers, body.encode())[0], expected)
        # A chunked body is read up to the bound only.
        status, _, _ = self.dav("PROPFIND", "x.txt", {"Depth": "0"}, chunks=[b"<x>", b"y" * ((1 << 20) + 10)])
        self.assertEqual(status, 413)
        self.assertEqual(self.content("x.txt"), b"x")
        self.assertEqual(os.listdir(self.home()), ["x.txt"])
        self.assertFalse(os.path.exists(self.home("x.txt") + ".lock"))
        self.assertTrue(self.server.is_running())


if __name__ == "__main__":
    unittest.main()
