#!/usr/bin/env python3
"""Costs of one kept-alive static request that do not depend on the load of
the machine: heap allocations per request (a preload library counts them,
bench/alloc_count.c) and instructions per request (valgrind's callgrind,
zeroed after a warm-up and dumped after the measured requests).

One client sends the requests one after the other on one kept-alive
connection (as wrk does: Host and "Connection: keep-alive"), so the event
loop answers each; the document root and settings are bench.py's.

    bench/per_request.py                       # both figures, plain and HTTPS
    bench/per_request.py --only alloc --requests 20000
    bench/per_request.py --only instructions --annotate /tmp/profile.txt
"""

import argparse
import glob
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the document root, settings and process handling)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Client:
    def __init__(self, port, tls):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.buffer = b""

    def get(self, path, expected):
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n" % path).encode())
        while b"\r\n\r\n" not in self.buffer:
            self.receive()
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
        if not head.startswith(b"HTTP/1.1 200") or match is None:
            raise RuntimeError("unexpected answer: %r" % head[:200])
        length = int(match.group(1))
        while len(rest) < length:
            rest += self.receive_more()
        if rest[:length] != expected:
            raise RuntimeError("wrong body for %s" % path)
        self.buffer = rest[length:]

    def receive(self):
        self.buffer += self.receive_more()

    def receive_more(self):
        data = self.sock.recv(262144)
        if not data:
            raise RuntimeError("connection closed")
        return data

    def close(self):
        self.sock.close()


def wait_port(port, deadline_s=60):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if bench.port_open(port):
            return True
        time.sleep(0.1)
    return False


def start_server(work, argv_prefix, tls, env_extra):
    """Corvane from bench.py's configuration, under argv_prefix (valgrind or
    nothing); returns (process, port)."""
    port = bench.free_port()
    https_port = bench.free_port() if tls else None
    work.configure_corvane(port, "PHPFCGI", 4, https_port)
    # All requests on one connection: no limit of requests per connection.
    speed = os.path.join(work.corvane_dir, "cfg", "speed.txt")
    with open(speed) as f:
        text = f.read().replace("keep_alive_max_requests=1000\n", "keep_alive_max_requests=100000000\n")
    with open(speed, "w") as f:
        f.write(text)
    env = dict(os.environ)
    env.update(env_extra)
    directory = work.corvane_dir
    process = subprocess.Popen(argv_prefix + [os.path.join(directory, "corvane_cmd"), "--loglevel=0"],
                               cwd=directory, env=env, stdin=subprocess.DEVNULL,
                               stdout=open(os.path.join(work.work, "server.out"), "ab"),
                               stderr=subprocess.STDOUT, start_new_session=True)
    served = https_port if tls else port
    if not wait_port(served, 120):
        stop_server(process, directory)
        raise RuntimeError("server did not start")
    return process, served


def stop_server(process, directory):
    with open(os.path.join(directory, "stop"), "w"):
        pass
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    os.remove(os.path.join(directory, "stop"))


def run_requests(port, tls, path, expected, count):
    client = Client(port, tls)
    try:
        for _ in range(count):
            client.get(path, expected)
    finally:
        client.close()


def read_counters(path):
    with open(path, "rb") as f:
        data = f.read(24)
    return [int.from_bytes(data[i:i + 8], "little") for i in range(0, 24, 8)]


def allocations(work, tls, path, expected, requests):
    library = os.path.join(work.work, "alloc_count.so")
    if not os.path.exists(library):
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library,
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "alloc_count.c")], check=True)
    counter_file = os.path.join(work.work, "alloc_counts")
    if os.path.exists(counter_file):
        os.remove(counter_file)
    process, port = start_server(work, [], tls, {"LD_PRELOAD": library, "ALLOC_COUNT_FILE": counter_file})
    try:
        # Per connection (and its TLS handshake) things are allocated once:
        # the warm-up and the measured requests share one connection.
        client = Client(port, tls)
        for _ in range(500):
            client.get(path, expected)
        time.sleep(0.2)
        before = read_counters(counter_file)
        for _ in range(requests):
            client.get(path, expected)
        time.sleep(0.2)
        after = read_counters(counter_file)
        client.close()
    finally:
        stop_server(process, work.corvane_dir)
    return [(a - b) / requests for a, b in zip(after, before)]


def instructions(work, tls, path, expected, requests, annotate):
    out = os.path.join(work.work, "callgrind.out")
    for old in glob.glob(out + "*"):
        os.remove(old)
    process, port = start_server(work, ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out], tls, {})
    try:
        client = Client(port, tls)
        for _ in range(200):
            client.get(path, expected)
        subprocess.run(["callgrind_control", "-z", str(process.pid)], check=True, capture_output=True)
        for _ in range(requests):
            client.get(path, expected)
        subprocess.run(["callgrind_control", "-d", str(process.pid)], check=True, capture_output=True)
        client.close()
    finally:
        stop_server(process, work.corvane_dir)
    dumps = sorted(glob.glob(out + ".*"), key=os.path.getmtime)
    if not dumps:
        raise RuntimeError("callgrind wrote no dump")
    dump = dumps[0]
    total = None
    with open(dump) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    if annotate:
        with open(annotate, "a") as f:
            f.write("==== %s %s\n" % ("HTTPS" if tls else "plain", path))
            f.flush()
            subprocess.run(["callgrind_annotate", "--inclusive=yes", dump], stdout=f, stderr=subprocess.STDOUT)
            subprocess.run(["callgrind_annotate", dump], stdout=f, stderr=subprocess.STDOUT)
    return total / requests if total is not None else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", choices=["alloc", "instructions"])
    parser.add_argument("--requests", type=int, default=None,
                        help="measured requests (default 10000 for allocations, 2000 for instructions)")
    parser.add_argument("--path", default="/file1k.bin")
    parser.add_argument("--no-tls", action="store_true", help="plain HTTP only")
    parser.add_argument("--program-dir", default=os.path.join(REPO, "build", "corvane"))
    parser.add_argument("--annotate", help="append callgrind_annotate's profiles to this file")
    args = parser.parse_args()

    opts = types.SimpleNamespace(program_dir=args.program_dir, server_cpu=None, php_processes=1)
    work = bench.Bench(opts)
    try:
        expected = work.file_bodies[args.path.lstrip("/")]
        for tls in ([False] if args.no_tls else [False, True]):
            side = "HTTPS" if tls else "plain"
            if args.only in (None, "alloc"):
                counts = allocations(work, tls, args.path, expected, args.requests or 10000)
                print("%s %s: allocations per request %.2f (reallocations %.2f, frees %.2f)"
                      % (side, args.path, counts[0], counts[1], counts[2]), flush=True)
            if args.only in (None, "instructions"):
                count = instructions(work, tls, args.path, expected, args.requests or 2000, args.annotate)
                print("%s %s: instructions per request %s" % (side, args.path,
                                                             "%.0f" % count if count else "unknown"), flush=True)
    finally:
        shutil.rmtree(work.work, ignore_errors=True)


if __name__ == "__main__":
    main()
