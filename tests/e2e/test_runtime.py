"""The server runtime end to end: settings and their overrides, the server
logs by level, the control files, the auto-finish, the listeners and the
hand-over of connections to the worker pool."""

import os
import re
import signal
import socket
import threading
import time
import unittest

import harness


def snapshot(server):
    """log/current_status.log as a dict (keys with their "(n)" suffix)."""
    values = {}
    for line in server.log("current_status.log").splitlines():
        key, _, value = line.partition(" = ")
        values[key] = value
    return values


class Settings(harness.CorvaneTestCase):
    """Each row starts a server with its settings files and options and checks
    what the logs and the status snapshot show of the merged settings."""

    def run_case(self, init=None, speed=None, args=(), https=False):
        server = self.new_server()
        server.configure(https=https, init=init, speed=speed)
        server.start(*args)
        server.wait_for_log("current_status.log", "fcgi_processes")
        return server

    def test_settings_table(self):
        here = os.path.realpath
        rows = [
            # (description, init keys, speed keys, options, checks(server) -> list of (actual, expected))
            ("defaults of a minimal init.txt", {}, None, (),
             lambda s: [(snapshot(s)["threads_total"], "15"),
                        ("Document path: %s\n" % here(s.dir) in s.log("status.log"), True),
                        (snapshot(s).get("https_host(1)"), None)]),
            ("threads above 256", {}, {"threads": 1000}, (),
             lambda s: [(snapshot(s)["threads_total"], "256")]),
            ("threads 0", {}, {"threads": 0}, (),
             lambda s: [(snapshot(s)["threads_total"], "1")]),
            ("speed.txt wins over init.txt", {"threads": 3}, {"threads": 4}, (),
             lambda s: [(snapshot(s)["threads_total"], "4")]),
            ("threads only in init.txt", {"threads": 3}, None, (),
             lambda s: [(snapshot(s)["threads_total"], "3")]),
            ("relative docPath with ./", {"docPath": "./www"}, None, (),
             lambda s: [("Document path: %s/www\n" % here(s.dir) in s.log("status.log"), True)]),
            ("docPath option wins", {"docPath": "./www"}, None, ("--docpath=/tmp",),
             lambda s: [("Document path: /tmp\n" in s.log("status.log"), True)]),
        ]
        for description, init, speed, args, checks in rows:
            with self.subTest(description):
                server = self.run_case(init=init, speed=speed, args=args)
                for actual, expected in checks(server):
                    self.assertEqual(actual, expected)
                server.stop()

    def test_port_option_overrides_init_and_https_follows_the_http_hosts(self):
        server = self.new_server()
        server.configure(https=True)
        port = harness.free_port()
        https_port = server.https_port
        # httpsHost missing: the HTTPS listener takes the HTTP host with the httpsPort setting.
        harness.write_settings(server.path("cfg/init.txt"), {
            "httpHost": "127.0.0.1:%d" % harness.free_port(), "httpsPort": https_port})
        server.start("--http-port=%d" % port, "--no-https=yes", wait_ports=[https_port])
        server.wait_for_log("status.log", "Listening on [127.0.0.1]:%d" % https_port)
        status = server.log("status.log")
        # The entry's own port wins over the option for HTTP.
        self.assertNotIn("Port=%d ..." % port, status)
        self.assertIn("Start HTTPS-Server: Host=127.0.0.1, Port=%d ...\n" % https_port, status)

    def test_no_https_flag_values(self):
        for value, https_expected in (("yes", False), ("1", True)):
            with self.subTest(noHTTPS=value):
                server = self.new_server()
                server.configure(https=True, init={"noHTTPS": value})
                server.start(wait_ports=[server.http_port])
                server.wait_for_log("current_status.log", "fcgi_processes")
                self.assertEqual("https_host(1)" in snapshot(server), https_expected)
                server.stop()


class Logs(harness.CorvaneTestCase):
    def test_console_level_zero_still_fills_the_status_log(self):
        server = self.new_server()
        server.configure()
        server.start("--loglevel=0")
        server.http_get("/")
        self.assertEqual(server.stop(), 0)
        self.assertNotIn("Start HTTP-Server", server.stdout)
        self.assertNotIn("Begin working", server.stdout)
        self.assertIn("Start HTTP-Server: Host=127.0.0.1, Port=%d ...\n" % server.http_port,
                      server.log("status.log"))
        line = re.compile(r"^[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}: ")
        for text in server.log("status.log").splitlines():
            self.assertRegex(text, line)

    def test_notice_level_reaches_only_the_console(self):
        server = self.new_server()
        server.configure()
        server.start("--loglevel=2")
        server.http_get("/")
        server.wait_for_log("stdout", "Begin working")
        self.assertIn("Start HTTP-Server", server.stdout)
        # Level 2 texts carry the connection's origin and never reach a file.
        # The number names the worker (#1 and up), or #0 for a request the
        # listener's event loop answered itself.
        self.assertRegex(server.stdout, r"\(127\.0\.0\.1 / [^)]*#\d+\) Begin working\n|\([^)]*#\d+\) Begin working\n")
        self.assertNotIn("Begin working", server.log("status.log"))

    def test_missing_log_folder_ends_the_run_at_once(self):
        server = self.new_server()
        server.configure()
        os.rmdir(server.path("log"))
        result = server.run("--port=%d" % server.http_port, timeout=20)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"Cannot open file: log/(status|error)\.log: No such file or directory")
        self.assertFalse(harness.port_accepts(server.http_port))


