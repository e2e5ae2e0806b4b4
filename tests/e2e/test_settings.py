"""Settings mistakes and command-line mistakes stop the start with a message
that names the file, line and key (or the option), and a non-zero exit
status; unusual but valid settings are warnings; --check-config checks
without serving; a restart with broken settings keeps serving."""

import os
import re
import socket
import unittest

import harness


class SettingsMistakes(harness.CorvaneTestCase):
    def test_each_mistake_is_named_and_the_start_fails(self):
        # (description, init keys, {file: text} written after them, message)
        rows = [
            ("port too large", {"httpPort": 90800}, {},
             "cfg/init.txt (line 2): httpPort: 90800 is not a port (1-65535)"),
            ("port not a number", {"httpPort": "abc"}, {},
             "cfg/init.txt (line 2): httpPort: abc is not a port (1-65535)"),
            ("misspelt key", {"htpPort": 9080}, {},
             "cfg/init.txt (line 4): htpPort: unknown setting"),
            ("flag misspelt", {"noHTTPS": "flase"}, {},
             "cfg/init.txt (line 3): noHTTPS: flase is not a flag (true or false)"),
            ("number not a number", {}, {"cfg/speed.txt": "# workers\nthreads=abc\n"},
             "cfg/speed.txt (line 2): threads: abc is not a number"),
            ("choice not offered", {}, {"cfg/speed.txt": "content_encoding=gzip\n"},
             "cfg/speed.txt (line 1): content_encoding: gzip is not allowed (deflate, or empty)"),
            ("key in a later file", {}, {"cfg/speed.txt": "httpPort=8080\n"},
             "cfg/speed.txt (line 1): httpPort: not read from this file; it belongs in cfg/init.txt"),
            ("DNS port zero", {}, {"cfg/dns.txt": "dnsPort=0\n"},
             "cfg/dns.txt (line 1): dnsPort: 0 is not a port (1-65535)"),
            ("FTP file checked too", {}, {"cfg/ftp.txt": "enableFTPServer=false\nftpPort=70000\n"},
             "cfg/ftp.txt (line 2): ftpPort: 70000 is above 65535"),
            ("certificate not PEM", {"noHTTPS": "false", "httpsPort": 1}, {"cfg/ssl/default.crt": "junk\n"},
             "cfg/ssl/default.crt: not a PEM certificate"),
            ("key empty", {"noHTTPS": "false", "httpsPort": 1}, {"cfg/ssl/key/default.key": ""},
             "cfg/ssl/key/default.key: not a PEM private key"),
            ("certificate unreadable", {"noHTTPS": "false", "httpsPort": 1}, {},
             "cfg/ssl/default.crt: cannot be read: Cannot open file: cfg/ssl/default.crt: Is a directory"),
            ("missing document root", {"docPath": "no-such-folder"}, {},
             "cfg/init.txt (line 4): docPath: the document root %(dir)s/no-such-folder is not a folder"),
        ]
        for description, init, files, message in rows:
            with self.subTest(description):
                server = self.new_server()
                server.configure(init=init)
                for name, text in files.items():
                    server.write_file(name, text)
                if description == "certificate unreadable":
                    os.makedirs(server.path("cfg/ssl/default.crt"))
                expected = message % {"dir": os.path.realpath(server.dir)}
                result = server.run()
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected + "\n", result.stdout.decode())
                self.assertIn(expected + "\n", server.log("error.log"))
                self.assertIn("The settings have errors; the server does not start", server.log("error.log"))
                self.assertFalse(harness.port_accepts(server.http_port))

                check = server.run("--check-config")
                self.assertEqual(check.returncode, 1)
                self.assertIn("Error: " + expected + "\n", check.stderr.decode())
                self.assertIn("Settings checked: 1 error(s)", check.stdout.decode())

    def test_unusual_values_are_warnings_and_the_server_starts(self):
        server = self.new_server()
        server.configure(init={"noHTTPS": "1"}, speed={"threads": 1000, "keep_alive_max_requests": 1})
        check = server.run("--check-config")
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertEqual(check.stdout.decode(), "Warning: cfg/init.txt (line 3): noHTTPS: 1 is read as false; "
                         "write true or false\n"
                         "Warning: cfg/speed.txt (line 1): threads: 1000 is above 256; it is adjusted\n"
                         "Warning: cfg/speed.txt (line 2): keep_alive_max_requests: 1 is below 2; it is adjusted\n"
                         "Settings checked: 0 error(s), 3 warning(s)\n")
        server.start()
        self.assertEqual(server.http_get("/")[0] in (200, 403, 404), True)
        self.assertIn("Warning: cfg/speed.txt (line 1): threads: 1000 is above 256; it is adjusted\n",
                      server.log("status.log"))
        self.assertEqual(server.log("error.log"), "")

    def test_shipped_settings_are_fine(self):
        server = self.new_server()
        for name in ("init.txt", "speed.txt", "webdav.txt", "dns.txt", "ftp.txt"):
            with open(os.path.join(os.environ["CORVANE_PROGRAM_DIR"], "cfg", name), "rb") as f:
                server.write_file("cfg/" + name, f.read())
        result = server.run("--check-config")
        self.assertEqual((result.returncode, result.stdout.decode(), result.stderr.decode()),
                         (0, "Settings checked: 0 error(s), 0 warning(s)\n", ""))

    def test_restart_with_broken_settings_keeps_serving(self):
        server = self.new_server()
        server.write_file("www/index.html", "old")
        server.configure(init={"docPath": "www"})
        server.start()
        server.write_file("cfg/init.txt", "httpHost=127.0.0.1\nhttpPort=%d\nnoHTTPS=true\ndocPath=www\n"
                          "threads=many\n" % server.http_port)
        # A run removes a restart file of its first seconds as a leftover; the
        # next one is honoured.
        server.write_file("restart", "")
        harness.wait_until(lambda: not server.exists("restart"), message="the leftover restart file removed")
        server.write_file("restart", "")
        server.wait_for_log("error.log", "The new settings have errors; the server goes on with the settings it had")
        self.assertIn("cfg/init.txt (line 5): threads: many is not a number\n", server.log("error.log"))
        server.wait_for_port(server.http_port)
        self.assertEqual(server.http_get("/index.html"), (200, b"old"))
        self.assertTrue(server.is_running())


