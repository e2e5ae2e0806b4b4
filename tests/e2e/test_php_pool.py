"""End-to-end tests of the PHP process pools: one master per pool forks the
workers, so they share one opcode cache; a worker whose request timed out is
replaced by a fork of the master; requests wait for a free worker (first come
first served) up to the gateway timeout and then get 503; a client that
leaves the queue gives up its place; a restart lets PHP requests under way
finish while new requests go to a new pool. Both pools are covered where they
behave alike: php-cgi (PHPFCGI) and the embedded engine (PHPBuildIn)."""

import concurrent.futures
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import time
import unittest
import unittest.mock

import harness

GATEWAY_TIMEOUT_MS = 3000

SCRIPTS = {
    # Names its process, its parent and the opcode cache it sees: the cache's
    # start time and whether compiled.php is in it. Waits ?ms first, so that
    # parallel requests are held by different workers.
    "probe.php": r"""<?php
usleep((int)($_GET['ms'] ?? 0) * 1000);
$stat = file_get_contents('/proc/self/stat');
$fields = explode(' ', substr($stat, strrpos($stat, ')') + 2));
$status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
header('Content-Type: application/json');
echo json_encode(array('pid' => getmypid(), 'ppid' => (int)$fields[1],
    'cache' => is_array($status) && $status['opcache_enabled'],
    'start' => is_array($status) ? $status['opcache_statistics']['start_time'] : null,
    'cached' => function_exists('opcache_is_script_cached') && opcache_is_script_cached(__DIR__ . '/compiled.php')));
""",
    "compiled.php": "<?php\nreturn 42;\n",
    "compile.php": "<?php\necho include __DIR__ . '/compiled.php';\n",
    # Writes its process id to a file, then sleeps ?s seconds.
    "sleep.php": r"""<?php
file_put_contents(__DIR__ . '/' . basename($_GET['mark'] ?? 'sleep') . '.pid', getmypid());
sleep((int)($_GET['s'] ?? 1));
echo 'slept';
""",
    # Keeps its worker busy for ?s seconds while writing a dot every 300 ms,
    # so it never runs into the gateway timeout.
    "trickle.php": r"""<?php
while (ob_get_level() > 0) { ob_end_flush(); }
$end = microtime(true) + (float)($_GET['s'] ?? 1);
while (microtime(true) < $end) { echo '.'; flush(); usleep(300000); }
echo 'done';
""",
}


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None


process_alive = harness.process_alive


class PoolCase(harness.SharedServerTestCase):
    """One server for the class; the pool is the class's handler."""

    CGI_TXT = None
    SPEED = None
    WORKERS = None
    SERVING = None  # workers that serve requests at once, when fewer than WORKERS

    @property
    def serving(self):
        return self.SERVING or self.WORKERS

    @classmethod
    def prepare_server(cls, server):
        for name, content in SCRIPTS.items():
            cls.server.write_file("www/php/" + name, content)
        cls.server.write_file("cfg/cgi.txt", cls.CGI_TXT)
        cls.server.configure(init={"docPath": cls.server.path("www")}, speed=cls.SPEED)
        cls.server.start("--loglevel=2")

    def get(self, path, timeout=30):
        return self.server.http_request("GET", path, timeout=timeout)

    def probe_workers(self, rounds=5):
        """Probes sent to as many workers as serve at once (each holds its
        worker a moment, so each of them answers one), in rounds until that
        many workers have answered: on a loaded machine one probe may still reach a worker
        after another has finished with it."""
        probes = []
        for _ in range(rounds):
            with concurrent.futures.ThreadPoolExecutor(max_workers=self.serving) as pool:
                answers = list(pool.map(lambda _: self.get("/php/probe.php?ms=700"), range(self.serving)))
            for status, _, body in answers:
                self.assertEqual(200, status, body)
                probes.append(json.loads(body))
            if len({probe["pid"] for probe in probes}) >= self.serving:
                break
        return probes


