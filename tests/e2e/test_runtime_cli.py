"""Command line of corvane_cmd: usage and version texts, exit codes, the
administration-password dialogue and the background start."""

import os
import re
import subprocess
import unittest

import harness

USAGE_LINES = [
    "Usage: corvane_cmd", "", "--version", "--hide-window", "--http-host=<host>", "--http-port=<port>",
    "--https-host=<host>", "--https-port=<port>", "--no-https|Disable HTTPS", "--docpath=<document path>",
    "--cfg-file-vhost=<own cfg/vhost.txt>", "--with-dns-server", "--loglevel=<0..3>", "--new-cvadmin-password",
    "--check-config|Check the settings files and end",
    "--print-ca-certificate|Print the local certificate authority (cfg/ssl/ca.crt) and end", "--open-url=<url>",
    "--auto-finish=<finishcode>", "",
    "<finishcode>: 0=run infinite, x=x seconds, -x=x requests", "",
    "<loglevel>: 0=only errors, 1=default, 2=notice, 3=http headers", "", "Example:",
    "Start webserver on port 81, open url, finish after 1 request.",
    "corvane_cmd --http-port=81 --open-url=http://localhost:81/myscript.php --auto-finish=-1", "",
    "Note: Default configuration in cfg/ directory is used.",
]
VERSION = re.compile(r"^" + re.escape(harness.product()) + r"\r\n"
                     r"Build Date: [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\r\n$")


class UsageAndVersion(harness.CorvaneTestCase):
    def setUp(self):
        self.server = self.new_server()

    def test_help_prints_the_usage_without_a_final_line_end(self):
        result = self.server.run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(), "\r\n".join(USAGE_LINES))

    def test_version_text(self):
        result = self.server.run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout.decode(), VERSION)

    def test_the_first_of_help_and_version_wins(self):
        self.assertRegex(self.server.run("--version", "--help").stdout.decode(), VERSION)
        self.assertEqual(self.server.run("--help", "--version").stdout.decode(), "\r\n".join(USAGE_LINES))

    def test_missing_virtual_host_file_is_reported_and_nothing_served(self):
        self.server.configure()
        result = self.server.run("--cfg-file-vhost=cfg/none.txt", "--port=%d" % self.server.http_port)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cfg/none.txt not found", result.stderr.decode())
        self.assertEqual(self.server.log("status.log"), "")
        self.assertFalse(harness.port_accepts(self.server.http_port))


class PasswordDialogue(harness.CorvaneTestCase):
    def setUp(self):
        self.server = self.new_server()

    def dialogue(self, text):
        return self.server.run("--new-cvadmin-password", input=text.encode())

    def verify_hash(self, password):
        stored = [line for line in self.server.read_file("cvadmin/cfg/login.txt").splitlines()
                  if line and not line.startswith("#")][0]
        self.assertTrue(stored.startswith("$6$"), stored)
        check = subprocess.run(["php", "-r", "exit(hash_equals($argv[2], crypt($argv[1], $argv[2])) ? 0 : 1);",
                                password, stored])
        return check.returncode == 0

    def test_short_and_different_passwords_are_asked_again(self):
        result = self.dialogue("abcd\nsecret1\nsecret2\nsecret1\nsecret1\n")
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 0, out + result.stderr.decode())
        self.assertEqual(out.count("Enter password: "), 3)
        self.assertIn("Password need min. 5 characters.\r\n", out)
        self.assertIn("Passwords not equal.\r\n", out)
        self.assertTrue(out.endswith("CVadmin password created.\r\n"), out)
        self.assertTrue(self.verify_hash("secret1"))
        self.assertFalse(self.verify_hash("secret2"))
        self.assertEqual(os.stat(self.server.path("cvadmin/cfg/login.txt")).st_mode & 0o077, 0)

    def test_end_of_input_ends_with_exit_code_1(self):
        for text in ("", "abcd\n", "secret1\n"):
            with self.subTest(input=text):
                result = self.dialogue(text)
                self.assertEqual(result.returncode, 1)
                self.assertNotIn("CVadmin password created.", result.stdout.decode())
        self.assertFalse(self.server.exists("cvadmin/cfg/login.txt"))

    def test_failing_script_reports_its_exit_code(self):
        self.server.write_file("cvadmin/cfg/reset_pwd.php", "<?php exit(7);\n")
        result = self.dialogue("secret1\nsecret1\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Password could not created. cvadmin/cfg/reset_pwd.php exited with exit code 7\r\n",
                      result.stdout.decode())


class BackgroundStart(harness.CorvaneTestCase):
    def test_detached_copy_serves_with_the_same_options(self):
        server = self.new_server()
        server.configure()
        site = "my site"
        server.write_file(site + "/index.html", "<p>background</p>")
        docpath = server.path(site)
        result = server.run("--hide-window", "--port=%d" % server.http_port, "--docpath=" + docpath,
                            "--auto-finish=30", "--loglevel=0")
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 0)
        match = re.search(r"Process (\d+) was created\.\r\n$", out)
        self.assertIsNotNone(match, out)
        server.track_pid(int(match.group(1)))
        expected_line = ("%s  --http-port=%d --docpath=%s     --auto-finish=30 --cfg-file-vhost=cfg/vhost.txt"
                         " --loglevel=0" % (server.path("corvane_cmd"), server.http_port, docpath))
        self.assertTrue(out.startswith("Start corvane_cmd in background and hide window.\r\n%s\r\n" % expected_line),
                        out)

        server.wait_for_port(server.http_port)
        harness.wait_until(lambda: "Document path: %s\n" % docpath in server.log("status.log"),
                           message="document path in status.log")
        status, body = server.http_get("/index.html")
        self.assertEqual((status, body), (200, b"<p>background</p>"))
        # The copy has no terminal: the "stop" control file ends it.
        server.write_file("stop", "")
        harness.wait_until(lambda: not harness.port_accepts(server.http_port), message="the copy to stop")


if __name__ == "__main__":
    unittest.main()
