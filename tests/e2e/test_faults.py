"""Fault injection against a running corvane_cmd: a php-cgi process killed in
the middle of a request, a CGI program that never reads its body, clients that
vanish in the middle of a large download or upload, and a full disk under the
access log and a WebDAV folder.

After every row the server must still answer on all of its workers, hold no
more descriptors and child processes than before (the pooled php-cgi
processes are meant to stay), and leave no temporary upload file behind."""

import concurrent.futures
import errno
import glob
import http.client
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest

import ftpwire
import harness
import webdavfixture
from webdavfixture import basic

PYTHON = "/usr/bin/python3"
# One worker is kept from scripts for static files: three workers give two
# script slots, one for each pooled php-cgi process.
WORKERS = 3
POOLED = 2
GATEWAY_TIMEOUT_MS = 5000
BIG_DOWNLOAD = 50 * 1024 * 1024

KILLABLE_PHP = r"""<?php
// Writes its process id where the test finds it, then waits to be killed,
// after some flushed output or before any.
while (ob_get_level() > 0) {
    ob_end_flush();
}
if (($_GET['mode'] ?? '') === 'partial') {
    header('Content-Type: text/plain');
    echo str_repeat('x', 1000);
    flush();
}
file_put_contents(__DIR__ . '/victim.pid', getmypid());
sleep(20);
echo 'never';
"""

BODY_PHP = "<?php echo strlen(file_get_contents('php://input'));"

PID_PHP = "<?php usleep(300000); echo getmypid();"

BIG_PHP = """<?php
header('Content-Type: application/octet-stream');
$block = str_repeat('z', 65536);
for ($i = 0; $i < 800; $i++) {
    echo $block;
    flush();
}
"""

BIG_CGI = """import sys
sys.stdout.write("Content-Type: application/octet-stream\\r\\n\\r\\n")
sys.stdout.flush()
for _ in range(800):
    sys.stdout.buffer.write(b"z" * 65536)
"""

# Answers without reading its body, at once or after a pause.
IGNORING_CGI = """import sys, time
sys.stdout.write("Content-Type: text/plain\\r\\n\\r\\nignored the body")
sys.stdout.flush()
if "slow" in sys.argv[0]:
    time.sleep(2)
"""

# Never reads its body and hangs, with or without an answer first.
HANGING_CGI = """import sys, time
if "answer" in sys.argv[0]:
    sys.stdout.write("Content-Type: text/plain\\r\\n\\r\\nearly")
    sys.stdout.flush()
time.sleep(30)
"""

# Reads its whole body before it answers.
READING_CGI = """import os, sys
length = int(os.environ.get("CONTENT_LENGTH") or 0)
data = sys.stdin.buffer.read(length)
sys.stdout.write("Content-Type: text/plain\\r\\n\\r\\n%d" % len(data))
"""


def php_cgi_program():
    return shutil.which("php-cgi")


