"""WordPress (Debian package wordpress) in a folder of the site, under
PHPFCGI, on its own MariaDB: installed through its install page, logged
into, and browsed through pretty permalinks with the .htaccess block that
WordPress writes for a folder installation.

The database server is started by this test as its own process, with a
private data folder and socket and no network port, and stopped at the end."""

import http.client
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness

WORDPRESS = "/usr/share/wordpress"
THEME = os.path.join(WORDPRESS, "wp-content/themes/twentytwentyone")
MARIADBD = shutil.which("mariadbd", path="/usr/sbin:/usr/bin") or shutil.which("mysqld", path="/usr/sbin:/usr/bin")
INSTALL_DB = shutil.which("mariadb-install-db") or shutil.which("mysql_install_db")
CLIENT = shutil.which("mariadb") or shutil.which("mysql")

# What WordPress writes for an installation in /blog/.
HTACCESS = """# BEGIN WordPress
# The directives (lines) between "BEGIN WordPress" and "END WordPress" are
# dynamically generated, and should only be modified via WordPress filters.
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]
RewriteBase /blog/
RewriteRule ^index\\.php$ - [L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /blog/index.php [L]
</IfModule>

# END WordPress
"""

CONFIG = """<?php
define('DB_NAME', 'wp');
define('DB_USER', 'wp');
define('DB_PASSWORD', 'wp-db-secret');
define('DB_HOST', 'localhost:%(socket)s');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
define('AUTH_KEY', 'test-auth-key');
define('SECURE_AUTH_KEY', 'test-secure-auth-key');
define('LOGGED_IN_KEY', 'test-logged-in-key');
define('NONCE_KEY', 'test-nonce-key');
define('AUTH_SALT', 'test-auth-salt');
define('SECURE_AUTH_SALT', 'test-secure-auth-salt');
define('LOGGED_IN_SALT', 'test-logged-in-salt');
define('NONCE_SALT', 'test-nonce-salt');
$table_prefix = 'wp_';
define('WP_HOME', 'http://127.0.0.1:%(port)d/blog');
define('WP_SITEURL', 'http://127.0.0.1:%(port)d/blog');
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_DEBUG', false);
if (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');
require_once ABSPATH . 'wp-settings.php';
"""


