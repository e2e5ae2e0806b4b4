"""A restart (control file "restart") while clients keep their keep-alive
connections busy: the listeners are set up again while workers still serve
connections of the previous run. Every request must get its full answer or a
clean close, and the server must serve again afterwards. In the thread
sanitizer build the harness also fails the test on any race report."""

import http.client
import socket
import threading
import time
import unittest

import harness

CLIENTS = 12
RESTARTS = 3
# Small files are answered on the listener's event loop, large ones by the
# worker pool: the load covers both.
FILES = {
    "/small.txt": b"small answer\n" * 40,
    "/large.bin": bytes(range(256)) * 800,
}


class LoadClient(threading.Thread):
    """Requests the files over one keep-alive connection after the other until
    told to stop; reconnects after a clean close."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port = port
        self.stop = stop
        self.answered = 0
        self.clean_closes = 0
        self.failures = []

    def run(self):
        paths = list(FILES)
        conn = None
        turn = 0
        while not self.stop.is_set():
            path = paths[turn % len(paths)]
            turn += 1
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
            try:
                conn.request("GET", path)
                response = conn.getresponse()
            except (ConnectionError, http.client.RemoteDisconnected):
                # Closed (or refused while the listeners are down) before any
                # byte of an answer: the request was never taken.
                self.clean_closes += 1
                conn.close()
                conn = None
                time.sleep(0.02)
                continue
            except OSError as e:
                self.failures.append("%s: no answer (%r)" % (path, e))
                conn.close()
                conn = None
                continue
            try:
                body = response.read()
            except (OSError, http.client.HTTPException) as e:
                self.failures.append("%s: answer cut off (%r)" % (path, e))
                conn.close()
                conn = None
                continue
            if response.status != 200 or body != FILES[path]:
                self.failures.append("%s: status %d, %d bytes" % (path, response.status, len(body)))
            else:
                self.answered += 1
        if conn is not None:
            conn.close()


class RestartUnderLoad(harness.CorvaneTestCase):
    def test_restarts_while_keep_alive_clients_request(self):
        server = self.new_server()
        server.configure(init={"docPath": "./www"}, speed={"threads": 4})
        for path, content in FILES.items():
            server.write_file("www" + path, content)
        server.start()

        stop = threading.Event()
        clients = [LoadClient(server.http_port, stop) for _ in range(CLIENTS)]
        for client in clients:
            client.start()
        try:
            # A run removes a restart file of its first seconds as a leftover;
            # a new one is honoured once that happened.
            time.sleep(6)
            for restart in range(1, RESTARTS + 1):
                harness.wait_until(lambda: not server.exists("restart"), timeout=30, message="restart file removed")
                server.write_file("restart", "")
                server.wait_for_log("status.log", "Restart signal received", count=restart, timeout=30)
                server.wait_for_log("status.log", "Corvane with PHP 5.4.45 V2.0 starting ...", count=restart + 1,
                                    timeout=30)
                server.wait_for_port(server.http_port, timeout=30)
            answered_before = sum(client.answered for client in clients)
            harness.wait_until(lambda: sum(client.answered for client in clients) > answered_before + 2 * CLIENTS,
                               timeout=30, message="answers after the last restart")
        finally:
            stop.set()
            for client in clients:
                client.join(timeout=30)

        self.assertFalse(any(client.is_alive() for client in clients), "a client hangs")
        failures = [failure for client in clients for failure in client.failures]
        self.assertEqual(failures, [])
        self.assertTrue(all(client.answered > 0 for client in clients))
        self.assertEqual(server.log("status.log").count("Restart signal received"), RESTARTS)
        self.assertTrue(server.is_running())
        self.assertEqual(server.http_get("/large.bin"), (200, FILES["/large.bin"]))
        self.assertNotIn("Uncaught exception", server.stderr)


if __name__ == "__main__":
    unittest.main()