# --- what the server holds -----------------------------------------------------


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def children(pid):
    """(pid, name, state) of every child process of pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append((int(entry), name, fields[0]))
    return found


def unexpected_children(pid):
    """Children other than the running pooled php-cgi processes (a zombie
    counts: nobody reaped it). The pooled processes are masters that fork
    their workers, so they are fewer than POOLED."""
    pooled = [c for c in children(pid) if c[1] == "php-cgi" and c[2] != "Z"]
    others = [c for c in children(pid) if c not in pooled]
    if len(pooled) > POOLED:
        others += pooled
    return others


def temporary_files(root):
    return [path for path in glob.glob(os.path.join(root, "**", ".*.part"), recursive=True)]


# --- clients -------------------------------------------------------------------


def abortive_close(sock):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def close_by(sock, how):
    if how == "reset":
        abortive_close(sock)
    else:
        sock.close()


def read_until_closed(sock, timeout):
    """Everything the server sends until it closes (or resets) the connection."""
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            piece = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not piece:
            return data
        data += piece


class FaultCase(harness.CorvaneTestCase):
    """One server per class; each row checks afterwards that nothing was lost."""

    server = None
    HTTPS = False
    USES_PHP = False
    FTP = False

    @classmethod
    def setUpClass(cls):
        cls.mounts = []
        cls.server = None
        try:
            cls.server = harness.CorvaneServer()
            cls.start(cls.server)
        except BaseException:
            if cls.server is not None:
                cls.server.stop()
            cls.unmount_all()
            if cls.server is not None:
                cls.server.cleanup()
            raise

    @classmethod
    def start(cls, server):
        """Three workers, two pooled php-cgi processes, the site's files and
        alice as a WebDAV user."""
        webdavfixture.require_mkpasswd()
        for relative, content in cls.site_files().items():
            server.write_file(relative, content)
        home = server.path("homes/alice")
        os.makedirs(home)
        server.write_file("cfg/ftpuser.txt", "alice;%s;%s\n" % (webdavfixture.mkpasswd(webdavfixture.PASSWORDS["alice"]),
                                                               home))
        # php-cgi processes that the pool kills cannot remove their request
        # body and upload files: those stay in the server's folder, not /tmp.
        os.makedirs(server.path("phptmp"))
        with open(server.path("cfg/php.ini"), "a", encoding="utf-8") as ini:
            ini.write("\nupload_tmp_dir = %s\n" % server.path("phptmp"))
        cls.before_start(server)
        server.configure(https=cls.HTTPS, init={"docPath": server.path("site"), "enableLog": "true"},
                         speed={"threads": str(WORKERS), "fcgi_processes": str(POOLED), "receive_timeout": "5000",
                                "keep_alive": "on", "keep_alive_timeout": "1000",
                                "fcgi_gateway_timeout": str(GATEWAY_TIMEOUT_MS)})
        ports = [server.http_port] + ([server.https_port] if cls.HTTPS else [])
        if cls.FTP:
            server.ftp_port = harness.free_port()
            harness.write_settings(server.path("cfg/ftp.txt"), {
                "enableFTPServer": "true", "ftpHost": "127.0.0.1", "ftpPort": server.ftp_port,
                "parallelRequests": 4, "pasvPortFrom": harness.free_port()})
            ports.append(server.ftp_port)
        server.start("--loglevel=2", wait_ports=ports)

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.server is not None:
                cls.server.stop()
        finally:
            cls.unmount_all()
            if cls.server is not None:
                cls.server.cleanup()

    @classmethod
    def before_start(cls, server):
        """Hook: files and mounts in the program directory before the start."""

    @classmethod
    def unmount_all(cls):
        for path in reversed(cls.mounts):
            subprocess.run(["umount", path], capture_output=True)
            if os.path.ismount(path):
                subprocess.run(["umount", "-l", path], capture_output=True)
        cls.mounts = []

    @classmethod
    def site_files(cls):
        return {"site/static.txt": "static content\n"}

    # --- the checks after every row ---------------------------------------------

    @property
    def pid(self):
        return self.server.process.pid

    def settle(self):
        """Descriptors once the server is idle: no connection open, the pool warm."""
        self.assert_serving()
        time.sleep(0.3)
        return open_descriptors(self.pid)

    def setUp(self):
        if self.USES_PHP:
            # Both pooled processes running before the descriptors are counted.
            self.pooled_pids()
        self.descriptors_before = self.settle()

    def pooled_pids(self):
        """The process ids of the pooled php-cgi processes, from parallel
        requests (a few rounds, for requests that happened not to overlap)."""
        pids = set()
        for _ in range(5):
            with concurrent.futures.ThreadPoolExecutor(max_workers=POOLED) as pool:
                answers = list(pool.map(lambda _: self.server.http_get("/scripts/pid.php"), range(POOLED)))
            for status, body in answers:
                self.assertEqual(200, status, body)
            pids |= {int(body) for _, body in answers}
            if len(pids) >= POOLED:
                break
        return pids

    def assert_recovered(self):
        """The server answers on every worker and holds no more than before."""
        self.assertTrue(self.server.is_running(), "the server ended")
        self.assert_serving()

        def descriptors_back():
            return open_descriptors(self.pid) <= self.descriptors_before
        try:
            harness.wait_until(descriptors_back, timeout=15, message="descriptors back to %d" % self.descriptors_before)
        except AssertionError:
            listing = {fd: os.readlink("/proc/%d/fd/%s" % (self.pid, fd)) for fd in os.listdir("/proc/%d/fd" % self.pid)}
            self.fail("descriptors leaked: %d before, now %s" % (self.descriptors_before, listing))
        harness.wait_until(lambda: not unexpected_children(self.pid), timeout=15,
                           message="no child processes but the pool: %s" % (unexpected_children(self.pid),))
        self.assertEqual([], temporary_files(self.server.dir))

    def assert_serving(self):
        """Sequential and parallel requests, so that every worker answers."""
        for _ in range(WORKERS * 3):
            self.assertEqual((200, b"static content\n"), self.server.http_get("/static.txt"))
        with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS * 4) as pool:
            answers = list(pool.map(lambda _: self.server.http_get("/static.txt"), range(WORKERS * 4)))
        self.assertEqual([(200, b"static content\n")] * (WORKERS * 4), answers)

    def raw_connection(self, tls=False, timeout=20):
        port = self.server.https_port if tls else self.server.http_port
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            sock = harness.tls_context().wrap_socket(sock, server_hostname="localhost")
        return sock


@unittest.skipUnless(php_cgi_program(), "php-cgi is not installed")
class ProcessFaults(FaultCase):
    """Rows 1 and 2: a pooled php-cgi process killed while it serves, and a
    CGI program that never reads its request body."""

    USES_PHP = True

    @classmethod
    def site_files(cls):
        files = super().site_files()
        files.update({"site/scripts/victim.php": KILLABLE_PHP, "site/scripts/pid.php": PID_PHP,
                      "site/scripts/body.php": BODY_PHP, "site/scripts/ignore.py": IGNORING_CGI,
                      "site/scripts/ignore_slow.py": IGNORING_CGI, "site/scripts/hang.py": HANGING_CGI,
                      "site/scripts/hang_answer.py": HANGING_CGI,
                      "cfg/cgi.txt": ".php;PHPFCGI\n.py;%s\n" % PYTHON})
        return files

    def kill_victim(self, query, keep_alive, body_size):
        """Starts victim.php, kills its php-cgi process, returns what the
        client received and how long it waited."""
        self.server.remove("site/scripts/victim.pid")
        sock = self.raw_connection()
        try:
            method = b"POST" if body_size else b"GET"
            sock.sendall(b"%s /scripts/victim.php?%s HTTP/1.1\r\nHost: localhost\r\nConnection: %s\r\n"
                         b"Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                         % (method, query.encode(), b"keep-alive" if keep_alive else b"close", body_size))
            sock.sendall(b"b" * body_size)
            harness.wait_until(lambda: self.server.read_file("site/scripts/victim.pid", default="").strip(),
                               message="the script's process id")
            victim = int(self.server.read_file("site/scripts/victim.pid"))
            masters = [c[0] for c in children(self.pid) if c[1] == "php-cgi"]
            self.assertIn(victim, [c[0] for m in masters for c in children(m)],
                          "the script runs in a worker of a pooled php-cgi master")
            time.sleep(0.2)
            started = time.monotonic()
            os.kill(victim, signal.SIGKILL)
            received = read_until_closed(sock, timeout=20)
            return victim, received, time.monotonic() - started
        finally:
            sock.close()

    def test_php_cgi_killed_in_the_middle_of_a_request(self):
        cases = [
            # query, keep-alive, size of a request body
            ("mode=silent", False, 0),
            ("mode=silent", True, 0),
            ("mode=silent", True, 4 * 1024 * 1024),
            ("mode=partial", False, 0),
            ("mode=partial", True, 0),
        ]
        for query, keep_alive, body_size in cases:
            with self.subTest(query=query, keep_alive=keep_alive, body_size=body_size):
                victim, received, waited = self.kill_victim(query, keep_alive, body_size)
                self.assertLess(waited, GATEWAY_TIMEOUT_MS / 1000, "the answer waited for the gateway timeout")
                head, _, body = received.partition(b"\r\n\r\n")
                if query == "mode=silent":
                    # Nothing was sent yet: the client learns of the failure.
                    self.assertRegex(head, rb"^HTTP/1\.1 50[02] ", received[:500])
                elif head:
                    # The head is out: only a body that is visibly cut short
                    # may follow, never a proper end.
                    self.assertRegex(head, rb"^HTTP/1\.1 200 ")
                    self.assertNotIn(b"never", body)
                    if b"transfer-encoding: chunked" in head.lower():
                        self.assertFalse(body.endswith(b"0\r\n\r\n"), "a cut answer ended as if complete")
                    else:
                        self.assertNotIn(b"content-length", head.lower())
                # The pool replaces the killed process; both slots answer.
                pids = self.pooled_pids()
                self.assertEqual(POOLED, len(pids), "both pooled processes answer")
                self.assertNotIn(victim, pids)
                self.assertEqual(200, self.server.http_request("POST", "/scripts/body.php", body=b"abc")[0])
                self.assert_recovered()

    def test_cgi_program_that_never_reads_its_body(self):
        body = os.urandom(2 * 1024 * 1024)
        cases = [
            # script, status, answer (None: cut short)
            ("ignore.py", 200, b"ignored the body"),
            ("ignore_slow.py", 200, b"ignored the body"),
            ("hang.py", 504, None),                 # neither reads nor answers: the gateway timeout ends it
            ("hang_answer.py", 200, None),          # answers, then hangs: the answer is cut at the timeout
        ]
        for script, expected_status, expected_answer in cases:
            with self.subTest(script=script):
                started = time.monotonic()
                try:
                    status, _, answer = self.server.http_request(
                        "POST", "/scripts/" + script, body=body, timeout=20,
                        headers={"Content-Type": "application/octet-stream"})
                    self.assertEqual(expected_status, status)
                    if expected_answer is not None:
                        self.assertEqual(expected_answer, answer)
                except http.client.IncompleteRead:
                    self.assertIsNone(expected_answer, "a whole answer was cut short")
                except (ConnectionResetError, BrokenPipeError, http.client.RemoteDisconnected):
                    pass  # a clean close of a body nobody reads
                self.assertLess(time.monotonic() - started, GATEWAY_TIMEOUT_MS / 1000 + 6)
                self.assert_recovered()


class DownloadFaults(FaultCase):
    """Row 3: clients that vanish in the middle of a 50 MB download: a static
    file over HTTP and HTTPS, the output of PHP and of a CGI program."""

    HTTPS = True
    USES_PHP = bool(php_cgi_program())

    @classmethod
    def site_files(cls):
        files = super().site_files()
        files.update({"site/scripts/pid.php": PID_PHP, "site/scripts/big.php": BIG_PHP,
                      "site/scripts/big.py": BIG_CGI,
                      "cfg/cgi.txt": (".php;PHPFCGI\n" if php_cgi_program() else "") + ".py;%s\n" % PYTHON})
        return files

    @classmethod
    def before_start(cls, server):
        with open(server.path("site/big.bin"), "wb") as f:
            f.truncate(BIG_DOWNLOAD)

    def setUp(self):
        # The file cache keeps a large file open once it was served: one
        # short range read first, so the count before includes that
        # descriptor and a leak is told apart from the cache.
        status, _ = self.server.http_get("/big.bin", headers={"Range": "bytes=0-0"})
        self.assertEqual(206, status)
        super().setUp()

    def start_download(self, tls, path="/big.bin"):
        sock = self.raw_connection(tls=tls)
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n" % path.encode())
        received = b""
        while len(received) < 16384:
            piece = sock.recv(16384)
            self.assertTrue(piece, "the download ended early")
            received += piece
        self.assertTrue(received.startswith(b"HTTP/1.1 200 "), received[:200])
        return sock

    def test_client_disappears_in_the_middle_of_a_large_download(self):
        for tls in (False, True):
            for how in ("reset", "close"):
                with self.subTest(tls=tls, close=how):
                    # Every worker busy with a download, then all the clients gone.
                    socks = [self.start_download(tls) for _ in range(WORKERS)]
                    for sock in socks:
                        close_by(sock, how)
                    self.assert_recovered()

    def test_client_disappears_in_the_middle_of_a_large_script_output(self):
        paths = ["/scripts/big.py"] + (["/scripts/big.php"] if php_cgi_program() else [])
        for path in paths:
            for how in ("reset", "close"):
                with self.subTest(path=path, close=how):
                    close_by(self.start_download(False, path), how)
                    self.assert_recovered()
                    if path.endswith(".php"):
                        self.assertEqual(200, self.server.http_get("/scripts/pid.php")[0])


class UploadFaults(FaultCase):
    """Row 4: clients that vanish in the middle of a large upload: a WebDAV
    PUT (over a new and over an existing file), a POST to PHP and to CGI."""

    USES_PHP = bool(php_cgi_program())

    @classmethod
    def site_files(cls):
        files = super().site_files()
        files.update({"site/scripts/body.php": BODY_PHP, "site/scripts/read.py": READING_CGI,
                      "site/scripts/pid.php": PID_PHP,
                      "cfg/cgi.txt": (".php;PHPFCGI\n" if php_cgi_program() else "") + ".py;%s\n" % PYTHON})
        return files

    def broken_upload(self, method, path, headers, how, total=20 * 1024 * 1024, sent=1024 * 1024):
        sock = self.raw_connection()
        head = "%s %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n" % (method, path, total)
        head += "".join("%s: %s\r\n" % item for item in headers.items())
        sock.sendall(head.encode() + b"\r\n" + b"u" * sent)
        time.sleep(0.3)  # the server is reading the body
        close_by(sock, how)

    def test_client_disappears_in_the_middle_of_a_large_upload(self):
        dav = {"Authorization": basic("alice")}
        home = self.server.path("homes/alice")
        cases = [
            # method, path, headers, skip reason
            ("PUT", "/webdav-users/alice/new.bin", dav, None),
            ("PUT", "/webdav-users/alice/old.txt", dav, None),
            ("POST", "/scripts/body.php", {}, None if php_cgi_program() else "php-cgi is not installed"),
            ("POST", "/scripts/read.py", {}, None),
        ]
        for method, path, headers, skip in cases:
            for how in ("reset", "close"):
                with self.subTest(path=path, close=how):
                    if skip:
                        self.skipTest(skip)
                    self.server.write_file("homes/alice/old.txt", "old content")
                    self.broken_upload(method, path, headers, how)
                    self.assert_recovered()
                    self.assertFalse(os.path.exists(os.path.join(home, "new.bin")), "a half upload became a file")
                    self.assertEqual("old content", self.server.read_file("homes/alice/old.txt"))
                    harness.wait_until(lambda: not any(c[1] == "python3" for c in children(self.pid)),
                                       message="the CGI program to end")


def fill(folder):
    """Writes into folder until its file system is full; returns the file."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for size in (65536, 4096, 1):
            try:
                while True:
                    f.write(b"f" * size)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    return path