class SharedPoolBehaviour:
    """What both pools do alike."""

    def test_workers_share_one_opcode_cache_set_up_by_their_master(self):
        self.assertEqual((200, b"42"), self.get("/php/compile.php")[::2])
        probes = self.probe_workers()
        pids = {probe["pid"] for probe in probes}
        self.assertGreaterEqual(len(pids), self.serving, probes)
        masters = {probe["ppid"] for probe in probes}
        self.assertEqual(1, len(masters), "the workers have one parent: %r" % probes)
        master = masters.pop()
        self.assertEqual(self.server.process.pid, parent_of(master), "the master is the server's child")
        if not all(probe["cache"] for probe in probes):
            self.skipTest("the opcode cache is not loaded (a sanitizer build loads no shared extensions)")
        # One cache: started once, and a script compiled by one worker is
        # cached for every other.
        self.assertEqual(1, len({probe["start"] for probe in probes}), probes)
        # (More than one round of probes may have been needed to meet every worker.)
        self.assertEqual([True] * len(probes), [probe["cached"] for probe in probes], probes)

    def test_timed_out_worker_is_ended_and_replaced_by_a_fork_of_the_master(self):
        master = self.probe_workers()[0]["ppid"]
        self.assertEqual(self.server.process.pid, parent_of(master), "the workers' parent is a master")
        self.server.remove("www/php/stuck.pid")
        started = time.monotonic()
        status, _, body = self.get("/php/sleep.php?s=30&mark=stuck")
        self.assertEqual(504, status, body)
        self.assertLess(time.monotonic() - started, 20)
        stuck = int(self.server.read_file("www/php/stuck.pid"))
        harness.wait_until(lambda: not process_alive(stuck), message="the timed-out worker to end")
        harness.wait_until(lambda: len({p["pid"] for p in self.probe_workers()}) >= self.serving,
                           timeout=15, message="every worker answering again")
        probes = self.probe_workers()
        self.assertNotIn(stuck, {probe["pid"] for probe in probes})
        self.assertEqual({master}, {probe["ppid"] for probe in probes}, "the new worker is the master's fork")

    def test_master_that_died_is_started_anew_and_its_workers_do_not_stay(self):
        probes = self.probe_workers()
        master = probes[0]["ppid"]
        workers = {probe["pid"] for probe in probes}
        self.assertEqual(self.server.process.pid, parent_of(master), "the workers' parent is a master")
        os.kill(master, signal.SIGKILL)
        harness.wait_until(lambda: not process_alive(master), message="the master to end")
        status, _, body = self.get("/php/probe.php")
        self.assertEqual(200, status, body)
        new_master = json.loads(body)["ppid"]
        self.assertNotEqual(master, new_master)
        self.assertEqual(self.server.process.pid, parent_of(new_master))
        harness.wait_until(lambda: not any(process_alive(pid) for pid in workers), timeout=15,
                           message="the old workers to end")

    def test_restart_lets_slow_requests_finish_and_new_ones_go_to_a_new_pool(self):
        old_master = self.probe_workers()[0]["ppid"]
        # A run ignores a restart file in its first seconds as a leftover.
        harness.wait_until(lambda: time.monotonic() - self.server_started > 6, timeout=10, message="the run to settle")
        restarts = self.server.log("status.log").count("Restart signal received")
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.WORKERS) as pool:
            slow = [pool.submit(self.get, "/php/sleep.php?s=2&mark=slow%d" % i) for i in range(self.WORKERS)]
            harness.wait_until(lambda: all(self.server.exists("www/php/slow%d.pid" % i) for i in range(self.WORKERS)),
                               message="the slow requests to run")
            self.server.write_file("restart", "")
            self.server.wait_for_log("status.log", "Restart signal received", count=restarts + 1, timeout=30)
            answers = [future.result() for future in slow]
        self.assertEqual([(200, b"slept")] * self.WORKERS, [(status, body) for status, _, body in answers])
        self.server.wait_for_port(self.server.http_port, timeout=30)
        harness.wait_until(lambda: self.get("/php/probe.php")[0] == 200, timeout=30, message="PHP after the restart")
        new_masters = {probe["ppid"] for probe in self.probe_workers()}
        self.assertNotIn(old_master, new_masters)
        harness.wait_until(lambda: not process_alive(old_master), timeout=15, message="the old master to end")
        for i in range(self.WORKERS):
            self.server.remove("www/php/slow%d.pid" % i)

    def test_body_of_unknown_length_is_chunked_also_when_the_client_closes(self):
        # The script's answer has no length: an HTTP/1.1 client that asked to
        # close still gets it chunked, so it can tell a complete answer from
        # a cut one; an HTTP/1.0 client knows no chunks.
        for version, chunked in (("1.1", True), ("1.0", False)):
            with self.subTest(version=version):
                with socket.create_connection(("127.0.0.1", self.server.http_port), timeout=20) as sock:
                    sock.sendall(b"GET /php/compile.php HTTP/%s\r\nHost: a\r\nConnection: close\r\n\r\n"
                                 % version.encode())
                    received = b""
                    while True:
                        piece = sock.recv(65536)
                        if not piece:
                            break
                        received += piece
                head, _, body = received.partition(b"\r\n\r\n")
                self.assertIn(b" 200 ", head.split(b"\r\n")[0])
                self.assertIn(b"connection: close", head.lower())
                self.assertEqual(chunked, b"transfer-encoding: chunked" in head.lower(), head)
                self.assertEqual(b"2\r\n42\r\n0\r\n\r\n" if chunked else b"42", body)

    @classmethod
    def note_start(cls):
        cls.server_started = time.monotonic()


