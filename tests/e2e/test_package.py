"""The Debian package of scripts/package.sh and its service unit: the package
is built, installed into a scratch root with its maintainer scripts, its
program started from there (as the service user, with the capability the
package gives it, so the loader ignores $ORIGIN) and answering; the purge
removes what it added; systemd-analyze accepts the unit."""

import http.client
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PREFIX = "/opt/corvane"


def build_dir():
    return os.path.dirname(harness.program_dir_source())


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=kwargs.pop("timeout", 300), **kwargs)


@unittest.skipUnless(os.geteuid() == 0, "installs into a scratch root and mounts: root only")
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("dpkg-deb", "patchelf", "unshare", "setpriv", "getcap"):
            if shutil.which(tool) is None:
                raise AssertionError("%s is missing (scripts/setup.sh installs what the package test needs)" % tool)
        cls.work = tempfile.mkdtemp(prefix="corvane-package-")
        cls.deb = os.path.join(cls.work, "corvane.deb")
        result = run([os.path.join(REPOSITORY, "scripts", "package.sh"), cls.deb],
                     env=dict(os.environ, BUILD_DIR=build_dir()))
        if result.returncode != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError("package.sh failed:\n%s\n%s" % (result.stdout.decode(), result.stderr.decode()))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def scratch_root(self):
        """An empty dpkg database and the system's user files without the
        service user (so the package makes it)."""
        root = tempfile.mkdtemp(prefix="root-", dir=self.work)
        self.addCleanup(shutil.rmtree, root, True)
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc"):
            os.makedirs(os.path.join(root, folder))
        for name in ("status", "available"):
            open(os.path.join(root, "var/lib/dpkg", name), "w").close()
        for name in ("passwd", "group", "shadow", "gshadow"):
            with open("/etc/" + name) as source, open(os.path.join(root, "etc", name), "w") as target:
                target.writelines(line for line in source if not line.startswith("corvane:"))
        return root

    def dpkg(self, root, *args):
        result = run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                      "--log=/dev/null", *args])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result

    def service_user(self, root):
        with open(os.path.join(root, "etc/passwd")) as f:
            for line in f:
                fields = line.split(":")
                if fields[0] == "corvane":
                    return int(fields[2]), int(fields[3])
        return None

    def test_installed_program_runs_and_purge_removes_it(self):
        root = self.scratch_root()
        self.dpkg(root, "-i", self.deb)
        installed = root + PREFIX
        uid, gid = self.service_user(root)
        self.assertNotEqual(uid, 0)
        self.assertEqual(os.stat(os.path.join(installed, "log")).st_uid, uid)
        self.assertEqual(os.stat(os.path.join(installed, "corvane_cmd")).st_uid, 0)
        self.assertEqual(os.stat(os.path.join(installed, "cfg/ftpuser.txt")).st_mode & 0o777, 0o600)
        self.assertIn("cap_net_bind_service", run(["getcap", os.path.join(installed, "corvane_cmd")]).stdout.decode())
        dynamic = run(["readelf", "-d", os.path.join(installed, "corvane_cmd")]).stdout.decode()
        self.assertRegex(dynamic, r"(RUNPATH|RPATH).*\[%s\]" % PREFIX)
        self.assertTrue(os.path.exists(root + "/lib/systemd/system/corvane.service"))

        port = harness.free_port()
        harness.write_settings(os.path.join(installed, "cfg/init.txt"),
                               {"httpHost": "127.0.0.1", "httpPort": port, "noHTTPS": "true", "docPath": "www"})
        os.chown(os.path.join(installed, "cfg/init.txt"), uid, gid)
        # The program sees the installation at its own path (a private mount
        # namespace) and runs as the service user: with its file capability
        # the loader ignores $ORIGIN and needs the absolute library path.
        script = ("mount -t tmpfs tmpfs /opt && mkdir %(p)s && mount --bind %(i)s %(p)s && "
                  "exec setpriv --reuid=%(u)d --regid=%(g)d --clear-groups %(p)s/corvane_cmd"
                  % {"p": PREFIX, "i": installed, "u": uid, "g": gid})
        process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            harness.wait_until(lambda: process.poll() is not None or harness.port_accepts(port), timeout=30,
                               message="the installed server")
            self.assertIsNone(process.poll(), process.stdout.read().decode() if process.poll() is not None else "")
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                conn.request("GET", "/")
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                self.assertIn(b"Corvane", response.read())
            finally:
                conn.close()
        finally:
            os.killpg(process.pid, 15)
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()
            process.stdout.close()
        self.assertTrue(os.listdir(os.path.join(installed, "log")), "the server wrote its logs")

        self.dpkg(root, "--purge", "corvane")
        self.assertFalse(os.path.exists(installed))
        self.assertFalse(os.path.exists(root + "/lib/systemd/system/corvane.service"))
        self.assertIsNone(self.service_user(root))
        self.assertFalse(os.path.exists(root + "/var/lib/corvane"))

    def test_systemd_analyze_accepts_the_unit(self):
        if shutil.which("systemd-analyze") is None:
            self.fail("systemd-analyze is missing (scripts/setup.sh installs systemd)")
        root = self.scratch_root()
        self.dpkg(root, "-i", self.deb)
        # The unit names the program at its installed place: checked against
        # the scratch root's copy.
        with open(root + "/lib/systemd/system/corvane.service") as f:
            unit = f.read().replace(PREFIX, root + PREFIX)
        path = os.path.join(self.work, "corvane.service")
        with open(path, "w") as f:
            f.write(unit)
        result = run(["systemd-analyze", "verify", "--man=no", path], timeout=120)
        output = (result.stdout + result.stderr).decode()
        ours = [line for line in output.splitlines() if "corvane" in line]
        self.assertEqual(result.returncode, 0, output)
        self.assertEqual(ours, [])


if __name__ == "__main__":
    unittest.main()
