"""A restart (control file "restart") while clients keep their keep-alive
connections busy: the listeners are set up again while workers still serve
connections of the previous run. Every request must get its full answer or a
clean close, and the server must serve again afterwards. In the thread
sanitizer build the harness also fails the test on any race report."""

import threading
import time
import unittest

import harness
import httpwire

CLIENTS = 12
RESTARTS = 3
# Small files are answered on the listener's event loop, large ones and
# scripts by the worker pool: the load covers both. The script keeps workers
# inside requests while a restart sets the listeners up again.
FILES = {
    "/small.txt": b"small answer\n" * 40,
    "/large.bin": bytes(range(256)) * 800,
    "/slow.sh": b"slow answer",
}
SOURCES = dict(FILES, **{"/slow.sh": b"#!/bin/sh\nsleep 0.15\nprintf 'Content-Type: text/plain\\r\\n\\r\\nslow answer'\n"})


class LoadClient(threading.Thread):
    """Sends pairs of pipelined requests over one keep-alive connection after
    the other until told to stop (so a worker goes from one request to the
    next without giving the connection back); reconnects after a clean
    close."""

    def __init__(self, port, stop, first):
        super().__init__(daemon=True)
        self.port = port
        self.stop = stop
        self.turn = first
        self.answered = 0
        self.clean_closes = 0
        self.failures = []

    def run(self):
        paths = list(FILES)
        conn = None
        while not self.stop.is_set():
            pair = [paths[(self.turn + i) % len(paths)] for i in range(2)]
            self.turn += 1
            try:
                if conn is None:
                    conn = httpwire.Connection(self.port, timeout=20)
                conn.send(b"".join(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % p.encode() for p in pair))
            except ConnectionError:
                # Refused while the listeners are down, or closed meanwhile.
                self.clean_closes += 1
                conn = self.drop(conn)
                time.sleep(0.02)
                continue
            for path in pair:
                if not self.read_answer(conn, path):
                    conn = self.drop(conn)
                    break
        self.drop(conn)

    def read_answer(self, conn, path):
        """False when the connection is over (closed cleanly or broken)."""
        try:
            begun = conn.reader.peek(1)
        except ConnectionError:
            begun = b""
        except OSError as e:
            self.failures.append("%s: no answer (%r)" % (path, e))
            return False
        if not begun:
            # Closed before any byte of this answer: the request was not taken.
            self.clean_closes += 1
            return False
        try:
            response = conn.read_response()
        except (OSError, AssertionError, ValueError) as e:
            self.failures.append("%s: answer cut off (%r)" % (path, e))
            return False
        if response.status != 200 or response.body != FILES[path]:
            self.failures.append("%s: status %d, %d bytes" % (path, response.status, len(response.body)))
            return False
        self.answered += 1
        return True

    @staticmethod
    def drop(conn):
        if conn is not None:
            conn.close()
        return None


class RestartUnderLoad(harness.CorvaneTestCase):
    def test_restarts_while_keep_alive_clients_request(self):
        server = self.new_server()
        server.configure(init={"docPath": "./www"}, speed={"threads": 16})
        server.write_file("cfg/cgi.txt", ".sh;$\n")
        for path, content in SOURCES.items():
            server.write_file("www" + path, content, mode=0o755)
        server.start()

        stop = threading.Event()
        clients = [LoadClient(server.http_port, stop, index) for index in range(CLIENTS)]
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
                server.wait_for_log("status.log", harness.product() + " starting ...", count=restart + 1,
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