class CommandLineMistakes(harness.CorvaneTestCase):
    def test_each_mistake_is_named_and_the_start_fails(self):
        rows = [
            (("--http-prot=9080",), "Unknown option: --http-prot (corvane_cmd --help lists them)"),
            (("--no-http",), "Unknown option: --no-http (corvane_cmd --help lists them)"),
            (("--port=90800",), "--port: 90800 is not a port (1-65535)"),
            (("--docpath",), "--docpath needs a value: --docpath=..."),
            (("--docpath=/no/such/folder",), "--docpath: the document root /no/such/folder is not a folder"),
        ]
        server = self.new_server()
        server.configure()
        for args, message in rows:
            with self.subTest(args=args):
                result = server.run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message + "\n", result.stdout.decode() + result.stderr.decode())
                self.assertFalse(harness.port_accepts(server.http_port))

    def test_check_config_of_good_settings(self):
        server = self.new_server()
        server.configure(speed={"threads": 4})
        result = server.run("--check-config")
        self.assertEqual((result.returncode, result.stdout.decode()),
                         (0, "Settings checked: 0 error(s), 0 warning(s)\n"))
        self.assertFalse(harness.port_accepts(server.http_port))

    def test_background_start_reports_what_stops_it(self):
        server = self.new_server()
        server.configure(init={"threads": "lots"})
        result = server.run("--hide-window")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cfg/init.txt (line 4): threads: lots is not a number", result.stderr.decode())
        self.assertNotIn("was created", result.stdout.decode())

        server.configure()
        with socket.socket() as blocker:
            blocker.bind(("127.0.0.1", server.http_port))
            blocker.listen(1)
            result = server.run("--hide-window")
        out = result.stdout.decode()
        self.assertEqual(result.returncode, 1, out)
        match = re.search(r"Process (\d+) ended at once with exit code 1; the cause is in log/error\.log\.\r\n$", out)
        self.assertIsNotNone(match, out)
        self.assertIn("Cannot bind to 127.0.0.1:%d: Address already in use" % server.http_port,
                      server.log("error.log"))


if __name__ == "__main__":
    unittest.main()
