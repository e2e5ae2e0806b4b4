""".htaccess end to end: the front-controller rule set, rewrites in folders
with and without RewriteBase, redirects and their statuses, conditions of
every operator kind, rule flags, ErrorDocument forms, Header rules, file
blocks, the access directives applications ship (Require all, Order/Deny),
parse errors with file and line, and the cache following an edited file."""

import json
import os
import shutil
import time
import unittest

import harness
from httpwire import Connection

FRONT_PHP = """<?php
header('Content-Type: application/json');
echo json_encode(['uri' => $_SERVER['REQUEST_URI'], 'script' => $_SERVER['SCRIPT_NAME'],
                  'query' => $_SERVER['QUERY_STRING'], 'my_var' => getenv('MY_VAR'),
                  'copied' => getenv('HTTP_X_COPIED'),
                  'path_info' => $_SERVER['PATH_INFO'] ?? '']);
"""

SITE = {
    # The common front controller in a folder without RewriteBase.
    "front/.htaccess": """RewriteEngine on
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule ^(.*)$ index.php [QSA,L]
""",
    "front/index.php": FRONT_PHP,
    "front/real.txt": "a real file",
    "front/sub/index.html": "sub index",
    # Without RewriteBase: relative and absolute substitutions land in the folder.
    "blog/.htaccess": """RewriteEngine On
RewriteRule ^rel/(.*)$ page.txt [L]
RewriteRule ^abs$ /page.txt [L]
RewriteRule ^keep$ - [L]
""",
    "blog/page.txt": "blog page",
    "blog/keep": "kept as it is",
    # A folder installation with its own RewriteBase (WordPress in /wp).
    "wp/.htaccess": """# BEGIN WordPress
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteBase /wp/
RewriteRule ^index\\.txt$ - [L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /wp/index.txt [L]
</IfModule>
""",
    "wp/index.txt": "wp front",
    "redir/.htaccess": """RewriteEngine on
RewriteRule ^old$ new [R=301]
RewriteRule ^temp$ new [R]
RewriteRule ^see$ /elsewhere [R=seeother]
RewriteRule ^ext$ http://example.com/x?y=1 [R=permanent,NE]
RewriteRule ^abs$ https://example.com/abs
RewriteRule ^crlf/(.*) /target/$1 [R]
RewriteRule ^forb$ - [F]
RewriteRule ^gone$ - [G]
RewriteRule ^err$ - [R=404]
Redirect /redir/olddir /newdir
Redirect 410 /redir/gonefile
RedirectMatch permanent ^/redir/match/(.*)\\.htm$ /html/$1.html
Redirect /redir/hdr/ /x/
""",
    "cond/.htaccess": """RewriteEngine on
RewriteCond %{HTTP_HOST} ^www\\. [NC]
RewriteRule ^host$ http://example.com/cond/host [R=301]
RewriteCond %{QUERY_STRING} "=a b"
RewriteRule ^eq$ yes.txt [L]
RewriteCond %{HTTP:X-Num} -gt10
RewriteRule ^num$ yes.txt [L]
RewriteCond %{HTTP:X-Word} <m
RewriteRule ^lt$ yes.txt [L]
RewriteCond %{HTTP:X-Word} >=m
RewriteRule ^ge$ yes.txt [L]
RewriteCond %{HTTP:X-Empty} !=""
RewriteRule ^empty$ yes.txt [L]
RewriteCond %{HTTP:X-A} =1 [OR]
RewriteCond %{HTTP:X-B} =1
RewriteCond %{HTTP:X-C} =1
RewriteRule ^or$ yes.txt [L]
RewriteCond %{HTTP:X-Forwarded-Proto}%{REQUEST_URI} ^https/cond/both$
RewriteRule ^both$ yes.txt [L]
RewriteCond %{DOCUMENT_ROOT}/cond/yes.txt -f
RewriteCond %{DOCUMENT_ROOT}/cond -d
RewriteRule ^file$ yes.txt [L]
RewriteCond %{HTTP:X-Id} ^id-(\\d+)$
RewriteRule ^ref/(\\w+)$ $1-%1.txt [L]
RewriteCond %{TIME_HOUR} -lt24
RewriteRule ^hour$ yes.txt [L]
RewriteRule ^nomatch$ no.txt [C]
RewriteRule ^chain$ no.txt [L]
RewriteRule ^chain$ yes.txt [L]
RewriteRule ^skip$ - [S=1]
RewriteRule ^skip$ no.txt [L]
RewriteRule ^skip$ yes.txt [L]
RewriteRule ^typed$ yes.txt [T=application/x-test,L]
RewriteRule ^CaSe$ yes.txt [NC,L]
RewriteRule ^env$ show.php [E=MY_VAR:%{HTTP:X-Val},L]
RewriteRule ^esc/(.*)$ show.php?q=$1 [B,L]
RewriteRule ^qsd$ show.php [QSD,L]
RewriteRule ^copy$ show.php [E=HTTP_X_COPIED:%{HTTP:X-Secret},L]
RewriteRule ^notfound$ missing.txt [L]
""",
    "cerr/.htaccess": """RewriteEngine on
RewriteRule ^loop$ loop [N]
RewriteRule ^negskip$ - [S=-1]
RewriteRule ^cookie$ yes.txt [CO=a:b:c]
RewriteRule ^chained$ yes.txt [C]
""",
    "cerr/yes.txt": "yes",
    "cbad/.htaccess": """RewriteEngine on
RewriteCond %{HTTP:X-Bad} -s
RewriteRule ^badop$ yes.txt [L]
""",
    "cond/yes.txt": "yes",
    "cond/show.php": FRONT_PHP,
    "cond/no.txt": "no",
    "cond/name-42.txt": "ref 42",
    "hdr/.htaccess": """Header set X-Set "a b"
Header always set X-Always yes
Header echo ^X-E
Header add X-Multi one
Header add X-Multi two
Header onsuccess setifempty Content-Type text/x-never
<FilesMatch "\\.pdf$">
Header set X-Pdf yes
Redirect /hdr/moved.pdf /elsewhere.pdf
</FilesMatch>
""",
    "hdr/file.txt": "file",
    "hdr/doc.pdf": "%PDF",
    "hdr/moved.txt": "not moved",
    "hdr/inner/.htaccess": "Header set X-Set inner\nHeader set X-Inner yes\n",
    "hdr/inner/file.txt": "inner",
    "errdoc/.htaccess": """ErrorDocument 404 /errdoc/notfound.html
ErrorDocument 403 "Go away please"
ErrorDocument 410 http://example.com/gone
RewriteEngine on
RewriteRule ^denied$ - [F]
RewriteRule ^gone$ - [G]
""",
    "errdoc/notfound.html": "custom not found page",
    "private/.htaccess": "Require all denied\n",
    "private/data.txt": "secret",
    "private/open/.htaccess": "Require all granted\n",
    "private/open/public.txt": "public",
    "oldstyle/.htaccess": "Order allow,deny\nDeny from all\n",
    "oldstyle/data.txt": "secret",
    "localonly/.htaccess": "Order deny,allow\nDeny from all\nAllow from 127.0.0.1\n",
    "localonly/data.txt": "local",
    "files/.htaccess": """<Files ~ "\\.ini$">
    Require all denied
</Files>
<FilesMatch "^secret">
    Order allow,deny
    Deny from all
</FilesMatch>
<Files "conf.php">
Require all denied
</Files>
""",
    "iponly/.htaccess": "Require ip 192.0.2.1 10.1\n",
    "iponly/data.txt": "x",
    "localreq/.htaccess": "Require local\n",
    "localreq/data.txt": "x",
    "rw/end/.htaccess": "RewriteEngine on\nRewriteBase /\nRewriteRule /x$ /rw/d0/x [END]\n",
    "rw/end/x": "end",
    "files/ok.txt": "ok",
    "files/app.ini": "key=value",
    "files/secret-notes.txt": "notes",
    "files/conf.php": "<?php echo 'x';",
}