@unittest.skipUnless(shutil.which("php-cgi"), "php-cgi is not installed")
class PHPFCGIPoolTest(PoolCase, SharedPoolBehaviour):
    CGI_TXT = ".php;PHPFCGI\n"
    WORKERS = 2
    SPEED = {"threads": "10", "fcgi_processes": str(WORKERS), "fcgi_gateway_timeout": str(GATEWAY_TIMEOUT_MS),
             "keep_alive": "on"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.note_start()

    def test_twice_as_many_one_second_scripts_as_workers_all_answer(self):
        count = 2 * self.WORKERS
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
            answers = list(pool.map(lambda i: self.get("/php/sleep.php?s=1&mark=twice%d" % i), range(count)))
        elapsed = time.monotonic() - started
        self.assertEqual([(200, b"slept")] * count, [(status, body) for status, _, body in answers])
        # Two rounds of one second each; the bound is generous, a refused or
        # serialised request would take far longer.
        self.assertLess(elapsed, 3.5)

    def test_a_worker_keeps_its_connection_and_one_that_ended_is_not_missed(self):
        # One request after another goes to the worker that kept the last
        # connection open, not to whichever worker accepts next.
        pids = [json.loads(self.get("/php/probe.php")[2])["pid"] for _ in range(4)]
        self.assertEqual(1, len(set(pids)), pids)
        # That worker ends while its connection waits: the next request gets
        # a new connection (and the master's new fork) instead of an error.
        os.kill(pids[0], signal.SIGKILL)
        harness.wait_until(lambda: not process_alive(pids[0]), message="the worker to end")
        for _ in range(3):
            status, _, body = self.get("/php/probe.php")
            self.assertEqual(200, status, body)
            self.assertNotEqual(pids[0], json.loads(body)["pid"])

    def test_full_queue_answers_503_and_a_client_that_leaves_gives_up_its_place(self):
        self.server.remove("www/php/left.pid")
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.WORKERS + 1) as pool:
            holders = [pool.submit(self.get, "/php/trickle.php?s=%.1f" % (GATEWAY_TIMEOUT_MS / 1000 + 2.5))
                       for _ in range(self.WORKERS)]
            time.sleep(0.5)
            # A client queues for a worker and leaves before one is free.
            leaving = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=10)
            leaving.sendall(b"GET /php/sleep.php?s=0&mark=left HTTP/1.1\r\nHost: a\r\n\r\n")
            time.sleep(0.5)
            leaving.close()
            started = time.monotonic()
            status, headers, body = self.get("/php/probe.php")
            waited = time.monotonic() - started
            self.assertEqual(503, status, body)
            self.assertTrue(headers.get("Retry-After", "").isdigit(), headers)
            self.assertGreater(waited, GATEWAY_TIMEOUT_MS / 1000 - 1)
            results = [future.result() for future in holders]
        self.assertEqual([200] * self.WORKERS, [status for status, _, _ in results])
        self.assertTrue(all(body.endswith(b"done") for _, _, body in results))
        harness.wait_until(lambda: "PHP pool busy" in self.server.log("error.log"), message="the notice")
        self.assertIn("503", self.server.log("error.log"))
        # The client that left never got a worker: its script never ran.
        time.sleep(0.5)
        self.assertFalse(self.server.exists("www/php/left.pid"), "the request of a client that left ran")
        self.assertEqual(200, self.get("/php/probe.php")[0])
        # The snapshot (written every ten seconds) counts the refusal.
        harness.wait_until(lambda: "fcgi_queue_full = " in (self.server.read_file("log/current_status.log") or "")
                           and "fcgi_queue_full = 0" not in self.server.read_file("log/current_status.log"),
                           timeout=15, message="the refusal in the status snapshot")
        snapshot = self.server.read_file("log/current_status.log")
        for name in ("workers_busy", "workers_idle", "requests_waiting", "requests_served", "workers_replaced"):
            self.assertIn("fcgi_%s = " % name, snapshot)


