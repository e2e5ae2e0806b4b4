"""End-to-end tests of failing script backends: a php-cgi process whose
request timed out must not serve (or block) the next request, and a backend
that dies is reported as a failure, never as a success. One server with one
pooled php-cgi process, so that a process left running shows at once."""

import os
import shutil
import subprocess
import unittest

import harness
from httpwire import Connection

# The script kills its own php-cgi process through a shell (exec needs no extension).
DIE = " exec('kill -9 ' . getmypid());"
PHP = {
    "fast.php": "<?php echo 'fast';",
    "slow.php": "<?php sleep(30); echo 'slow';",
    "die_early.php": "<?php" + DIE,
    # More than the response buffer, so that the head and a first part go out.
    "die_chunked.php": "<?php header('Content-Type: text/plain'); echo str_repeat('x', 200000); flush();" + DIE,
    "die_sized.php": "<?php header('Content-Type: application/octet-stream'); header('Content-Length: 400000');"
                     " echo str_repeat('y', 200000); flush();" + DIE,
}
CGI_DIE_EARLY = "#!/bin/sh\nkill -9 $$\n"
CGI_DIE_MID = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nhead -c 200000 /dev/zero\nkill -9 $$\n"


@unittest.skipUnless(shutil.which("php-cgi"), "php-cgi is needed")
class BackendFailureTest(harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        for name, text in PHP.items():
            cls.server.write_file("www/" + name, text)
        cls.server.write_file("www/die_early.sh", CGI_DIE_EARLY, mode=0o755)
        cls.server.write_file("www/die_mid.sh", CGI_DIE_MID, mode=0o755)
        cls.server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n.sh;$\n")
        cls.server.configure(init={"docPath": cls.server.path("www")},
                             speed={"fcgi_processes": "1", "fcgi_gateway_timeout": "1500",
                                    "keep_alive": "on", "keep_alive_timeout": "5000"})
        cls.server.start("--loglevel=2")

    def get(self, path):
        with Connection(self.server.http_port, timeout=30) as conn:
            conn.request("GET", path, {"Host": "a", "Connection": "close"})
            return conn.read_response()

    def test_timed_out_process_is_replaced_before_the_next_request(self):
        for round_number in range(3):
            with self.subTest(round=round_number):
                self.assertEqual(self.get("/slow.php").status, 504)
                for _ in range(2):
                    response = self.get("/fast.php")
                    self.assertEqual((response.status, response.body), (200, b"fast"))

    def test_backend_dying_before_its_head_is_502(self):
        for path in ("/die_early.php", "/die_early.sh"):
            with self.subTest(path):
                self.assertEqual(self.get(path).status, 502)
                self.server.wait_for_log("stdout", path.lstrip("/"))
        self.assertEqual(self.get("/fast.php").body, b"fast")

    def test_body_breaking_off_is_visible_to_the_client(self):
        cases = [("/die_chunked.php", "chunked"), ("/die_sized.php", None), ("/die_mid.sh", "chunked")]
        for path, transfer in cases:
            with self.subTest(path), Connection(self.server.http_port, timeout=30) as conn:
                conn.request("GET", path, {"Host": "a"})
                with self.assertRaises((ConnectionError, AssertionError)):
                    response = conn.read_response()
                    self.fail("a complete answer: %s %r" % (response.status, response.headers))
                self.assertTrue(conn.is_closed())
            with self.subTest(path, client="curl"):
                result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-D", "-",
                                         "http://127.0.0.1:%d%s" % (self.server.http_port, path)],
                                        capture_output=True, timeout=60)
                head = result.stdout.decode("latin-1")
                self.assertIn("200 OK", head)
                if transfer:
                    self.assertIn("Transfer-Encoding: chunked", head)
                # curl reports the answer as incomplete (18: partial file).
                self.assertEqual(result.returncode, 18, result.stderr)
        self.assertEqual(self.get("/fast.php").body, b"fast")


if __name__ == "__main__":
    unittest.main()