class MariaDB:
    """A private database server: its own data folder and socket, no network."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-db-")
        self.datadir = os.path.join(self.dir, "data")
        self.socket = os.path.join(self.dir, "db.sock")
        self.process = None

    def start(self):
        user = ["--user=root"] if os.geteuid() == 0 else []
        subprocess.run([INSTALL_DB, "--no-defaults", "--datadir=" + self.datadir, "--skip-test-db",
                        "--auth-root-authentication-method=normal"] + user,
                       check=True, capture_output=True, timeout=120)
        log = open(os.path.join(self.dir, "server.log"), "wb")
        self.process = subprocess.Popen(
            [MARIADBD, "--no-defaults", "--datadir=" + self.datadir, "--socket=" + self.socket,
             "--skip-networking", "--pid-file=" + os.path.join(self.dir, "db.pid"),
             "--innodb-buffer-pool-size=32M", "--log-error=" + os.path.join(self.dir, "error.log")] + user,
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        harness.wait_until(lambda: self.process.poll() is not None or self.query("SELECT 1", check=False) == 0,
                           timeout=60, message="the database server")
        if self.process.poll() is not None:
            raise AssertionError("database server ended: %s" % open(os.path.join(self.dir, "error.log")).read())

    def query(self, statement, check=True):
        result = subprocess.run([CLIENT, "--no-defaults", "--socket=" + self.socket, "-u", "root", "-e", statement],
                                capture_output=True, timeout=30)
        if check and result.returncode != 0:
            raise AssertionError("SQL failed: %s\n%s" % (statement, result.stderr.decode()))
        return result.returncode

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Browser:
    """HTTP client with a cookie store, without following redirects."""

    def __init__(self, port):
        self.port = port
        self.cookies = {}

    def request(self, method, path, form=None):
        headers = {"Host": "127.0.0.1:%d" % self.port}
        if self.cookies:
            headers["Cookie"] = "; ".join("%s=%s" % item for item in self.cookies.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read()
            for name, value in response.getheaders():
                if name.lower() == "set-cookie":
                    pair = value.split(";", 1)[0]
                    key, _, content = pair.partition("=")
                    if content == "deleted" or "expires=Thu, 01-Jan-1970" in value or "Max-Age=0" in value:
                        self.cookies.pop(key.strip(), None)
                    else:
                        self.cookies[key.strip()] = content
            return response.status, response, data
        finally:
            conn.close()


@unittest.skipUnless(os.path.isfile(os.path.join(WORDPRESS, "wp-settings.php")) and os.path.isdir(THEME)
                     and MARIADBD and INSTALL_DB and CLIENT and shutil.which("php-cgi"),
                     "WordPress, its theme, MariaDB or php-cgi is missing")
class WordPress(harness.CorvaneTestCase):
    def setUp(self):
        self.db = MariaDB()
        self.addCleanup(self.db.stop)
        self.db.start()
        self.db.query("CREATE DATABASE wp; CREATE USER 'wp'@'localhost' IDENTIFIED BY 'wp-db-secret'; "
                      "GRANT ALL ON wp.* TO 'wp'@'localhost';")
        self.server = self.new_server()
        blog = self.server.path("site/blog")
        shutil.copytree(WORDPRESS, blog, ignore=shutil.ignore_patterns(".htaccess"))
        self.server.write_file("site/index.html", "site root")
        self.server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n")
        keys = self.server.configure(init={"docPath": self.server.path("site")},
                                     speed={"htaccess_support": "on", "fcgi_processes": "2",
                                            "fcgi_gateway_timeout": "120000"})
        self.server.write_file("site/blog/wp-config.php", CONFIG % {"socket": self.db.socket,
                                                                     "port": keys["httpPort"]})
        self.server.write_file("site/blog/.htaccess", HTACCESS)
        self.server.write_file("site/probe.php", "<?php echo extension_loaded('mysqli') ? 'yes' : 'no';")
        self.server.start()
        if self.server.http_get("/probe.php")[1] != b"yes":
            # A sanitizer build runs PHP without the system's extension modules.
            self.skipTest("the server's PHP has no mysqli extension")
        self.browser = Browser(self.server.http_port)

    def test_install_log_in_and_browse_pretty_permalinks(self):
        status, _, body = self.browser.request("POST", "/blog/wp-admin/install.php?step=2", {
            "weblog_title": "Corvane Blog", "user_name": "admin", "admin_password": "Adm1n-pass-phrase!",
            "admin_password2": "Adm1n-pass-phrase!", "pw_weak": "1", "admin_email": "admin@example.com",
            "blog_public": "0", "language": ""})
        self.assertEqual(status, 200, body[:2000])
        self.assertIn(b"Success!", body)

        self.db.query("UPDATE wp.wp_options SET option_value = '/%postname%/' WHERE option_name = "
                      "'permalink_structure'; DELETE FROM wp.wp_options WHERE option_name = 'rewrite_rules';")

        self.browser.cookies["wordpress_test_cookie"] = "WP%20Cookie%20check"
        status, response, body = self.browser.request("POST", "/blog/wp-login.php", {
            "log": "admin", "pwd": "Adm1n-pass-phrase!", "wp-submit": "Log In",
            "redirect_to": "/blog/wp-admin/", "testcookie": "1"})
        self.assertEqual(status, 302, body[:2000])
        self.assertTrue(any(name.startswith("wordpress_logged_in_") for name in self.browser.cookies))
        status, _, body = self.browser.request("GET", "/blog/wp-admin/")
        self.assertEqual(status, 200)
        self.assertIn(b"Dashboard", body)

        status, _, body = self.browser.request("GET", "/blog/hello-world/")
        self.assertEqual(status, 200)
        self.assertIn(b"Hello world!", body)
        self.assertIn(b"Corvane Blog", body)
        status, response, _ = self.browser.request("GET", "/blog/?p=1")
        self.assertEqual((status, response.getheader("Location")),
                         (301, "http://127.0.0.1:%d/blog/hello-world/" % self.server.http_port))
        self.assertEqual(self.browser.request("GET", "/blog/sample-page/")[0], 200)
        self.assertEqual(self.browser.request("GET", "/blog/no-such-post-here/")[0], 404)
        # Real files are served as they are; the site outside the folder is untouched.
        status, response, _ = self.browser.request("GET", "/blog/wp-includes/js/jquery/jquery.min.js")
        self.assertEqual(status, 200)
        self.assertEqual(self.browser.request("GET", "/")[2], b"site root")


if __name__ == "__main__":
    unittest.main()