@unittest.skipUnless(shutil.which("php-cgi"), "php-cgi is not installed")
class WorkersThatEndAfterSomeRequests(harness.CorvaneTestCase):
    def test_no_request_is_lost_when_workers_end_by_themselves(self):
        # With PHP_FCGI_MAX_REQUESTS set, a php-cgi worker ends after that
        # many requests: a connection kept open to it would swallow the next
        # request, so none is kept.
        server = self.new_server()
        server.write_file("www/php/probe.php", SCRIPTS["probe.php"])
        server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n")
        server.configure(init={"docPath": server.path("www")}, speed={"fcgi_processes": "2"})
        with unittest.mock.patch.dict(os.environ, {"PHP_FCGI_MAX_REQUESTS": "2"}):
            server.start()
        answers = [server.http_request("GET", "/php/probe.php") for _ in range(7)]
        self.assertEqual([200] * 7, [status for status, _, _ in answers], answers)
        self.assertGreater(len({json.loads(body)["pid"] for _, _, body in answers}), 2)


@unittest.skipUnless(shutil.which("php-cgi"), "php-cgi is not installed")
class ScriptsBeyondTheProcesses(harness.CorvaneTestCase):
    def one_process_server(self, threads, files, handlers):
        """A server with a single php-cgi process and sleep.php."""
        server = self.new_server()
        server.write_file("www/php/sleep.php", SCRIPTS["sleep.php"])
        for name, content in files.items():
            server.write_file(name, content)
        server.write_file("cfg/cgi.txt", handlers)
        server.configure(init={"docPath": server.path("www")},
                         speed={"threads": str(threads), "fcgi_processes": "1", "fcgi_gateway_timeout": "20000"})
        server.start()
        return server

    def test_php_requests_waiting_for_a_process_hold_no_worker(self):
        # Three workers, one php-cgi process: the second PHP request waits
        # parked for the process, so a CGI script still finds a worker and a
        # script slot at once instead of waiting behind it.
        server = self.one_process_server(
            3, {"www/quick.py": "print('Content-Type: text/plain')\nprint()\nprint('quick')\n"},
            ".php;PHPFCGI\n.py;/usr/bin/python3\n")
        self.assertEqual(200, server.http_request("GET", "/php/sleep.php?s=0&mark=warm")[0])
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            slow = [pool.submit(server.http_request, "GET", "/php/sleep.php?s=3&mark=slow%d" % i, timeout=30)
                    for i in range(2)]
            harness.wait_until(lambda: server.exists("www/php/slow0.pid") or server.exists("www/php/slow1.pid"),
                               message="the first slow request to run")
            time.sleep(0.3)
            started = time.monotonic()
            status, _, body = server.http_request("GET", "/quick.py", timeout=30)
            waited = time.monotonic() - started
            self.assertEqual((200, b"quick\n"), (status, body))
            self.assertLess(waited, 2, "the CGI script waited behind a PHP request that waits for a process")
            self.assertEqual([(200, b"slept")] * 2, [future.result()[::2] for future in slow])

    def test_uploads_wait_for_a_busy_process_and_arrive_whole(self):
        # A chunked body is read before the script may start: such a request
        # waits for the process with its body kept, whatever it took to read.
        server = self.one_process_server(
            4, {"www/php/echo.php": "<?php\necho md5(file_get_contents('php://input'));\n"}, ".php;PHPFCGI\n")
        body = os.urandom(300000)
        for chunked in (True, False):
            with self.subTest(chunked=chunked):
                with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
                    slow = pool.submit(server.http_request, "GET", "/php/sleep.php?s=2&mark=busy", timeout=30)
                    harness.wait_until(lambda: server.exists("www/php/busy.pid"), message="the slow request to run")
                    connection = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=30)
                    try:
                        if chunked:
                            pieces = [body[i:i + 65536] for i in range(0, len(body), 65536)]
                            connection.request("POST", "/php/echo.php", body=iter(pieces), encode_chunked=True,
                                               headers={"Transfer-Encoding": "chunked"})
                        else:
                            connection.request("POST", "/php/echo.php", body=body)
                        answer = connection.getresponse()
                        self.assertEqual((200, hashlib.md5(body).hexdigest().encode()),
                                         (answer.status, answer.read()))
                    finally:
                        connection.close()
                    self.assertEqual(200, slow.result()[0])
                server.remove("www/php/busy.pid")


