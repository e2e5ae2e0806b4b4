"""Started as root, the server never runs a script as root unless a setting
allows it: CGI programs, pooled php-cgi processes and the embedded engine's
processes run as the script user (scriptUser, "corvane" by default, made by
scripts/setup.sh); allowScriptsAsRoot=true keeps root with a warning; a
missing script user runs no script at all."""

import os
import pwd
import stat
import unittest

import harness

ID_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nid -u\n"
ID_PHP = "<?php echo function_exists('posix_geteuid') ? posix_geteuid() : trim(shell_exec('id -u'));"


def script_user():
    try:
        return pwd.getpwnam("corvane")
    except KeyError:
        return None


@unittest.skipUnless(os.geteuid() == 0, "the server must be started as root")
@unittest.skipUnless(script_user(), "scripts/setup.sh creates the script user corvane")
class ScriptUserTest(harness.CorvaneTestCase):
    def start(self, **init):
        server = self.new_server()
        keys = server.configure(init=dict(init, docPath="www"))
        if "allowScriptsAsRoot" not in init:
            # The program's own default, not the harness's explicit setting.
            del keys["allowScriptsAsRoot"]
            harness.write_settings(server.path("cfg/init.txt"), keys)
        server.write_file("cfg/cgi.txt", ".cgi;$\r\n.php;PHPFCGI\r\n.eng;PHPBuildIn\r\n")
        server.write_file("www/id.cgi", ID_CGI, mode=0o755)
        server.write_file("www/id.php", ID_PHP)
        server.write_file("www/id.eng", ID_PHP)
        server.start()
        return server

    def uids(self, server):
        answers = {}
        for name in ("id.cgi", "id.php", "id.eng"):
            status, body = server.http_get("/" + name)
            answers[name] = (status, body.decode(errors="replace").strip())
        return answers

    def test_scripts_run_as_the_script_user_by_default(self):
        server = self.start()
        uid = str(script_user().pw_uid)
        self.assertEqual(self.uids(server), {name: (200, uid) for name in ("id.cgi", "id.php", "id.eng")})
        self.assertIn("Scripts run as user corvane (uid %s)" % uid, server.log("status.log"))
        # What only the server reads is out of the scripts' reach.
        for path in ("cfg/ftpuser.txt", "cfg/ssl/key"):
            self.assertEqual(os.stat(server.path(path)).st_mode & 0o077, 0, path)

    def test_root_only_when_allowed_and_with_a_warning(self):
        server = self.start(allowScriptsAsRoot="true")
        self.assertEqual(self.uids(server), {name: (200, "0") for name in ("id.cgi", "id.php", "id.eng")})
        self.assertIn("Warning: scripts run as root (allowScriptsAsRoot=true)", server.log("status.log"))

    def test_missing_script_user_runs_no_script(self):
        server = self.start(scriptUser="no-such-user-here")
        status, body = server.http_get("/id.cgi")
        self.assertEqual(status, 500)
        self.assertNotIn(b"\n0\n", body)
        self.assertIn('No script will run: the script user "no-such-user-here" does not exist',
                      server.log("error.log"))


if __name__ == "__main__":
    unittest.main()
