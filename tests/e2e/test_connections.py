"""End-to-end tests of the connection lifecycle: connections that are idle
between requests, still sending their head, or silent (over TLS: not even
handshaking) wait in the listener's event loop, not in a worker, so a normal
request is answered while more of them than workers are held; each kind ends
after its own timeout. Pipelined requests are answered in order at once, and
a burst of clients finds room in the listen backlog."""

import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness
from httpwire import Connection

PAGE = b"<html><body>a small page</body></html>\n"
THREADS = 2
KEEP_ALIVE_MS = 4000
RECEIVE_MS = 6000
# Held connections of each kind: more than there are workers.
HELD = THREADS + 3
# Far below either timeout: a request that had to wait for a held
# connection to time out would miss it.
PROMPT_S = 3.0


class ConnectionCase(harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        root = cls.server.path("site")
        cls.server.write_file("site/page.html", PAGE)
        cls.server.configure(https=True, init={"docPath": root},
                             speed={"threads": THREADS, "keep_alive": "on", "keep_alive_max_requests": "100",
                                    "keep_alive_timeout": KEEP_ALIVE_MS, "receive_timeout": RECEIVE_MS})
        cls.server.start(wait_ports=[cls.server.http_port, cls.server.https_port])

    def connect(self, tls, handshake=True, timeout=15):
        port = self.server.https_port if tls else self.server.http_port
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls and handshake:
            sock = harness.tls_context().wrap_socket(sock)
        self.addCleanup(sock.close)
        return sock

    @staticmethod
    def read_all(sock):
        data = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not chunk:
                break
            data += chunk
        return data

    def get(self, sock, keep_alive=True):
        sock.sendall(b"GET /page.html HTTP/1.1\r\nHost: a\r\nConnection: %s\r\n\r\n"
                     % (b"keep-alive" if keep_alive else b"close"))

    def read_response(self, sock):
        """One answer with a Content-Length body."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before the head ended: %r" % data)
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        return head.split(b"\r\n")[0], body[:length], body[length:]


class HeldConnectionsTest(ConnectionCase):
    def hold_and_serve(self, tls):
        idle = []
        for _ in range(HELD):
            sock = self.connect(tls)
            self.get(sock)
            status, body, _ = self.read_response(sock)
            self.assertEqual((status, body), (b"HTTP/1.1 200 OK", PAGE))
            idle.append(sock)
        half = []
        for _ in range(HELD):
            sock = self.connect(tls)
            sock.sendall(b"GET /page.html HTTP/1.1\r\nHost: a\r\n")
            half.append(sock)
        # Silent: over TLS these do not even begin the handshake.
        silent = [self.connect(tls, handshake=False) for _ in range(HELD)]
        time.sleep(0.3)

        started = time.monotonic()
        sock = self.connect(tls, timeout=PROMPT_S)
        self.get(sock, keep_alive=False)
        status, body, _ = self.read_response(sock)
        self.assertEqual((status, body), (b"HTTP/1.1 200 OK", PAGE))
        self.assertLess(time.monotonic() - started, PROMPT_S)

        # Each kind ends after its own timeout: the idle and the silent ones
        # quietly, the half heads with a 408.
        for sock in idle + silent:
            self.assertEqual(self.read_all(sock), b"")
        for sock in half:
            answer = self.read_all(sock)
            self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:60])
        self.assertGreater(time.monotonic() - started, KEEP_ALIVE_MS / 1000.0 - 1.0)

    def test_over_http(self):
        self.hold_and_serve(tls=False)

    def test_over_https(self):
        self.hold_and_serve(tls=True)


class PipeliningTest(ConnectionCase):
    def pipeline(self, tls):
        sock = self.connect(tls, timeout=PROMPT_S)
        request = b"GET /page.html HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"
        missing = b"GET /missing.html HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"
        # Three heads in one packet: answered in order, none waits for a timeout.
        sock.sendall(request + missing + request)
        rest = b""
        statuses = []
        for _ in range(3):
            if rest:
                # What came along with the previous answer starts this one.
                sock = _Prefixed(sock, rest)
            status, body, rest = self.read_response(sock)
            statuses.append(status)
        self.assertEqual(statuses, [b"HTTP/1.1 200 OK", b"HTTP/1.1 404 Not Found", b"HTTP/1.1 200 OK"])

    def test_over_http(self):
        self.pipeline(tls=False)

    def test_over_https(self):
        self.pipeline(tls=True)


class NonReadingClientTest(ConnectionCase):
    def test_a_client_that_never_reads_stalls_nobody(self):
        # Small files are answered on the listener's own thread; a client
        # that asks and asks without reading must not make it wait.
        self.server.write_file("site/big.bin", b"x" * 60000)
        greedy = self.connect(False)
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        ask = b"GET /big.bin HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"
        greedy.sendall(ask * 20)
        for _ in range(20):
            greedy.sendall(ask)
            time.sleep(0.02)
        for _ in range(3):
            started = time.monotonic()
            sock = self.connect(False, timeout=PROMPT_S)
            self.get(sock, keep_alive=False)
            status, body, _ = self.read_response(sock)
            self.assertEqual((status, body), (b"HTTP/1.1 200 OK", PAGE))
            self.assertLess(time.monotonic() - started, PROMPT_S)


class _Prefixed:
    """A socket whose first bytes were already read."""

    def __init__(self, sock, prefix):
        self.sock = sock
        self.prefix = prefix

    def recv(self, size):
        if self.prefix:
            data, self.prefix = self.prefix, b""
            return data
        return self.sock.recv(size)


class BurstTest(ConnectionCase):
    def test_listen_backlog_is_at_least_511(self):
        with open("/proc/sys/net/core/somaxconn") as f:
            system_max = int(f.read())
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % self.server.http_port], stdout=subprocess.PIPE,
                             text=True, check=True).stdout.split()
        # State, Recv-Q, Send-Q (the backlog of a listening socket), addresses.
        self.assertGreaterEqual(int(out[2]), min(511, system_max))

    def test_fifty_clients_at_once_are_all_answered(self):
        results = []
        lock = threading.Lock()
        go = threading.Event()

        def client():
            go.wait()
            try:
                with socket.create_connection(("127.0.0.1", self.server.http_port), timeout=20) as sock:
                    self.get(sock, keep_alive=False)
                    outcome = self.read_all(sock).split(b"\r\n", 1)[0]
            except OSError as e:
                outcome = repr(e)
            with lock:
                results.append(outcome)

        clients = [threading.Thread(target=client) for _ in range(60)]
        for thread in clients:
            thread.start()
        go.set()
        for thread in clients:
            thread.join(60)
        self.assertEqual(results, [b"HTTP/1.1 200 OK"] * 60)


class SlowScriptsTest(unittest.TestCase):
    """Scripts may take every worker but one: a static file is answered while
    more slow scripts than workers run, and every script is answered too."""

    def test_static_file_while_every_script_slot_is_busy(self):
        server = harness.CorvaneServer()
        self.addCleanup(server.cleanup)
        root = server.path("site")
        server.write_file("site/page.html", PAGE)
        server.write_file("site/slow.cgi", "#!/bin/sh\nsleep 3\nprintf 'Content-Type: text/plain\\r\\n\\r\\nslow'\n",
                          mode=0o755)
        server.write_file("cfg/cgi.txt", ".cgi;$\n")
        server.configure(init={"docPath": root}, speed={"threads": THREADS, "keep_alive": "on"})
        server.start()

        def fetch(path, results):
            try:
                with socket.create_connection(("127.0.0.1", server.http_port), timeout=30) as sock:
                    sock.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path)
                    results.append(ConnectionCase.read_all(sock))
            except OSError as e:
                results.append(repr(e).encode())

        scripts = []
        threads = [threading.Thread(target=fetch, args=(b"/slow.cgi", scripts)) for _ in range(THREADS + 1)]
        for thread in threads:
            thread.start()
        time.sleep(0.8)  # the scripts have taken the workers they may have
        started = time.monotonic()
        static = []
        fetch(b"/page.html", static)
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertTrue(static[0].startswith(b"HTTP/1.1 200 OK"), static[0][:60])
        self.assertTrue(static[0].endswith(PAGE))
        for thread in threads:
            thread.join(60)
        self.assertEqual([answer.endswith(b"slow") for answer in scripts], [True] * (THREADS + 1))


if __name__ == "__main__":
    unittest.main()
