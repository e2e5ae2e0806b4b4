"""Basic authentication end to end: .htaccess AuthUserFile logins with
SHA-512 and DES crypt hashes made by mkpasswd, malformed Authorization
headers, the panel /cvadmin/ with the password set by --new-cvadmin-password,
the WebDAV user folders, the access-log user and the log line of a refused
login."""

import base64
import os
import shutil
import subprocess
import unittest

import harness
from httpwire import Connection


def mkpasswd(method, password):
    return subprocess.run(["mkpasswd", "-m", method, password], check=True, capture_output=True,
                          text=True).stdout.strip()


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


@unittest.skipUnless(shutil.which("mkpasswd"), "mkpasswd (Debian package whois) is missing")
class BasicAuthentication(harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        users = server.write_file("cfg/users.htpasswd", "# users\nalice:%s\n\nbob:%s\ncarol:%s\n" % (
            mkpasswd("sha512crypt", "alice-pw"), mkpasswd("des", "bobpw12"), mkpasswd("sha512crypt", "carol")))
        server.write_file("site/members/.htaccess", """AuthType Basic
AuthName "Members Area"
AuthUserFile %s
Require valid-user
ErrorDocument 401 /members/denied.html
""" % users)
        server.write_file("site/members/page.txt", "members only")
        server.write_file("site/members/denied.html", "please log in")
        server.write_file("site/members/who.php", "<?php echo getenv('REMOTE_USER');")
        server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n")
        server.write_file("site/single/.htaccess", "AuthName Single\nAuthUserFile %s\nrequire user alice bob\n"
                          % users)
        server.write_file("site/single/page.txt", "single")
        server.write_file("site/misordered/.htaccess", "require valid-user\nAuthUserFile %s\n" % users)
        server.write_file("site/misordered/page.txt", "never")
        server.write_file("site/broken/.htaccess", "AuthUserFile %s\nrequire valid-user\n"
                          % server.write_file("cfg/broken.htpasswd", "no-colon-here\nalice:x\n"))
        server.write_file("site/broken/page.txt", "never")
        # A rewrite into a protected virtual directory needs its login too.
        server.write_file("site/.htaccess", "RewriteEngine on\nRewriteBase /\n"
                          "RewriteRule ^sneak$ /webdav-users/dave/file.txt [L]\n")
        server.write_file("homes/dave/file.txt", "dave's file")
        server.write_file("homes/erin/file.txt", "erin's file")
        server.write_file("cfg/ftpuser.txt", "dave;%s;%s\nerin;%s;%s\n" % (
            mkpasswd("sha512crypt", "dave-pw"), server.path("homes/dave"),
            mkpasswd("sha512crypt", "erin-pw"), server.path("homes/erin")))
        result = server.run("--new-cvadmin-password", input=b"panel-pw\npanel-pw\n")
        assert result.returncode == 0, result.stdout + result.stderr
        server.configure(init={"docPath": server.path("site"), "enableLog": "true"},
                         speed={"htaccess_support": "on", "fcgi_processes": "1"})
        server.start("--loglevel=2")

    def get(self, path, authorization=None):
        headers = {"Host": "localhost"}
        if authorization is not None:
            headers["Authorization"] = authorization
        with Connection(self.server.http_port) as conn:
            conn.request("GET", path, headers)
            return conn.read_response()

    def test_htaccess_logins(self):
        cases = [
            ("/members/page.txt", None, 401),
            ("/members/page.txt", basic("alice", "alice-pw"), 200),   # $6$
            ("/members/page.txt", basic("bob", "bobpw12"), 200),      # DES
            ("/members/page.txt", basic("alice", "wrong"), 401),
            ("/members/page.txt", basic("nobody", "alice-pw"), 401),
            ("/single/page.txt", basic("alice", "alice-pw"), 200),
            ("/single/page.txt", basic("bob", "bobpw12"), 401),        # only the first name counts
            ("/misordered/page.txt", basic("alice", "alice-pw"), 401),  # require before AuthUserFile
        ]
        for path, authorization, status in cases:
            with self.subTest(path=path, authorization=authorization):
                self.assertEqual(self.get(path, authorization).status, status)

    def test_scripts_see_the_accepted_user(self):
        response = self.get("/members/who.php", basic("bob", "bobpw12"))
        self.assertEqual((response.status, response.body), (200, b"bob"))

    def test_challenge_names_the_realm_and_error_document_is_served_once(self):
        response = self.get("/members/page.txt")
        self.assertEqual(response.status, 401)
        self.assertEqual(response.header("WWW-Authenticate"), 'Basic realm="Members Area"')
        self.assertEqual(response.body, b"please log in")
        self.assertEqual(self.get("/single/page.txt").header("WWW-Authenticate"), 'Basic realm="Single"')

    def test_malformed_authorization_headers(self):
        cases = [
            ("Digest username=alice", 501, b"Only Basic Authorization is supported."),
            ("Basic", 400, b"Invalid formatted Authorization header."),
            ("Basic " + base64.b64encode(b"no colon").decode(), 400,
             b"Invalid user/password format in Authorization header."),
        ]
        for header, status, message in cases:
            with self.subTest(header):
                response = self.get("/members/page.txt", header)
                self.assertEqual(response.status, status)
                self.assertIn(message, response.body)

    def test_broken_user_file_names_itself(self):
        response = self.get("/broken/page.txt", basic("alice", "x"))
        self.assertEqual(response.status, 500)
        self.assertIn(("Invalid user/password format in %s" % self.server.path("cfg/broken.htpasswd")).encode(),
                      response.body)

    def test_panel_requires_the_cvadmin_login(self):
        cases = [
            ("/cvadmin/", None, 401),
            ("/cvadmin/", basic("cvadmin", "wrong-pw"), 401),
            ("/cvadmin/", basic("dave", "dave-pw"), 401),   # a user of the table is not the panel's
            ("/cvadmin/", basic("cvadmin", "panel-pw"), 200),
            ("/cvadmin/cfg/login.txt", None, 401),
            ("/cvadmin/cfg/login.txt", basic("cvadmin", "panel-pw"), 403),  # never served
        ]
        for path, authorization, status in cases:
            with self.subTest(path=path, authorization=authorization):
                response = self.get(path, authorization)
                self.assertEqual(response.status, status)
                if status == 401:
                    self.assertEqual(response.header("WWW-Authenticate"), 'Basic realm="Login for directory required"')

    def test_webdav_user_folders(self):
        cases = [
            ("/webdav-users/dave/file.txt", basic("dave", "dave-pw"), 200),
            ("/webdav-users/dave/file.txt", basic("erin", "erin-pw"), 401),   # another user's folder
            ("/webdav-users/dave/file.txt", basic("cvadmin", "panel-pw"), 200),
            ("/webdav-users/erin/file.txt", basic("erin", "erin-pw"), 200),
            ("/sneak", None, 401),
            ("/sneak", basic("dave", "dave-pw"), 200),
        ]
        for path, authorization, status in cases:
            with self.subTest(path=path, authorization=authorization):
                self.assertEqual(self.get(path, authorization).status, status)

    def test_access_log_user_and_refused_login_notice(self):
        self.get("/members/page.txt", basic("carol", "carol"))
        self.get("/webdav-users/erin/file.txt", basic("erin", "erin-pw"))
        self.get("/members/page.txt", basic("mallory", "guess"))
        self.server.wait_for_log("access.log", '"GET /webdav-users/erin/file.txt HTTP/1.1"')
        log = self.server.log("access.log")
        self.assertRegex(log, r'127\.0\.0\.1 - carol \[[^]]+\] "GET /members/page.txt HTTP/1.1" 200 ')
        self.assertRegex(log, r'127\.0\.0\.1 - erin \[[^]]+\] "GET /webdav-users/erin/file.txt HTTP/1.1" 200 ')
        self.server.wait_for_log("stdout", "Login failed for user mallory from 127.0.0.1")


if __name__ == "__main__":
    unittest.main()
