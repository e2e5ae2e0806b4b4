"""End-to-end tests of what the server must never hand out: the panel's
login hash, the source of a script reached through a crafted path, and names
in a listing that the server refuses to serve. One server with the sample
program directory and the default handler table (.php through php-cgi)."""

import base64
import os
import shutil
import unittest

import harness
from httpwire import Connection

PHP_SOURCE_MARK = b"<?php"


@unittest.skipUnless(shutil.which("php-cgi") and shutil.which("php"), "php and php-cgi are needed")
class SecurityPathsTest(harness.SharedServerTestCase):

    @classmethod
    def prepare_server(cls, server):
        www = cls.server.path("www")
        # A folder whose name holds the handler extension without ending with it.
        cls.server.write_file("www/dir.phpx/page.php", "<?php echo 'page ' . (6 * 7);")
        cls.server.write_file("www/dir.phpx/note.txt", "plain note")
        # A folder whose name ends with the handler extension.
        cls.server.write_file("www/lib.php/readme.txt", "readme")
        cls.server.write_file("www/lib.php/index.html", "lib index")
        cls.server.write_file("www/lib.php/run.php", "<?php echo 'run ' . (6 * 7);")
        cls.server.write_file("www/list/a.txt", "a")
        cls.server.write_file("www/list/.htpasswd", "alice:secret")
        cls.server.write_file("www/list/.htaccess", "# nothing")
        cls.server.write_file("www/list/open/b.txt", "b")
        cls.server.write_file("www/list/closed/forbidden", "")
        cls.server.write_file("www/list/closed/c.txt", "c")
        password = cls.server.run("--new-cvadmin-password", input=b"secret1\nsecret1\n")
        if password.returncode != 0:
            raise AssertionError(password.stdout.decode() + password.stderr.decode())
        cls.server.configure(init={"docPath": www, "show_directory_index": "true"})
        cls.server.start()

    def raw_get(self, path):
        with Connection(self.server.http_port) as conn:
            conn.request("GET", path, {"Host": "localhost", "Connection": "close"})
            return conn.read_response()

    def test_panel_folder_and_login_hash_are_never_served(self):
        self.assertIn("$6$", self.server.read_file("cvadmin/cfg/login.txt"))
        for path in ("/cvadmin", "/cvadmin/", "/cvadmin/index.html", "/cvadmin/cfg/", "/cvadmin/cfg/login.txt",
                     "/CVADMIN/cfg/login.txt", "/cvadmin/cfg/reset_pwd.php", "/x/../cvadmin/cfg/login.txt"):
            with self.subTest(path):
                response = self.raw_get(path)
                self.assertEqual(response.status, 401)
                self.assertEqual(response.header("WWW-Authenticate"), 'Basic realm="Login for directory required"')
                self.assertNotIn(b"$6$", response.body)

    def test_with_the_panel_login_its_settings_folder_stays_closed(self):
        auth = {"Authorization": "Basic " + base64.b64encode(b"cvadmin:secret1").decode()}
        for path, status in (("/cvadmin/", 200), ("/cvadmin/cfg/", 403), ("/cvadmin/cfg/login.txt", 403)):
            with self.subTest(path):
                got, _, body = self.server.http_request("GET", path, headers=auth)
                self.assertEqual(got, status)
                self.assertNotIn(b"$6$", body)

    def test_password_dialogue_restores_the_forbidden_marker(self):
        marker = "cvadmin/cfg/forbidden"
        self.assertTrue(self.server.exists(marker), "the program directory ships the marker")
        self.server.remove(marker)
        result = self.server.run("--new-cvadmin-password", input=b"secret1\nsecret1\n")
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())
        self.assertTrue(self.server.exists(marker))

    def test_script_source_is_not_reachable_through_dot_segments(self):
        # Each path names info.php (or page.php) once its dot segments are resolved.
        cases = [
            ("/dir.phpx/../info.php", b"Hello, visitor!"),
            ("/dir.phpx/%2e%2e/info.php", b"Hello, visitor!"),
            ("/dir.phpx/./../info.php?name=x", b"Hello, x!"),
            ("/./info.php", b"Hello, visitor!"),
            ("/list/../dir.phpx/page.php", b"page 42"),
            # The extension inside "dir.phpx" is passed over; "page.php" ends its segment.
            ("/dir.phpx/page.php", b"page 42"),
            ("/dir.phpx/page.php/extra", b"page 42"),
        ]
        for path, expected in cases:
            with self.subTest(path):
                response = self.raw_get(path)
                self.assertEqual(response.status, 200)
                self.assertNotIn(PHP_SOURCE_MARK, response.body)
                self.assertIn(expected, response.body)

    def test_static_files_and_containment_around_extension_like_folders(self):
        cases = [
            ("/dir.phpx/note.txt", 200, b"plain note"),
            ("/dir.phpx/../list/a.txt", 200, b"a"),
            ("/dir.phpx/../../info.php", 400, None),
            ("/%2e%2e/info.php", 400, None),
        ]
        for path, status, body in cases:
            with self.subTest(path):
                response = self.raw_get(path)
                self.assertEqual(response.status, status)
                self.assertNotIn(PHP_SOURCE_MARK, response.body)
                if body is not None:
                    self.assertEqual(response.body, body)

    def test_folder_named_like_a_script(self):
        cases = [
            ("/lib.php/readme.txt", 200, b"readme"),
            ("/lib.php/", 200, b"lib index"),
            ("/lib.php/index.html", 200, b"lib index"),
            ("/lib.php/run.php", 200, b"run 42"),
            ("/lib.php/run.php/info", 200, b"run 42"),
        ]
        for path, status, body in cases:
            with self.subTest(path):
                response = self.raw_get(path)
                self.assertEqual((response.status, response.body), (status, body))
        moved = self.raw_get("/lib.php")
        self.assertEqual((moved.status, moved.header("Location")), (301, "/lib.php/"))

    def test_listing_hides_what_is_refused(self):
        response = self.raw_get("/list/")
        self.assertEqual(response.status, 200)
        page = response.body.decode()
        self.assertIn(">a.txt</a>", page)
        self.assertIn(">[open]</a>", page)
        for hidden, path in ((".htpasswd", "/list/.htpasswd"), (".htaccess", "/list/.htaccess"),
                             ("closed", "/list/closed/")):
            with self.subTest(hidden):
                self.assertFalse(hidden in page, "%s is listed" % hidden)
                self.assertEqual(self.raw_get(path).status, 403)


if __name__ == "__main__":
    unittest.main()