class ControlFiles(harness.CorvaneTestCase):
    def test_stop_file_stops_and_a_leftover_is_removed_at_start(self):
        server = self.new_server()
        server.configure()
        server.write_file("stop", "")
        server.start()
        harness.wait_until(lambda: not server.exists("stop"), message="leftover stop file removed")
        time.sleep(1.5)
        self.assertTrue(server.is_running())
        begun = time.monotonic()
        server.write_file("stop", "")
        self.assertEqual(server.wait_for_exit(timeout=10), 0)
        self.assertLess(time.monotonic() - begun, 4)
        status = server.log("status.log")
        self.assertIn("Stop signal received\n", status)
        self.assertIn("HTTP-Server stopped: Host=127.0.0.1, Port=%d\n" % server.http_port, status)
        self.assertTrue(status.endswith(harness.product_short() + " stopped\n"), status[-300:])
        self.assertEqual(server.log("error.log"), "")

    def test_console_signals_end_the_run(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                server = self.new_server()
                server.configure()
                server.start()
                server.process.send_signal(sig)
                self.assertEqual(server.wait_for_exit(timeout=10), 0)
                self.assertTrue(server.log("status.log").endswith(harness.product_short() + " stopped\n"))
                self.assertFalse(harness.port_accepts(server.http_port))

    def test_restart_file_reloads_the_settings_once(self):
        server = self.new_server()
        server.configure(speed={"threads": 2})
        server.start()
        server.wait_for_log("current_status.log", "threads_total = 2")
        # A restart file of the first four seconds counts as a leftover of an
        # earlier run and is removed; later ones are honoured.
        time.sleep(5)
        harness.write_settings(server.path("cfg/speed.txt"), {"threads": 1})
        server.write_file("restart", "")
        server.wait_for_log("status.log", "Restart signal received", timeout=15)
        server.wait_for_log("status.log", harness.product() + " starting ...", count=2)
        harness.wait_until(lambda: not server.exists("restart"), timeout=10, message="restart file removed")
        server.wait_for_port(server.http_port)
        server.wait_for_log("current_status.log", "threads_total = 1")
        time.sleep(2)
        self.assertEqual(server.log("status.log").count("Restart signal received"), 1)
        self.assertTrue(server.is_running())
        self.assertEqual(server.http_get("/")[0] < 500, True)

    def test_status_snapshot(self):
        server = self.new_server()
        server.configure(speed={"threads": 3})
        server.start()
        server.wait_for_log("current_status.log", "php_engine_masters_restarted")
        values = snapshot(server)
        self.assertEqual(list(values)[:10], ["status_date", "server_software", "http_host(1)", "process_id",
                                             "process_memory", "running_since", "running_since_sec", "threads_total",
                                             "threads_working", "fcgi_processes"])
        # Then the counters of the two PHP pools, nothing run yet.
        counters = ["masters", "workers", "workers_busy", "workers_idle", "requests_waiting", "requests_served",
                    "workers_replaced", "queue_full", "masters_restarted"]
        self.assertEqual(list(values)[10:], ["%s_%s" % (pool, name) for pool in ("fcgi", "php_engine")
                                             for name in counters])
        self.assertEqual({"0"}, {values[key] for key in list(values)[9:]})
        self.assertEqual(values["server_software"],
                         harness.product())
        self.assertEqual(values["http_host(1)"], "127.0.0.1:%d" % server.http_port)
        self.assertEqual(values["process_id"], str(server.process.pid))
        self.assertGreater(int(values["process_memory"]), 0)
        self.assertEqual(values["threads_total"], "3")
        self.assertTrue(server.log("current_status.log").endswith("\r\n"))


class AutoFinish(harness.CorvaneTestCase):
    def test_after_seconds(self):
        server = self.new_server()
        server.configure()
        begun = time.monotonic()
        server.start("--auto-finish=2")
        self.assertEqual(server.wait_for_exit(timeout=15), 0)
        self.assertGreaterEqual(time.monotonic() - begun, 2)
        self.assertIn("Auto finish after 2 seconds\n", server.log("status.log"))

    def test_after_requests(self):
        server = self.new_server()
        server.configure(init={"autoFinish": -2})
        server.start()
        server.http_get("/")
        time.sleep(0.5)
        self.assertTrue(server.is_running())
        server.http_get("/")
        self.assertEqual(server.wait_for_exit(timeout=15), 0)
        self.assertEqual(server.log("status.log").count("Auto finish after 2 request(s)\n"), 1)


class Listeners(harness.CorvaneTestCase):
    def test_port_in_use_ends_with_the_bind_error(self):
        server = self.new_server()
        server.configure()
        with socket.socket() as blocker:
            blocker.bind(("127.0.0.1", server.http_port))
            blocker.listen(1)
            server.start(wait_ports=[])
            # A failed start is a failure for whoever started the server.
            self.assertEqual(server.wait_for_exit(timeout=15), 1)
        # The address and the system's reason, without internal codes.
        self.assertRegex(server.log("error.log"),
                         r": Cannot bind to 127\.0\.0\.1:%d: Address already in use\n$" % server.http_port)
        status = server.log("status.log")
        self.assertIn("Finished with errors. See log/error.log\n", status)
        # Log lines end with LF and carry no internal codes.
        for name in ("status.log", "error.log"):
            self.assertNotIn("\r", server.log(name), name)
            self.assertNotIn("(id=", server.log(name), name)
        self.assertLess(status.index(harness.product_short() + " stopped"), status.index("Finished with errors"))

    def test_host_list_entries(self):
        server = self.new_server()
        server.configure()
        p1, p2 = harness.free_port(), harness.free_port(socket.AF_INET6, "::1")
        # An entry without a port takes httpPort; "localhost" names the address
        # and port of the first entry again and is skipped. (Loopback only: the
        # word "all" is covered by the unit tests of the entry parser.)
        hosts = "127.0.0.1:%d, [::1]:%d, localhost, localhost:%d" % (p1, p2, p1)
        harness.write_settings(server.path("cfg/init.txt"),
                               {"httpHost": hosts, "httpPort": server.http_port, "noHTTPS": "true"})
        server.start(wait_ports=[p1, server.http_port])
        server.wait_for_log("current_status.log", "fcgi_processes")
        self.assertTrue(harness.port_accepts(p2, "::1", socket.AF_INET6))
        values = snapshot(server)
        self.assertEqual([values.get("http_host(%d)" % i) for i in (1, 2, 3, 4)],
                         ["127.0.0.1:%d" % p1, "::1:%d" % p2, "localhost:%d" % server.http_port, None])
        status = server.log("status.log")
        self.assertIn("Listening on [::1]:%d" % p2, status)
        self.assertIn("Start HTTP-Server: Host=localhost, Port=%d ...\n" % server.http_port, status)
        self.assertNotIn("Host=localhost, Port=%d" % p1, status)
        conn = socket.create_connection(("::1", p2), timeout=5)
        conn.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertTrue(conn.recv(100).startswith(b"HTTP/1.1 "))
        conn.close()

    def test_at_most_five_listeners(self):
        server = self.new_server()
        server.configure()
        ports = [harness.free_port() for _ in range(6)]
        harness.write_settings(server.path("cfg/init.txt"), {
            "httpHost": ",".join("127.0.0.1:%d" % p for p in ports), "noHTTPS": "true"})
        server.start(wait_ports=ports[:5])
        server.wait_for_log("current_status.log", "fcgi_processes")
        self.assertIn("http_host(5)", snapshot(server))
        self.assertNotIn("http_host(6)", snapshot(server))
        self.assertFalse(harness.port_accepts(ports[5]))

    def test_a_silent_connection_does_not_hold_the_only_worker(self):
        server = self.new_server()
        server.configure(speed={"threads": 1, "receive_timeout": 20000})
        server.start()
        holder = socket.create_connection(("127.0.0.1", server.http_port), timeout=5)
        holder.sendall(b"GET / HTTP/1.0\r\n")  # half a head, then nothing
        time.sleep(0.3)
        waiting = socket.create_connection(("127.0.0.1", server.http_port), timeout=10)
        waiting.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertTrue(waiting.recv(100).startswith(b"HTTP/1.1 "))
        waiting.close()
        holder.close()

    def test_shared_pool_answers_every_connection_of_two_listeners(self):
        server = self.new_server()
        server.configure(speed={"threads": 3})
        second = harness.free_port()
        harness.write_settings(server.path("cfg/init.txt"), {
            "httpHost": "127.0.0.1:%d,127.0.0.1:%d" % (server.http_port, second), "noHTTPS": "true",
            "docPath": "www"})
        server.start(wait_ports=[server.http_port, second])
        results = []
        lock = threading.Lock()

        def client(port):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
                    s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
                    data = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                outcome = data.split(b" ", 2)[1] if data.startswith(b"HTTP/") else data[:40]
            except OSError as e:
                outcome = repr(e)
            with lock:
                results.append(outcome)

        threads = [threading.Thread(target=client, args=((server.http_port, second)[i % 2],)) for i in range(60)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(len(results), 60)
        self.assertEqual(set(results), {b"200"}, results)


if __name__ == "__main__":
    unittest.main()