class PHPBuildInPoolTest(PoolCase, SharedPoolBehaviour):
    CGI_TXT = ".php;PHPBuildIn\n"
    # The engine pool has one worker per HTTP worker thread; scripts take
    # every thread but one, and each keeps its connection to the engine
    # worker it used last, so one engine worker stays spare.
    WORKERS = 3
    SERVING = WORKERS - 1
    SPEED = {"threads": str(WORKERS), "fcgi_gateway_timeout": str(GATEWAY_TIMEOUT_MS), "keep_alive": "on"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.note_start()


class KilledServer(harness.CorvaneTestCase):
    def test_no_php_process_stays_when_the_server_is_killed(self):
        server = self.new_server()
        server.write_file("www/php/probe.php", SCRIPTS["probe.php"])
        server.write_file("www/php/probe.phpb", SCRIPTS["probe.php"])
        server.write_file("cfg/cgi.txt", ".php;PHPFCGI\n.phpb;PHPBuildIn\n")
        server.configure(init={"docPath": server.path("www")}, speed={"fcgi_processes": "2", "threads": "2"})
        server.start()
        masters = set()
        for path in ("/php/probe.php", "/php/probe.phpb"):
            status, _, body = server.http_request("GET", path)
            self.assertEqual(200, status, body)
            masters.add(json.loads(body)["ppid"])
        groups = {os.getpgid(master) for master in masters}

        def pool_processes():
            found = []
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        if os.getpgid(int(entry)) in groups and process_alive(int(entry)):
                            found.append(int(entry))
                    except ProcessLookupError:
                        pass
            return found

        self.assertTrue(pool_processes())
        server.process.kill()
        server.process.wait()
        # Masters and their workers end with the server, also php-cgi's,
        # whose workers would otherwise stay behind as orphans.
        harness.wait_until(lambda: not pool_processes(), timeout=15, message="no pool process left")


if __name__ == "__main__":
    unittest.main()
