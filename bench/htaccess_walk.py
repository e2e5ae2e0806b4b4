#!/usr/bin/env python3
"""Per-request cost of the .htaccess directory walk: requests per second of a
static file three folders deep, with an empty .htaccess in every folder on
the way, against the same file in folders without one, and with .htaccess
support off. One server, keep-alive, wrk with one thread; the cases are run
in turns so that a change in the machine's load hits all of them.

    bench/htaccess_walk.py [--duration S] [--rounds N] [--connections C]

Uses build/corvane (run scripts/build.sh first) and wrk."""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("CORVANE_PROGRAM_DIR", os.path.join(HERE, "..", "build", "corvane"))
import harness  # noqa: E402

BODY = "x" * 1024


def wrk(port, path, duration, connections):
    out = subprocess.run(["wrk", "-t1", "-c%d" % connections, "-d%ds" % duration,
                          "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True,
                         check=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def start(support):
    server = harness.CorvaneServer()
    for tree in ("plain", "ht"):
        server.write_file("site/%s/a/b/c/file.txt" % tree, BODY)
    for folder in ("", "/a", "/a/b", "/a/b/c"):
        server.write_file("site/ht%s/.htaccess" % folder, "")
    server.configure(init={"docPath": server.path("site")},
                     speed={"htaccess_support": "on" if support else "off", "keep_alive": "on",
                            "keep_alive_max_requests": "1000000", "threads": "16"})
    server.start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=10)
    args = parser.parse_args()
    on, off = start(True), start(False)
    cases = [("support on, empty .htaccess in all 4 folders", on, "/ht/a/b/c/file.txt"),
             ("support on, no .htaccess files", on, "/plain/a/b/c/file.txt"),
             ("support off", off, "/plain/a/b/c/file.txt")]
    results = {name: [] for name, _, _ in cases}
    try:
        for _ in range(args.rounds):
            for name, server, path in cases:
                results[name].append(wrk(server.http_port, path, args.duration, args.connections))
    finally:
        on.cleanup()
        off.cleanup()
    print("| Case | req/s (median of %d runs of %d s, c=%d) |" % (args.rounds, args.duration, args.connections))
    print("|---|---|")
    for name, values in results.items():
        print("| %s | %.0f |" % (name, sorted(values)[len(values) // 2]))


if __name__ == "__main__":
    main()
