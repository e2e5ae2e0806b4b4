#!/usr/bin/env python3
"""DNS benchmark: dnsperf against the DNS service of corvane_cmd, answering
from its record file and from its cache (a dnsmasq upstream behind it), and
against dnsmasq answering the same local names, on loopback.

    bench/dns_bench.py [--duration 10] [--clients 10] [--markdown FILE]

The server runs on core 0, dnsperf on core 1 (taskset). Every process the
script starts is stopped at its end. --markdown appends a section to FILE.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "127.0.0.1"
NAMES = 20


def free_port():
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind((HOST, 0))
            port = udp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                try:
                    tcp.bind((HOST, port))
                except OSError:
                    continue
                return port
    raise SystemExit("no free port")


def answers(port, name):
    result = subprocess.run(["dig", "@" + HOST, "-p", str(port), "+short", "+time=1", "+tries=1", name],
                            capture_output=True, text=True)
    return result.stdout.strip()


def wait_answering(port, name, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if answers(port, name):
            return
        time.sleep(0.2)
    raise SystemExit("no answer for %s on port %d" % (name, port))


def start(command, core, **kwargs):
    return subprocess.Popen(["taskset", "-c", str(core)] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True, **kwargs)


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def dnsperf(port, queries, duration, clients):
    output = subprocess.run(["taskset", "-c", "1", "dnsperf", "-s", HOST, "-p", str(port), "-d", queries,
                             "-l", str(duration), "-c", str(clients), "-q", "100", "-t", "2"],
                            capture_output=True, text=True).stdout

    def number(label):
        match = re.search(r"%s:\s+([\d.]+)" % label, output)
        return float(match.group(1)) if match else float("nan")

    return {"sent": int(number("Queries sent")), "completed": int(number("Queries completed")),
            "lost": int(number("Queries lost")), "qps": number("Queries per second"),
            "latency": number("Average Latency \\(s\\)") * 1000}


def write_lines(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def corvane_dir(work, program_dir, port, upstream_port):
    target = os.path.join(work, "corvane")
    os.makedirs(os.path.join(target, "log"))
    for name in os.listdir(program_dir):
        if name == "corvane_cmd" or name.startswith("lib"):
            shutil.copy2(os.path.join(program_dir, name), target)
    shutil.copytree(os.path.join(program_dir, "cfg"), os.path.join(target, "cfg"))
    write_lines(os.path.join(target, "cfg/init.txt"),
                ["httpHost=127.0.0.1", "httpPort=%d" % free_port(), "noHTTPS=true", "threads=2"])
    write_lines(os.path.join(target, "cfg/dns.txt"),
                ["dnsServerIP=127.0.0.1", "dnsPort=%d" % port, "dnsForwardTo=127.0.0.1:%d" % upstream_port,
                 "enableDNSCache=true", "dnsServerThreads=5"])
    records = ["$ORIGIN test.", "$TTL 3600"]
    for i in range(NAMES):
        records += ["host%d IN A 10.0.%d.1" % (i, i), "host%d IN AAAA 2001:db8::%x" % (i, i + 1),
                    "host%d IN MX 10 mail%d" % (i, i), 'host%d IN TXT "text of host %d"' % (i, i)]
    write_lines(os.path.join(target, "cfg/dnsrecord.txt"), records)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program-dir", default=os.path.join(REPO, "build", "corvane"))
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--clients", type=int, default=10)
    parser.add_argument("--markdown")
    args = parser.parse_args()
    for tool in ("dnsperf", "dnsmasq", "dig", "taskset"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            raise SystemExit("%s is missing: run scripts/setup.sh" % tool)
    dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"

    work = tempfile.mkdtemp(prefix="corvane-dnsbench-")
    processes = []
    results = []
    try:
        local_queries = os.path.join(work, "local.txt")
        write_lines(local_queries, ["host%d.test %s" % (i, t) for i in range(NAMES) for t in ("A", "AAAA", "MX", "TXT")])
        cached_queries = os.path.join(work, "cached.txt")
        write_lines(cached_queries, ["name%d.up.test A" % i for i in range(NAMES)])

        upstream_port = free_port()
        base = [dnsmasq, "--no-daemon", "--listen-address=" + HOST, "--bind-interfaces", "--no-resolv",
                "--no-hosts", "--conf-file=/dev/null", "--pid-file=", "--local-ttl=3600"]
        processes.append(start(base + ["--port=%d" % upstream_port, "--address=/up.test/10.7.7.7"], 1))
        wait_answering(upstream_port, "up.test")

        port = free_port()
        program = corvane_dir(work, args.program_dir, port, upstream_port)
        processes.append(start([os.path.join(program, "corvane_cmd"), "--with-dns-server"], 0, cwd=program))
        wait_answering(port, "host0.test")
        for i in range(NAMES):
            answers(port, "name%d.up.test" % i)  # fills the cache
        results.append(("Corvane, local records (A, AAAA, MX, TXT)",
                        dnsperf(port, local_queries, args.duration, args.clients)))
        results.append(("Corvane, forwarded answers from its cache",
                        dnsperf(port, cached_queries, args.duration, args.clients)))
        stop(processes.pop())

        peer_port = free_port()
        peer = base + ["--port=%d" % peer_port]
        for i in range(NAMES):
            peer += ["--host-record=host%d.test,10.0.%d.1,2001:db8::%x" % (i, i, i + 1),
                     "--mx-host=host%d.test,mail%d.test,10" % (i, i), "--txt-record=host%d.test,text of host %d" % (i, i)]
        processes.append(start(peer, 0))
        wait_answering(peer_port, "host0.test")
        results.append(("dnsmasq, the same local names", dnsperf(peer_port, local_queries, args.duration, args.clients)))
        stop(processes.pop())

        # dnsmasq as a caching forwarder in front of the same upstream.
        caching_port = free_port()
        processes.append(start(base + ["--port=%d" % caching_port, "--server=%s#%d" % (HOST, upstream_port),
                                       "--cache-size=1000"], 0))
        wait_answering(caching_port, "up.test")
        for i in range(NAMES):
            answers(caching_port, "name%d.up.test" % i)  # fills its cache
        results.append(("dnsmasq, forwarded answers from its cache",
                        dnsperf(caching_port, cached_queries, args.duration, args.clients)))
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(work, ignore_errors=True)

    lines = ["| Case | Queries | Answered | Lost | Queries/s | Avg latency (ms) |", "|---|---|---|---|---|---|"]
    for name, r in results:
        lines.append("| %s | %d | %d | %d | %.0f | %.3f |" % (name, r["sent"], r["completed"], r["lost"], r["qps"],
                                                            r["latency"]))
    table = "\n".join(lines)
    print(table)
    if args.markdown:
        with open(args.markdown, "a") as f:
            f.write("\n## DNS service (dnsperf)\n\n- date: %s\n- %d s per case, dnsperf with %d clients and up to "
                    "100 queries outstanding on core 1, the server on core 0; Corvane with 5 DNS workers\n\n%s\n"
                    % (time.strftime("%Y-%m-%d %H:%M"), args.duration, args.clients, table))
    return 0 if all(r["lost"] == 0 for _, r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
