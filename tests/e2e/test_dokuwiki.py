"""DokuWiki (Debian package dokuwiki) under PHPFCGI with its own shipped
.htaccess files: the wiki's pages work, while conf/, data/, inc/ and the
files its top-level rules protect are never served."""

import os
import shutil
import unittest

import harness
from httpwire import Connection

DOKUWIKI = "/usr/share/dokuwiki"
CONFIG = "/etc/dokuwiki"
DATA = "/var/lib/dokuwiki/data"


@unittest.skipUnless(os.path.isfile(os.path.join(DOKUWIKI, "doku.php")) and shutil.which("php-cgi"),
                     "DokuWiki (Debian package dokuwiki) or php-cgi is missing")
@unittest.skipUnless(os.access(DATA, os.R_OK | os.X_OK) and os.access("/var/lib/dokuwiki/acl", os.R_OK | os.X_OK),
                     "the package's data folders are readable by root only")
class DokuWiki(harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        wiki = server.path("site/wiki")
        # The usual layout of a wiki folder, with the package's files and
        # its shipped .htaccess files (the symbolic links are resolved).
        shutil.copytree(DOKUWIKI, wiki)
        shutil.copytree(CONFIG, os.path.join(wiki, "conf"))
        shutil.copytree(DATA, os.path.join(wiki, "data"))
        server.write_file("site/wiki/inc/preload.php",
                          "<?php\nif (!defined('DOKU_CONF')) define('DOKU_CONF', __DIR__ . '/../conf/');\n")
        with open(os.path.join(wiki, "conf", "local.php"), "a") as f:
            f.write("\n$conf['savedir'] = './data';\n$conf['useacl'] = 0;\n")
        server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n")
        server.configure(init={"docPath": server.path("site")},
                         speed={"htaccess_support": "on", "fcgi_processes": "2"})
        server.start()

    def get(self, path):
        with Connection(self.server.http_port, timeout=30) as conn:
            conn.request("GET", path, {"Host": "localhost"})
            return conn.read_response()

    def test_pages_work(self):
        start = self.get("/wiki/doku.php?id=wiki:dokuwiki")
        self.assertEqual(start.status, 200, start.body[:500])
        self.assertIn(b"DokuWiki", start.body)
        self.assertIn(self.get("/wiki/").status, (200, 302))  # index.php sends to doku.php
        self.assertEqual(self.get("/wiki/lib/tpl/dokuwiki/images/logo.png").status, 200)

    def test_protected_folders_and_files_stay_unreadable(self):
        self.assertTrue(self.server.exists("site/wiki/data/pages/wiki/dokuwiki.txt"))
        for path in ("/wiki/conf/local.php", "/wiki/conf/users.auth.php", "/wiki/conf/dokuwiki.php",
                     "/wiki/data/pages/wiki/dokuwiki.txt", "/wiki/data/", "/wiki/inc/init.php",
                     "/wiki/VERSION", "/wiki/.htaccess.dist"):
            with self.subTest(path):
                self.assertEqual(self.get(path).status, 403)
        self.assertEqual(self.get("/wiki/.git/config").status, 404)


if __name__ == "__main__":
    unittest.main()