class DiskFullFaults(FaultCase):
    """Row 5: a full disk under the access log and a WebDAV folder (small
    tmpfs mounts; needs root), for HTTP and for an FTP upload."""

    FTP = True

    @classmethod
    def site_files(cls):
        files = super().site_files()
        # A FastCGI target nobody listens on: each request writes an error line.
        files.update({"site/gone.refused": "", "cfg/cgi.txt": ".refused;FCGI 127.0.0.1:%d\n" % harness.free_port()})
        return files

    @classmethod
    def before_start(cls, server):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a small tmpfs needs root")
        for folder in ("log", "homes/alice/small"):
            path = server.path(folder)
            os.makedirs(path, exist_ok=True)
            result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", path], capture_output=True)
            if result.returncode != 0:
                raise unittest.SkipTest("cannot mount a tmpfs: %s" % result.stderr.decode(errors="replace"))
            cls.mounts.append(path)

    def ftp_store(self, name, data):
        with ftpwire.served_control(self.server.ftp_port) as control:
            self.assertEqual("230", control.login("alice", webdavfixture.PASSWORDS["alice"])[:3])
            self.assertEqual("200", control.cmd("TYPE I")[:3])
            # The server may stop reading when it cannot write: sending
            # the rest may then fail, which is no fault of the test.
            port = control.pasv()
            with socket.create_connection(("127.0.0.1", port), timeout=10) as channel:
                first = control.cmd("STOR " + name)
                if first.startswith("150"):
                    try:
                        channel.sendall(data)
                        channel.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    read_until_closed(channel, timeout=10)
            return first, b"", control.reply() if first.startswith("150") else ""

    def test_full_disk_under_the_access_log_and_an_upload(self):
        access_log = self.server.path("log/access.log")
        self.server.http_get("/static.txt")
        harness.wait_until(lambda: os.path.exists(access_log), message="the access log")
        self.server.write_file("homes/alice/source.bin", b"s" * (256 * 1024))
        filler = fill(self.server.path("log"))
        small = fill(self.server.path("homes/alice/small"))
        # Requests are answered although neither their access-log lines nor
        # the error lines they cause can be written.
        for _ in range(3):
            self.assert_serving()
            for _ in range(WORKERS):
                self.assertEqual(500, self.server.http_get("/gone.refused")[0])
        # An upload into the full folder fails cleanly and leaves nothing.
        status, _, body = self.server.http_request("PUT", "/webdav-users/alice/small/upload.bin",
                                                   headers={"Authorization": basic("alice")},
                                                   body=b"d" * (512 * 1024))
        self.assertEqual(507, status, body)
        self.assertFalse(os.path.exists(self.server.path("homes/alice/small/upload.bin")))
        destination = "http://localhost:%d/webdav-users/alice/small/copy.bin" % self.server.http_port
        status, _, body = self.server.http_request("COPY", "/webdav-users/alice/source.bin",
                                                   headers={"Authorization": basic("alice"),
                                                            "Destination": destination})
        self.assertEqual(507, status, body)
        self.assertFalse(os.path.exists(self.server.path("homes/alice/small/copy.bin")))
        self.assertIn("Cannot create WebDAV resource", self.server.log("error.log") + self.server.stdout)
        first, _, final = self.ftp_store("small/ftp.bin", b"d" * (512 * 1024))
        self.assertEqual("150", first[:3])
        self.assertEqual("550", final[:3], final)
        self.assertFalse(os.path.exists(self.server.path("homes/alice/small/ftp.bin")))
        self.assert_recovered()
        # With space again, logging goes on with whole lines.
        os.remove(filler)
        os.remove(small)
        self.assertEqual((200, b"static content\n"), self.server.http_get("/static.txt?after=space"))
        harness.wait_until(lambda: "/static.txt?after=space" in self.server.log("access.log"), message="a new line")
        lines = self.server.log("access.log").split("\n")
        self.assertEqual("", lines[-1], "the log ends with a whole line")
        whole_line = r'^127\.0\.0\.1 - \S+ \[[^\]]+\] "GET /(static\.txt|gone\.refused)[^"]*" (200|500) \d+ "[^"]*" "[^"]*"$'
        for line in lines[:-1]:
            self.assertRegex(line, whole_line, "a torn line")
        status, _, _ = self.server.http_request("PUT", "/webdav-users/alice/small/upload.bin",
                                                headers={"Authorization": basic("alice")}, body=b"d" * 1000)
        self.assertEqual(201, status)
        self.assertEqual("226", self.ftp_store("small/ftp.bin", b"d" * 1000)[2][:3])
        # Error lines the full disk refused went to the error stream; new ones reach the file.
        self.assertIn("FCGI connection via TCP/IP failed", self.server.stderr)
        self.assertEqual(500, self.server.http_get("/gone.refused")[0])
        harness.wait_until(lambda: "FCGI connection via TCP/IP failed" in self.server.log("error.log"),
                           message="an error line")
        error_lines = self.server.log("error.log").split("\n")
        self.assertEqual("", error_lines[-1], "the error log ends with a whole line")


if __name__ == "__main__":
    unittest.main()
