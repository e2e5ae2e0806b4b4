"""Uploads into folders the web server serves: with protectServedFolders (on
by default) WebDAV (PUT, MOVE, COPY) and FTP (STOR, APPE, RNTO) refuse
.htaccess, .htpasswd and names with a script extension of cfg/cgi.txt below
a document root, so that a file user cannot make the server run her code or
change its rules; elsewhere such names are stored as before."""

import os
import shutil
import tempfile
import unittest

import ftpwire
import harness
import webdavfixture
from webdavfixture import basic, mkpasswd

REFUSED_WEBDAV = "WebDAV upload refused (%s)"
REFUSED_FTP = "FTP upload refused (%s)"


class WebDAVUploadTest(harness.CorvaneTestCase):
    def start(self, **init):
        webdavfixture.require_mkpasswd()
        server = self.new_server()
        outside = tempfile.mkdtemp(prefix="corvane-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        homes = {"alice": server.path("www/alice"), "bob": outside}
        os.makedirs(homes["alice"])
        server.write_file("cfg/ftpuser.txt", "".join("%s;%s;%s\n" % (name, mkpasswd(webdavfixture.PASSWORDS[name]),
                                                                     home) for name, home in homes.items()))
        password = webdavfixture.PASSWORDS["cvadmin"]
        result = server.run("--new-cvadmin-password", input=("%s\n%s\n" % (password, password)).encode())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        server.configure(init=dict({"docPath": server.path("www")}, **init))
        server.start()
        return server, homes

    def request(self, server, user, method, path, body=None, destination=None):
        headers = {"Authorization": basic(user)}
        if destination:
            headers["Destination"] = "http://127.0.0.1:%d%s" % (server.http_port, destination)
        status, _, _ = server.http_request(method, path, headers=headers, body=body)
        return status

    def test_scripts_and_ht_files_are_refused_below_a_document_root(self):
        server, homes = self.start()
        alice = "/webdav-users/alice/"
        self.assertEqual(self.request(server, "alice", "PUT", alice + "notes.txt", b"notes"), 201)
        rows = [
            ("PUT", "x.php", None),
            ("PUT", "X.PHP", None),
            ("PUT", ".htaccess", None),
            ("PUT", ".HTPASSWD", None),
            ("MOVE", "notes.txt", alice + "moved.php"),
            ("COPY", "notes.txt", alice + ".htaccess"),
        ]
        for method, name, destination in rows:
            with self.subTest(method=method, name=name, destination=destination):
                body = b"<?php system($_GET['c']);" if method == "PUT" else None
                self.assertEqual(self.request(server, "alice", method, alice + name, body, destination), 403)
        self.assertEqual(sorted(os.listdir(homes["alice"])), ["notes.txt"])
        server.wait_for_log("error.log", REFUSED_WEBDAV % "alice")
        self.assertIn("%s/x.php" % homes["alice"], server.log("error.log"))

        # A folder holding a script cannot be moved into a served folder either.
        os.makedirs(os.path.join(homes["bob"], "tree/inner"))
        with open(os.path.join(homes["bob"], "tree/inner/run.php"), "w") as f:
            f.write("<?php")
        self.assertEqual(self.request(server, "cvadmin", "MOVE", "/webdav-users/bob/tree/", destination="/tree/"), 403)
        self.assertFalse(server.exists("www/tree"))
        # Outside the served folders the same names are stored.
        self.assertEqual(self.request(server, "bob", "PUT", "/webdav-users/bob/x.php", b"<?php"), 201)
        self.assertEqual(self.request(server, "bob", "PUT", "/webdav-users/bob/.htaccess", b"x"), 201)

    def test_setting_off_allows_them(self):
        server, homes = self.start(protectServedFolders="false")
        self.assertEqual(self.request(server, "alice", "PUT", "/webdav-users/alice/x.php", b"<?php"), 201)
        self.assertTrue(os.path.exists(os.path.join(homes["alice"], "x.php")))


class FTPUploadTest(harness.CorvaneTestCase):
    def test_scripts_and_ht_files_are_refused_below_a_document_root(self):
        webdavfixture.require_mkpasswd()
        server = self.new_server()
        outside = tempfile.mkdtemp(prefix="corvane-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        # Without a docPath setting the program folder is the document root.
        ftpwire.setup_ftp(server, users={"alice": ("alice-pw", "www/alice"), "bob": ("bob-pw", outside)})
        ftpwire.start(server)
        with ftpwire.served_control(server.ftp_port) as control:
            self.assertTrue(control.login("alice", "alice-pw").startswith("230"))
            self.assertTrue(control.transfer("STOR ok.txt", upload=b"fine")[2].startswith("226"))
            for command in ("STOR x.php", "STOR .htaccess", "APPE .htpasswd", "STOR y.PhP"):
                with self.subTest(command):
                    first, _, _ = control.transfer(command, upload=b"<?php")
                    self.assertTrue(first.startswith("553 "), first)
            self.assertTrue(control.cmd("RNFR ok.txt").startswith("350"))
            self.assertTrue(control.cmd("RNTO ok.php").startswith("553 "))
        self.assertEqual(os.listdir(server.path("www/alice")), ["ok.txt"])
        self.assertIn(REFUSED_FTP % "alice", server.log("error.log"))
        with ftpwire.served_control(server.ftp_port) as control:
            self.assertTrue(control.login("bob", "bob-pw").startswith("230"))
            self.assertTrue(control.transfer("STOR x.php", upload=b"<?php")[2].startswith("226"))
        self.assertTrue(os.path.exists(os.path.join(outside, "x.php")))


if __name__ == "__main__":
    unittest.main()
