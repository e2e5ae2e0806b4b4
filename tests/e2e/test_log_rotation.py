"""Log rotation and the signals of a service manager: the access, error and
status logs are moved aside by size or day, compressed and thinned out,
without a line lost or torn; SIGHUP reloads the settings, SIGUSR1 follows an
external rotation."""

import glob
import gzip
import os
import re
import signal
import threading
import time
import unittest

import harness

ACCESS_LINE = re.compile(r'^127\.0\.0\.1 - - \[[^\]]+\] "GET /index\.html\?n=(\d+) HTTP/1\.1" 200 \d+')


def old_files(server, log):
    return sorted(glob.glob(server.path("log/%s.*" % log)))


def all_lines(server, log):
    """Every line of a log: the current file and the rotated ones."""
    lines = []
    for path in old_files(server, log):
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            lines += f.read().decode().splitlines(True)
    lines += server.log(log).splitlines(True)
    return lines


def compressed(server, log):
    """All rotated files are compressed (none waits or is half-written)."""
    files = old_files(server, log)
    return files and all(path.endswith(".gz") for path in files)


class LogRotationTest(harness.CorvaneTestCase):
    def start(self, **init):
        server = self.new_server()
        keys = {"docPath": "www", "enableLog": "true", "logRotateSize": 4096, "logKeep": 1000}
        keys.update(init)
        server.configure(init=keys, speed={"threads": 4, "keep_alive": "true"})
        server.start()
        return server

    def test_rotation_under_load_keeps_every_line_once(self):
        server = self.start()
        count = 600

        def client(first):
            for n in range(first, count, 6):
                status, _ = server.http_get("/index.html?n=%d" % n)
                self.assertEqual(status, 200)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        def every_line_written():
            return sum(1 for line in all_lines(server, "access.log") if ACCESS_LINE.match(line)) >= count
        harness.wait_until(every_line_written, timeout=30, message="all access-log lines")
        harness.wait_until(lambda: compressed(server, "access.log"), timeout=30, message="rotated files compressed")

        lines = all_lines(server, "access.log")
        numbers = []
        for line in lines:
            match = ACCESS_LINE.match(line)
            self.assertIsNotNone(match, "torn or foreign line: %r" % line)
            self.assertTrue(line.endswith("\n"))
            numbers.append(int(match.group(1)))
        self.assertEqual(sorted(numbers), list(range(count)))
        rotated = old_files(server, "access.log")
        self.assertGreater(len(rotated), 5)
        for path in rotated:
            self.assertRegex(os.path.basename(path), r"^access\.log\.\d{8}-\d{6}(-\d+)?\.gz$")
            self.assertLessEqual(len(gzip.open(path).read()), 4096)

    def test_old_files_beyond_the_limit_are_removed(self):
        server = self.start(logRotateSize=1024, logKeep=2)
        for n in range(120):
            server.http_get("/index.html?n=%d" % n)
        # The control loop compresses and thins out within a few passes.
        harness.wait_until(lambda: compressed(server, "access.log") and len(old_files(server, "access.log")) == 2,
                           timeout=30, message="two compressed old access logs")
        newest = all_lines(server, "access.log")
        self.assertIn("?n=119 ", newest[-1])

    def test_file_of_an_earlier_day_is_moved_aside_first(self):
        server = self.start(logRotateSize=0)
        server.http_get("/index.html?n=1")
        harness.wait_until(lambda: "n=1 " in server.log("access.log"), message="first line")
        yesterday = time.time() - 86400
        os.utime(server.path("log/access.log"), (yesterday, yesterday))
        server.http_get("/index.html?n=2")
        harness.wait_until(lambda: compressed(server, "access.log"), timeout=30, message="yesterday's log compressed")
        self.assertNotIn("n=1 ", server.log("access.log"))
        self.assertIn("n=2 ", server.log("access.log"))
        self.assertIn("n=1 ", gzip.open(old_files(server, "access.log")[0]).read().decode())

    def test_status_and_error_logs_rotate_too(self):
        server = self.start(logRotateSize=512)
        # Each reload with a broken settings file writes status and error lines.
        harness.write_settings(server.path("cfg/speed.txt"), {"no_such_key": 1})
        for count in range(1, 5):
            server.process.send_signal(signal.SIGHUP)
            harness.wait_until(lambda: sum("settings have errors" in line for line in all_lines(server, "error.log"))
                               >= count, timeout=30, message="reload %d" % count)
        for log in ("status.log", "error.log"):
            harness.wait_until(lambda: compressed(server, log), timeout=30, message=log + " rotated")
        self.assertEqual(sum("Restart signal received" in line for line in all_lines(server, "status.log")), 4)
        self.assertTrue(server.is_running())


class ServiceSignalTest(harness.CorvaneTestCase):
    def test_sighup_reloads_and_sigusr1_follows_an_external_rotation(self):
        server = self.new_server()
        server.configure(init={"docPath": "www", "enableLog": "true"}, speed={"threads": 2})
        server.start()
        server.wait_for_log("current_status.log", "threads_total = 2")

        harness.write_settings(server.path("cfg/speed.txt"), {"threads": 1})
        server.process.send_signal(signal.SIGHUP)
        server.wait_for_log("status.log", "Restart signal received", timeout=15)
        server.wait_for_log("status.log", harness.product() + " starting ...", count=2)
        server.wait_for_port(server.http_port)
        server.wait_for_log("current_status.log", "threads_total = 1", timeout=30)
        self.assertTrue(server.is_running())

        # An external rotation: the file is renamed, then SIGUSR1.
        server.http_get("/index.html?before")
        harness.wait_until(lambda: "?before" in server.log("access.log"), message="line before the rotation")
        os.rename(server.path("log/access.log"), server.path("log/access.log.external"))
        server.process.send_signal(signal.SIGUSR1)
        server.wait_for_log("status.log", "Log files reopened")
        server.http_get("/index.html?after")
        harness.wait_until(lambda: "?after" in server.log("access.log"), message="line after the rotation")
        self.assertNotIn("?before", server.log("access.log"))
        self.assertTrue(server.is_running())


if __name__ == "__main__":
    unittest.main()
