"""WebDAV across hosts and users: a COPY or MOVE whose Destination lies on
another server is answered 502 and changes nothing (a destination on this
server is carried out), and PROPFIND of /webdav-users/ shows a user only his
own folder (cvadmin every one)."""

import os
import unittest
import xml.etree.ElementTree as ET

import harness
import webdavfixture
from webdavfixture import basic


class WebDAVHostsAndUsers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = webdavfixture.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        self.server.write_file("homes/alice/a.txt", "alice's a")

    def dav(self, method, path, user, headers=None):
        all_headers = {"Host": "localhost:%d" % self.server.http_port, "Authorization": basic(user)}
        all_headers.update(headers or {})
        return self.server.http_request(method, path, headers=all_headers)

    def home(self, relative):
        return self.server.path(os.path.join("homes/alice", relative))

    def test_destination_on_another_host_is_refused(self):
        port = self.server.http_port
        cases = [
            ("COPY", "http://evil.example:%d/webdav-users/alice/c1.txt" % port, 502),
            ("MOVE", "http://evil.example/webdav-users/alice/c2.txt", 502),
            ("COPY", "//evil.example/webdav-users/alice/c3.txt", 502),
            ("COPY", "http://localhost:%d/webdav-users/alice/c4.txt" % harness.free_port(), 502),
            ("COPY", "http://LOCALHOST:%d/webdav-users/alice/c5.txt" % port, 201),
            ("COPY", "/webdav-users/alice/c6.txt", 201),
            ("COPY", "//127.0.0.1:%d/webdav-users/alice/c8.txt" % port, 201),
        ]
        for method, destination, expected in cases:
            with self.subTest(method=method, destination=destination):
                status, _, body = self.dav(method, "/webdav-users/alice/a.txt", "alice",
                                           {"Destination": destination})
                self.assertEqual(status, expected, body[:200])
                self.assertEqual(os.path.exists(self.home(destination.rsplit("/", 1)[1])), expected == 201)
                self.assertTrue(os.path.exists(self.home("a.txt")))
        # cvadmin is no exception.
        status, _, _ = self.dav("MOVE", "/webdav-users/alice/a.txt", "cvadmin",
                                {"Destination": "https://evil.example/webdav-users/alice/c7.txt"})
        self.assertEqual(status, 502)
        self.assertTrue(os.path.exists(self.home("a.txt")))

    def test_users_root_lists_only_the_callers_folder(self):
        cases = [("alice", ["alice"]), ("bob", ["bob"]), ("cvadmin", ["alice", "bob"])]
        for path in ("/webdav-users/", "/webdav-users", "/WebDAV-Users/"):
            for user, folders in cases:
                with self.subTest(path=path, user=user):
                    status, _, body = self.dav("PROPFIND", path, user, {"Depth": "1"})
                    self.assertEqual(status, 207)
                    names = [e.text for e in ET.fromstring(body).iter("{DAV:}displayname")]
                    # The collection itself answers first, then its members.
                    self.assertEqual(names, ["WebDAV Users"] + folders)


if __name__ == "__main__":
    unittest.main()