class HTAccessCase(harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        for name, content in SITE.items():
            cls.server.write_file("site/" + name, content)
        # Eleven folders that each rewrite into the next one.
        for n in range(12):
            cls.server.write_file("site/rw/d%d/x" % n, "d%d" % n)
            cls.server.write_file("site/rw/d%d/.htaccess" % n,
                                  "RewriteEngine on\nRewriteBase /\nRewriteRule /x$ /rw/d%d/x [L]\n" % (n + 1))
        cls.server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n")
        # A virtual directory's folder: its rewrite base is its URL path.
        cls.server.write_file("mapped/.htaccess", "RewriteEngine on\nRewriteRule ^pretty$ real.txt [L]\n"
                              "RewriteRule ^up$ real.txt [R=301]\n")
        cls.server.write_file("mapped/real.txt", "mapped file")
        cls.server.write_file("cfg/vdir.txt", "docs;%s\n" % cls.server.path("mapped"))
        cls.server.configure(init={"docPath": cls.server.path("site")},
                             speed={"htaccess_support": "on", "fcgi_processes": "2",
                                    "keep_alive": "on"})
        cls.server.start()

    def get(self, path, headers=None, method="GET"):
        with Connection(self.server.http_port) as conn:
            conn.request(method, path, dict({"Host": "localhost"}, **(headers or {})))
            return conn.read_response(method=method)

    def json(self, path, headers=None):
        response = self.get(path, headers)
        self.assertEqual(response.status, 200, response.body)
        return json.loads(response.body)

    # --- rewriting ---------------------------------------------------------

    def test_front_controller(self):
        self.assertEqual(self.get("/front/real.txt").body, b"a real file")
        self.assertEqual(self.get("/front/sub/").body, b"sub index")
        answer = self.json("/front/some/pretty/path?a=1&b=2")
        self.assertEqual(answer["uri"], "/front/some/pretty/path?a=1&b=2")
        self.assertEqual(answer["script"], "/front/index.php")
        self.assertEqual(answer["query"], "a=1&b=2")
        # A directory without its slash is still redirected first.
        moved = self.get("/front/sub")
        self.assertEqual((moved.status, moved.header("Location")), (301, "/front/sub/"))

    def test_folder_without_and_with_rewrite_base(self):
        cases = [
            ("/blog/rel/anything", b"blog page"),   # page.txt -> /blog/page.txt
            ("/blog/abs", b"blog page"),            # /page.txt -> /blog/page.txt
            ("/blog/keep", b"kept as it is"),       # "-" leaves the path alone
            ("/wp/hello-world/", b"wp front"),      # /wp/index.txt, not /wp/wp/index.txt
            ("/wp/2024/01/post", b"wp front"),
        ]
        for path, body in cases:
            with self.subTest(path):
                response = self.get(path)
                self.assertEqual((response.status, response.body), (200, body))

    def test_rules_in_a_virtual_directory(self):
        self.assertEqual(self.get("/docs/pretty").body, b"mapped file")
        moved = self.get("/docs/up")
        self.assertEqual((moved.status, moved.header("Location")), (301, "/docs/real.txt"))

    def test_ten_re_evaluations_at_most(self):
        # d0 rewrites to d1, ... every folder is evaluated again up to ten
        # times; the tenth re-evaluation's rewrite (to d11) is served.
        self.assertEqual(self.get("/rw/d0/x").body, b"d11")
        # END stops there: d0's own rule is not evaluated.
        self.assertEqual(self.get("/rw/end/x").body, b"d0")

    def test_redirects_and_their_statuses(self):
        cases = [
            ("/redir/old", 301, "/redir/new"),
            ("/redir/temp", 302, "/redir/new"),
            ("/redir/see", 303, "/elsewhere"),
            ("/redir/ext", 301, "http://example.com/x?y=1"),
            ("/redir/abs?q=1", 302, "https://example.com/abs?q=1"),
            ("/redir/olddir/page?x=1", 302, "/newdir/page?x=1"),
            ("/redir/match/a/b.htm", 301, "/html/a/b.html"),
        ]
        for path, status, location in cases:
            with self.subTest(path):
                response = self.get(path)
                self.assertEqual((response.status, response.header("Location")), (status, location))
        for path, status in (("/redir/oldies", 404), ("/redir/forb", 403), ("/redir/gone", 410),
                             ("/redir/gonefile", 410), ("/redir/err", 404)):
            with self.subTest(path):
                self.assertEqual(self.get(path).status, status)

    def test_redirect_targets_carry_no_line_breaks(self):
        for path in ("/redir/crlf/a%0d%0aSet-Cookie:%20x=1", "/redir/hdr/a%0d%0aSet-Cookie:%20x=1"):
            with self.subTest(path):
                response = self.get(path)
                self.assertEqual(response.status, 302)
                self.assertIsNone(response.header("Set-Cookie"))
                self.assertNotIn("\r", response.header("Location"))
                self.assertIn("%0D", response.header("Location"))

    def test_conditions_of_every_operator(self):
        cases = [
            ("/cond/eq?a%20b", {}, 200),            # = on the decoded query
            ("/cond/eq?a", {}, 404),
            ("/cond/num", {"X-Num": "11"}, 200),    # -gt
            ("/cond/num", {"X-Num": "10"}, 404),
            ("/cond/lt", {"X-Word": "apple"}, 200),  # <
            ("/cond/lt", {"X-Word": "zebra"}, 404),
            ("/cond/ge", {"X-Word": "melon"}, 200),  # >=
            ("/cond/empty", {"X-Empty": "x"}, 200),  # != ""
            ("/cond/empty", {}, 404),
            ("/cond/or", {"X-A": "1", "X-C": "1"}, 200),  # (A or B) and C
            ("/cond/or", {"X-B": "1", "X-C": "1"}, 200),
            ("/cond/or", {"X-A": "1"}, 404),
            ("/cond/both", {"X-Forwarded-Proto": "https"}, 200),
            ("/cond/file", {}, 200),                # -f and -d
            ("/cond/hour", {}, 200),                # TIME_HOUR -lt24
            ("/cond/chain", {}, 200),               # a failed chain skips its last rule
            ("/cond/skip", {}, 200),
            ("/cond/case", {}, 200),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                response = self.get(path, headers)
                self.assertEqual(response.status, status, response.body)
                if status == 200:
                    self.assertEqual(response.body, b"yes")
        self.assertEqual(self.get("/cond/ref/name", {"X-Id": "id-42"}).body, b"ref 42")
        host = self.get("/cond/host", {"Host": "WWW.example.com"})
        self.assertEqual((host.status, host.header("Location")), (301, "http://example.com/cond/host"))
        self.assertEqual(self.get("/cond/typed").header("Content-Type"), "application/x-test")

    def test_rule_errors_name_file_and_line(self):
        path = self.server.path("site/cerr/.htaccess")
        cases = [
            ("/cbad/badop", "%s (Line 2): RewriteCond error. -s is not supported." % path.replace("cerr", "cbad")),
            ("/cerr/loop", "%s (Line 2): RewriteRule error. Infinite loop, check [N] flag." % path),
            ("/cerr/negskip", "%s (Line 3): RewriteRule error. Negative skip [S=-1] is not allowed." % path),
            ("/cerr/cookie", "%s (Line 4): RewriteRule error. cookie/CO flag is not supported." % path),
        ]
        for url, message in cases:
            with self.subTest(url):
                response = self.get(url)
                self.assertEqual(response.status, 500)
                self.assertIn(message.encode(), response.body)
        # C alone is accepted: the chained rule rewrites.
        self.assertEqual(self.get("/cerr/chained").body, b"yes")

    def test_environment_flag_and_escaped_back_references(self):
        self.assertEqual(self.json("/cond/env", {"X-Val": "from-header"})["my_var"], "from-header")
        # Scripts of later requests see the last value (a process-wide table).
        self.assertEqual(self.json("/front/index.php")["my_var"], "from-header")
        self.assertEqual(self.json("/cond/esc/a%20b%26c")["query"], "q=a+b%26c")
        self.assertEqual(self.json("/cond/qsd?drop=1")["query"], "")
        # A copied request header (HTTP_ name) reaches only its own request.
        self.assertEqual(self.json("/cond/copy", {"X-Secret": "token-of-a"})["copied"], "token-of-a")
        self.assertFalse(self.json("/front/index.php")["copied"])

    # --- error documents and headers ----------------------------------------

    def test_error_documents(self):
        missing = self.get("/errdoc/nothing-here")
        self.assertEqual((missing.status, missing.body), (404, b"custom not found page"))
        denied = self.get("/errdoc/denied")
        self.assertEqual(denied.status, 403)
        self.assertIn(b"Go away please", denied.body)
        gone = self.get("/errdoc/gone")
        self.assertEqual((gone.status, gone.header("Location")), (302, "http://example.com/gone"))

    def test_header_rules(self):
        ok = self.get("/hdr/file.txt", {"X-Echo-Me": "echoed", "X-Other": "no"})
        self.assertEqual(ok.header("X-Set"), "a b")
        self.assertEqual(ok.header("X-Always"), "yes")
        self.assertEqual(ok.header("X-Echo-Me"), "echoed")
        self.assertIsNone(ok.header("X-Other"))
        self.assertEqual(ok.header_all("X-Multi"), ["one", "two"])
        self.assertEqual(ok.header("Content-Type"), "text/plain")
        self.assertIsNone(ok.header("X-Pdf"))
        self.assertEqual(self.get("/hdr/doc.pdf").header("X-Pdf"), "yes")
        missing = self.get("/hdr/none.txt")
        self.assertEqual(missing.status, 404)
        self.assertEqual(missing.header("X-Always"), "yes")
        self.assertIsNone(missing.header("X-Set"))
        # The root-most file's rules are applied last and win.
        inner = self.get("/hdr/inner/file.txt")
        self.assertEqual((inner.header("X-Set"), inner.header("X-Inner")), ("a b", "yes"))

    def test_file_blocks_scope_redirects(self):
        self.assertEqual(self.get("/hdr/moved.txt").status, 200)
        moved = self.get("/hdr/moved.pdf")
        self.assertEqual((moved.status, moved.header("Location")), (302, "/elsewhere.pdf"))

    # --- access directives -------------------------------------------------

    def test_access_directives(self):
        cases = [
            ("/private/data.txt", 403),
            ("/private/", 403),
            ("/private/open/public.txt", 200),   # a deeper Require all granted wins
            ("/oldstyle/data.txt", 403),
            ("/localonly/data.txt", 200),        # Allow from 127.0.0.1
            ("/iponly/data.txt", 403),
            ("/localreq/data.txt", 200),
            ("/files/ok.txt", 200),
            ("/files/app.ini", 403),
            ("/files/secret-notes.txt", 403),
            ("/files/conf.php", 403),
            ("/.htaccess", 403),
        ]
        for path, status in cases:
            with self.subTest(path):
                self.assertEqual(self.get(path).status, status)


class HTAccessFiles(harness.CorvaneTestCase):
    """Parse errors and the per-worker cache, each on a fresh folder."""

    def setUp(self):
        self.server = self.new_server()
        self.server.write_file("site/index.html", "root")
        self.server.configure(init={"docPath": self.server.path("site")},
                              speed={"htaccess_support": "on", "threads": "1"})
        self.server.start()

    def get(self, path):
        with Connection(self.server.http_port) as conn:
            conn.request("GET", path, {"Host": "localhost"})
            return conn.read_response()

    def test_every_parse_error_names_file_and_line(self):
        paren = "missing closing parenthesis"
        cases = [
            ("RewriteEngine", "RewriteEngine error. Invalid expression."),
            ("RewriteBase", "RewriteBase error. Invalid expression."),
            ("RewriteCond %{HTTP_HOST}", "RewriteCond error. Invalid expression."),
            ("RewriteCond %{TIME_HOUR} -lt 12", "RewriteCond error. Invalid flags."),
            ("RewriteCond %{HTTP_HOST} ^(a", "RewriteCond error. %s." % paren),
            ("RewriteRule ^a$", "RewriteRule error. Invalid expression."),
            ("RewriteRule ^a$ b L", "RewriteRule error. Invalid flags."),
            ("RewriteRule ^(a$ b", "RewriteRule error. %s." % paren),
            ("RewriteRule ^a$ b [L,FOO]", "RewriteRule error. Unknown flag FOO."),
            ("RewriteCond %{HTTP_HOST} ^a [NC,last]", "RewriteCond error. Unknown flag last."),
            ("RewriteMap m txt:/tmp/map", "RewriteMap is not supported."),
            ("Redirect /a", "Redirect error. Invalid expression."),
            ("RedirectMatch", "RedirectMatch error. Invalid expression."),
            ("RedirectMatch ^(a /b", "RedirectMatch error. %s." % paren),
            ("ErrorDocument 404", "ErrorDocument error. Invalid expression."),
            ("require", "require error. Invalid expression."),
            ("AuthUserFile", "AuthUserFile error. Invalid expression."),
            ("AuthName", "AuthName error. Invalid expression."),
            ("AuthType", "AuthType error. Invalid expression."),
            ("AuthType Digest", "Invalid AuthType. Only Basic is allowed."),
            ("Header set", "Header error. Too less arguments."),
            ("Header always set", "Header error. Header required."),
            ("Header set X-A", "Header error. Value required."),
            ("Header echo ^(X", "Header error.  %s." % paren),
            ('<FilesMatch "(a">', "FilesMatch error. %s." % paren),
        ]
        for number, (line, message) in enumerate(cases):
            with self.subTest(line):
                folder = "site/e%d" % number
                path = self.server.write_file(folder + "/.htaccess", "# line one\n\n%s\n" % line)
                self.server.write_file(folder + "/page.txt", "page")
                response = self.get("/e%d/page.txt" % number)
                self.assertEqual(response.status, 500)
                expected = "%s (Line 3): %s" % (path, message)
                self.assertIn(expected.replace('"', "&quot;").encode(), response.body)
        self.assertIn("RewriteMap is not supported.", self.server.log("error.log"))
        self.assertRegex(self.server.log("error.log"), r"e\d+/\.htaccess \(Line 3\): RewriteRule error\. Unknown flag FOO\.\n")

    def test_an_edited_file_takes_effect_on_the_next_request(self):
        self.server.write_file("site/page.txt", "page")
        self.assertEqual(self.get("/page.txt").status, 200)
        path = self.server.write_file("site/.htaccess", "RewriteEngine on\nRewriteRule ^page\\.txt$ - [F]\n")
        self.assertEqual(self.get("/page.txt").status, 403)
        self.server.write_file("site/.htaccess", "RewriteEngine on\nRewriteRule ^page\\.txt$ - [G]\n")
        later = time.time() + 5
        os.utime(path, (later, later))
        self.assertEqual(self.get("/page.txt").status, 410)
        # Saved again within the same second: the size tells.
        self.server.write_file("site/.htaccess", "RewriteEngine on\nRewriteRule ^page\\.txt$ /index.html [L]\n")
        os.utime(path, (later, later))
        self.assertEqual(self.get("/page.txt").body, b"root")
        os.remove(path)
        self.assertEqual(self.get("/page.txt").status, 200)

    def test_forbidden_marker_without_htaccess_support_too(self):
        self.server.write_file("site/a/forbidden", "")
        self.server.write_file("site/a/b/page.txt", "x")
        self.assertEqual(self.get("/a/b/page.txt").status, 403)


if __name__ == "__main__":
    unittest.main()
