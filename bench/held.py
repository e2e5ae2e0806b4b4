"""The held-connections scenario of bench.py: while many idle keep-alive
connections and slow-head connections are held open, how fast is a new
visitor's request for a 1 KiB file answered, and what does each held
connection cost the server in resident memory. Loopback only; every socket
is closed before the scenario returns.

Idle connections have each made one request and stay open; slow-head
connections send half a request head and then one more header line every
few seconds (as slow-head attack tools do). The normal client opens a new
connection per request (over HTTPS with a full handshake) and measures the
time until the whole answer has arrived.
"""

import resource
import socket
import ssl
import statistics
import time

HEAD = b"GET /file1k.bin HTTP/1.1\r\nHost: bench\r\nConnection: keep-alive\r\n\r\n"
SLOW_START = b"GET /file1k.bin HTTP/1.1\r\nHost: bench\r\n"
SLOW_LINE_EVERY_S = 5
CONNECT_TIMEOUT_S = 10
TCP_ESTABLISHED = 1


def raise_open_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def read_answer(sock, deadline):
    """Reads one answer with a Content-Length body; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return int(head.split(b" ", 2)[1])


class Holder:
    """The held connections of one run."""

    def __init__(self, port, tls):
        self.port = port
        self.context = client_context() if tls else None
        self.idle = []
        self.slow = []
        self.failed = 0

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=CONNECT_TIMEOUT_S)
        if self.context is not None:
            sock = self.context.wrap_socket(sock)
        return sock

    def open_idle(self, count):
        for _ in range(count):
            try:
                sock = self.connect()
                sock.sendall(HEAD)
                if read_answer(sock, time.monotonic() + CONNECT_TIMEOUT_S) != 200:
                    raise ConnectionError("bad status")
                self.idle.append(sock)
            except (OSError, ValueError):
                self.failed += 1

    def open_slow(self, count):
        for _ in range(count):
            try:
                sock = self.connect()
                sock.sendall(SLOW_START)
                self.slow.append(sock)
            except OSError:
                self.failed += 1

    def trickle(self, index):
        """One more header line on every slow connection (they never finish)."""
        line = b"X-Slow-%d: x\r\n" % index
        for sock in list(self.slow):
            try:
                sock.sendall(line)
            except OSError:
                self.slow.remove(sock)

    def alive(self):
        """Held connections the server has not closed (TCP state still
        established; a readable socket would also count TLS session tickets)."""
        count = 0
        for sock in self.idle + self.slow:
            try:
                if sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == TCP_ESTABLISHED:
                    count += 1
            except OSError:
                pass
        return count

    def close(self):
        for sock in self.idle + self.slow:
            try:
                sock.close()
            except OSError:
                pass
        self.idle, self.slow = [], []


def measure_latency(port, tls, requests, seconds):
    """Times of new-visitor requests (fresh connection each), in ms; and the
    count of requests that failed."""
    context = client_context() if tls else None
    times, failures = [], 0
    end = time.monotonic() + seconds
    for _ in range(requests):
        if time.monotonic() > end:
            break
        started = time.monotonic()
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            if context is not None:
                sock = context.wrap_socket(sock)
            with sock:
                sock.sendall(b"GET /file1k.bin HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
                status = read_answer(sock, started + 5)
            if status != 200:
                failures += 1
                continue
            times.append((time.monotonic() - started) * 1000.0)
        except (OSError, ValueError):
            failures += 1
    return times, failures


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    index = min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))
    return ordered[index]


class HeldResult:
    def __init__(self):
        self.median_ms = None
        self.p99_ms = None
        self.failures = 0
        self.held = 0
        self.wanted = 0
        self.kib_per_connection = None
        self.error = None

    def describe_latency(self):
        if self.error:
            return "failed: " + self.error
        if self.median_ms is None:
            return "no answers"
        text = "median %.1f ms, p99 %.1f ms" % (self.median_ms, self.p99_ms)
        notes = []
        if self.failures:
            notes.append("%d failed" % self.failures)
        if self.held < self.wanted:
            notes.append("%d of %d held" % (self.held, self.wanted))
        return text + (" (" + ", ".join(notes) + ")" if notes else "")


def run(port, tls, idle_count, slow_count, rss_kib, requests=300, seconds=20):
    """Holds the connections, measures, lets go. rss_kib() reads the
    server's resident memory in KiB."""
    result = HeldResult()
    result.wanted = idle_count + slow_count
    raise_open_file_limit(idle_count + slow_count + 1024)
    holder = Holder(port, tls)
    try:
        before = rss_kib()
        holder.open_idle(idle_count)
        holder.open_slow(slow_count)
        holder.trickle(0)
        time.sleep(1.0)
        after = rss_kib()
        result.held = holder.alive()
        if result.held and before and after:
            result.kib_per_connection = max(0.0, (after - before) / result.held)
        times, failures = [], 0
        index = 1
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and len(times) + failures < requests:
            batch, failed = measure_latency(port, tls, 50, SLOW_LINE_EVERY_S)
            times += batch
            failures += failed
            holder.trickle(index)
            index += 1
        result.failures = failures
        result.median_ms = statistics.median(times) if times else None
        result.p99_ms = percentile(times, 0.99)
        result.held = min(result.held, holder.alive())
    except OSError as e:
        result.error = str(e)
    finally:
        holder.close()
    return result
