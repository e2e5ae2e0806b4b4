"""WebDAV end to end with real clients against a user's home folder: the
litmus groups basic, copymove, props, locks and http, a scripted cadaver session, and an rclone
sync of a folder tree up and back."""

import filecmp
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import webdavfixture
from webdavfixture import PASSWORDS

# litmus cases that fail because of how the server is meant to work (none:
# every group passes).
LITMUS_FAILURES_BY_DESIGN = set()


def require(program, package):
    if not shutil.which(program):
        raise unittest.SkipTest("%s (Debian package %s) is missing" % (program, package))


class Clients(harness.CorvaneTestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = webdavfixture.start_server()
        cls.url = "http://127.0.0.1:%d/webdav-users/alice/" % cls.server.http_port

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.cleanup()

    def scratch(self):
        folder = tempfile.mkdtemp(prefix="corvane-webdav-client-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_litmus(self):
        require("litmus", "litmus")
        os.makedirs(self.server.path("homes/alice/litmus-run"))
        env = dict(os.environ, TESTS="basic copymove props locks http")
        result = subprocess.run(["litmus", "--keep-going", self.url + "litmus-run/", "alice", PASSWORDS["alice"]],
                                env=env, cwd=self.scratch(), capture_output=True, text=True, timeout=240)
        outcomes = {}
        group = None
        for line in result.stdout.splitlines():
            started = re.match(r"-> running `(\w+)'", line)
            if started:
                group = started.group(1)
            case = re.match(r"\s*\d+\.\s+(\w+)\.*\s+(pass|FAIL|SKIPPED|WARNING)", line)
            if case and case.group(2) in ("pass", "FAIL"):
                outcomes[(group, case.group(1))] = case.group(2)
        self.assertIn(("basic", "put_get"), outcomes, result.stdout + result.stderr)
        self.assertIn(("copymove", "copy_simple"), outcomes, result.stdout + result.stderr)
        self.assertIn(("props", "propget"), outcomes, result.stdout + result.stderr)
        self.assertIn(("locks", "lock_excl"), outcomes, result.stdout + result.stderr)
        self.assertIn(("http", "expect100"), outcomes, result.stdout + result.stderr)
        failed = {case for case, outcome in outcomes.items() if outcome == "FAIL"}
        self.assertEqual(failed, LITMUS_FAILURES_BY_DESIGN, result.stdout)

    def test_cadaver_session(self):
        require("cadaver", "cadaver")
        home = self.scratch()
        netrc = os.path.join(home, ".netrc")
        with open(netrc, "w") as f:
            f.write("machine 127.0.0.1\nlogin alice\npassword %s\n" % PASSWORDS["alice"])
        os.chmod(netrc, 0o600)
        work = self.scratch()
        with open(os.path.join(work, "local.txt"), "wb") as f:
            f.write(b"local content\r\nwith two lines\n")
        script = ("mkcol cad\nput local.txt cad/up.txt\ncopy cad/up.txt cad/copy.txt\nmove cad/copy.txt cad-moved.txt\n"
                  "ls cad\nget cad-moved.txt back.txt\ndelete cad/up.txt\nrmcol cad\nls\nquit\n")
        result = subprocess.run(["cadaver", self.url], input=script, env=dict(os.environ, HOME=home), cwd=work,
                                capture_output=True, text=True, timeout=60)
        output = result.stdout + result.stderr
        self.assertEqual(output.count("succeeded."), 9, output)
        self.assertNotIn("failed", output)
        with open(os.path.join(work, "back.txt"), "rb") as f:
            self.assertEqual(f.read(), b"local content\r\nwith two lines\n")
        home_folder = self.server.path("homes/alice")
        self.assertTrue(os.path.isfile(os.path.join(home_folder, "cad-moved.txt")))
        self.assertFalse(os.path.exists(os.path.join(home_folder, "cad")))

    def test_rclone_sync_up_and_back(self):
        require("rclone", "rclone")
        work = self.scratch()
        source = os.path.join(work, "source")
        back = os.path.join(work, "back")
        generator = random.Random(12)
        for number in range(200):
            folder = source if number % 4 == 0 else os.path.join(source, "d%d" % (number % 5), "e%d" % (number % 3))
            os.makedirs(folder, exist_ok=True)
            name = "file %03d%s.bin" % (number, " ü" if number % 7 == 0 else "")
            with open(os.path.join(folder, name), "wb") as f:
                f.write(generator.randbytes(generator.randint(0, 70000)))
        obscured = subprocess.run(["rclone", "obscure", PASSWORDS["alice"]], capture_output=True, text=True,
                                  check=True).stdout.strip()
        remote = ":webdav,url='%s',user=alice,pass='%s':tree" % (self.url, obscured)
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(work, "rclone.conf"))
        for args in (["sync", source, remote], ["sync", remote, back], ["check", source, remote]):
            result = subprocess.run(["rclone"] + args + ["--retries", "1", "--low-level-retries", "1"], env=env,
                                    capture_output=True, text=True, timeout=240)
            self.assertEqual(result.returncode, 0, "rclone %s: %s" % (args[0], result.stderr[-3000:]))

        def differences(comparison):
            found = (comparison.left_only + comparison.right_only + comparison.diff_files
                     + comparison.funny_files)
            for sub in comparison.subdirs.values():
                found += differences(sub)
            return found

        self.assertEqual(differences(filecmp.dircmp(source, back)), [])
        self.assertEqual(differences(filecmp.dircmp(source, self.server.path("homes/alice/tree"))), [])
        # filecmp compares sizes and times first: compare every byte as well.
        for folder, _, files in os.walk(source):
            for name in files:
                original = os.path.join(folder, name)
                copy = os.path.join(back, os.path.relpath(original, source))
                self.assertTrue(filecmp.cmp(original, copy, shallow=False), original)


if __name__ == "__main__":
    unittest.main()
