"""The FTP service with explicit TLS driven by real clients: lftp mirrors a
folder of 200 files up and back, curl uploads, appends, resumes, asks for
size and date, lists, deletes and renames, Python's ftplib transfers in
passive and active mode with protected data, and rclone copies through its
FTP backend."""

import filecmp
import ftplib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

import ftpwire
import harness
from ftpwire import PASSWORD

USER = "alice"
HOME = "home/alice"


def same_tree(left, right):
    """Every file of both trees exists in the other with the same bytes."""
    comparison = filecmp.dircmp(left, right)
    if comparison.left_only or comparison.right_only or comparison.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, comparison.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_tree(os.path.join(left, d), os.path.join(right, d)) for d in comparison.common_dirs)


class ClientCase(harness.CorvaneTestCase):
    def setUp(self):
        self.server = self.new_server()
        ftpwire.setup_ftp(self.server, users={USER: (PASSWORD, HOME)}, parallelRequests=6)
        ftpwire.start(self.server)
        self.port = self.server.ftp_port
        self.work = tempfile.mkdtemp(prefix="corvane-ftp-client-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def home(self, relative=""):
        return os.path.join(self.server.path(HOME), relative)

    def local(self, relative):
        return os.path.join(self.work, relative)

    def run_client(self, command, timeout=120, **kwargs):
        result = subprocess.run(command, capture_output=True, timeout=timeout, cwd=self.work, **kwargs)
        if result.returncode != 0:
            self.fail("%s failed (%d):\n%s\n%s" % (command[0], result.returncode, result.stdout.decode(errors="replace"),
                                                    result.stderr.decode(errors="replace")))
        return result.stdout


class Lftp(ClientCase):
    def test_mirror_a_folder_up_and_back(self):
        source = self.local("source")
        os.makedirs(os.path.join(source, "nested", "deeper"))
        for i in range(200):
            folder = source if i % 3 else os.path.join(source, "nested")
            with open(os.path.join(folder, "file%03d.bin" % i), "wb") as f:
                f.write(os.urandom(i * 97 + (70000 if i == 7 else 0)))
        with open(os.path.join(source, "nested", "deeper", "empty.txt"), "wb"):
            pass
        script = ("set ssl:verify-certificate false; set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                  "set net:max-retries 1; open -u %s,'%s' -p %d 127.0.0.1; mirror -R source up; mirror up back"
                  % (USER, PASSWORD, self.port))
        self.run_client(["lftp", "-c", script], timeout=240)
        self.assertTrue(same_tree(source, self.home("up")), "upload differs")
        self.assertTrue(same_tree(source, self.local("back")), "download differs")


class Curl(ClientCase):
    def curl(self, *args):
        return self.run_client(["curl", "--silent", "--show-error", "--ssl-reqd", "--insecure",
                                "--user", "%s:%s" % (USER, PASSWORD)] + list(args), timeout=60)

    def url(self, path=""):
        return "ftp://127.0.0.1:%d/%s" % (self.port, path)

    def test_upload_append_resume_inspect_list_delete_rename(self):
        content = os.urandom(300000)
        with open(self.local("big.bin"), "wb") as f:
            f.write(content)
        self.curl("-T", "big.bin", self.url("big.bin"))
        with open(self.home("big.bin"), "rb") as f:
            self.assertEqual(f.read(), content)

        with open(self.local("tail.txt"), "wb") as f:
            f.write(b"tail")
        with open(self.home("log.txt"), "wb") as f:
            f.write(b"head-")
        self.curl("--append", "-T", "tail.txt", self.url("log.txt"))
        with open(self.home("log.txt"), "rb") as f:
            self.assertEqual(f.read(), b"head-tail")

        with open(self.home("part.bin"), "wb") as f:
            f.write(content[:123456])
        self.curl("-C", "-", "-T", "big.bin", self.url("part.bin"))
        with open(self.home("part.bin"), "rb") as f:
            self.assertEqual(f.read(), content)

        with open(self.local("resumed.bin"), "wb") as f:
            f.write(content[:1000])
        self.curl("-C", "-", "-o", "resumed.bin", self.url("big.bin"))
        with open(self.local("resumed.bin"), "rb") as f:
            self.assertEqual(f.read(), content)

        head = self.curl("-I", self.url("big.bin")).decode()
        self.assertIn("Content-Length: 300000", head)
        self.assertRegex(head, r"Last-Modified: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT")

        listing = self.curl(self.url()).decode()
        self.assertRegex(listing, r"-rw-r--r-- 1 root root +300000 .* big\.bin\r?\n")
        self.assertIn(" log.txt", listing)

        self.curl("-Q", "RNFR big.bin", "-Q", "RNTO renamed.bin", "-Q", "DELE log.txt", self.url())
        self.assertEqual(sorted(os.listdir(self.home())), ["part.bin", "renamed.bin"])
        names = self.curl("--list-only", self.url()).decode().split()
        self.assertIn("renamed.bin", names)

    def test_downloads_over_extended_passive_mode(self):
        data = os.urandom(200000)
        with open(self.home("file.bin"), "wb") as f:
            f.write(data)
        self.curl("-o", "file.bin", self.url("file.bin"))
        with open(self.local("file.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        # Range downloads end the transfer early; the next command still works.
        part = self.curl("-r", "0-9", self.url("file.bin"))
        self.assertEqual(part, data[:10])


class PythonFtplib(ClientCase):
    def test_passive_and_active_transfers_with_protected_data(self):
        payload = os.urandom(150000)
        for passive in (True, False):
            with self.subTest(passive=passive):
                client = ftpwire.ftplib_tls(self.port, USER, PASSWORD, passive=passive)
                try:
                    name = "py_%s.bin" % ("pasv" if passive else "port")
                    self.assertTrue(client.storbinary("STOR " + name, io.BytesIO(payload)).startswith("226"))
                    received = io.BytesIO()
                    client.retrbinary("RETR " + name, received.write)
                    self.assertEqual(received.getvalue(), payload)
                    client.mkd("folder")
                    client.cwd("folder")
                    self.assertEqual(client.pwd(), "/folder")
                    client.storbinary("STOR inner.txt", io.BytesIO(b"inner"))
                    entries = dict(client.mlsd())
                    self.assertEqual(entries["inner.txt"]["type"], "file")
                    self.assertEqual(entries["inner.txt"]["size"], "5")
                    self.assertEqual(entries["."]["type"], "cdir")
                    self.assertIn("inner.txt", client.nlst())
                    client.delete("inner.txt")
                    client.cwd("..")
                    client.rmd("folder")
                    self.assertEqual(client.size(name), len(payload))
                    client.quit()
                finally:
                    client.close()
                with open(self.home(name), "rb") as f:
                    self.assertEqual(f.read(), payload)


    def test_data_in_the_clear_is_refused_under_tls(self):
        with open(self.home("f.txt"), "wb") as f:
            f.write(b"data")
        client = ftplib.FTP_TLS(context=ftpwire.tls_context(), timeout=20)
        try:
            client.connect("127.0.0.1", self.port)
            client.login(USER, PASSWORD)
            with self.assertRaises(ftplib.error_perm) as refused:
                client.retrbinary("RETR f.txt", lambda data: None)
            self.assertEqual(str(refused.exception), "521 Data connections must be protected: use PROT P")
            client.prot_p()
            received = []
            client.retrbinary("RETR f.txt", received.append)
            self.assertEqual(b"".join(received), b"data")
            client.quit()
        finally:
            client.close()


class Rclone(ClientCase):
    def rclone(self, *args):
        obscured = self.run_client(["rclone", "obscure", PASSWORD], timeout=30).decode().strip()
        base = ["rclone", "--config", os.devnull, "--ftp-host", "127.0.0.1", "--ftp-port", str(self.port),
                "--ftp-user", USER, "--ftp-pass", obscured, "--ftp-explicit-tls", "--ftp-no-check-certificate",
                # rclone reads a file's time (MDTM) on a connection of its own
                # while the download holds another: its concurrency must exceed
                # transfers plus checkers, and stay within parallelRequests.
                "--transfers", "2", "--checkers", "2", "--ftp-concurrency", "5",
                "--low-level-retries", "1", "--retries", "1"]
        return self.run_client(base + list(args), timeout=120)

    def test_copy_up_list_and_back(self):
        source = self.local("tree")
        os.makedirs(os.path.join(source, "sub"))
        for i in range(12):
            with open(os.path.join(source, "sub" if i % 2 else "", "r%02d.dat" % i), "wb") as f:
                f.write(os.urandom(1000 * i + 1))
        self.rclone("copy", source, ":ftp:stored")
        self.assertTrue(same_tree(source, self.home("stored")))
        listing = self.rclone("lsf", "-R", ":ftp:stored").decode().split()
        self.assertIn("sub/r03.dat", listing)
        self.rclone("copy", ":ftp:stored", self.local("back"))
        self.assertTrue(same_tree(source, self.local("back")))
        self.rclone("deletefile", ":ftp:stored/r00.dat")
        self.assertFalse(os.path.exists(self.home("stored/r00.dat")))


if __name__ == "__main__":
    unittest.main()
