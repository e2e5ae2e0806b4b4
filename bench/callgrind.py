#!/usr/bin/python3
"""Instructions per request of corvane_cmd, counted by callgrind: a figure
that does not swing with the load of the machine, for comparing two builds.

    bench/callgrind.py [--requests N] [--cases static,php,propfind] [--keep DIR] PROGRAM_DIR...

Each program directory is copied and configured alike; its server runs
under valgrind --tool=callgrind, gets a warm-up, then the counters are
zeroed, N requests go over one kept-alive connection, and the counters are
dumped (--keep copies each dump, for callgrind_annotate). Cases: a 1 KiB static file, hello.php through PHPFCGI (the
server's side only: php-cgi's instructions are not counted) and a WebDAV
PROPFIND (Depth 1, a folder of 3 files, Basic login). The PROPFIND's
password check (SHA-512 crypt) costs about 25 million instructions, so it
gets a tenth of the requests. Needs valgrind and mkpasswd (whois)."""

import argparse
import base64
import glob
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CASES = ("static", "php", "propfind")
WARM_UP = 50


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def prepare(source, work, port):
    program = os.path.join(work, "corvane")
    shutil.copytree(source, program, symlinks=True, ignore=shutil.ignore_patterns("*.log"))
    cfg = os.path.join(program, "cfg")
    for name in ("vhost.txt", "vdir.txt", "ftp.txt", "crontab.txt", "dns.txt"):
        if os.path.exists(os.path.join(cfg, name)):
            os.remove(os.path.join(cfg, name))
    docroot = os.path.join(work, "www")
    write(os.path.join(docroot, "1k.bin"), "x" * 1024)
    write(os.path.join(docroot, "hello.php"), '<?php echo "hello";')
    home = os.path.join(work, "homes", "alice")
    for i in range(3):
        write(os.path.join(home, "file%d.txt" % i), "content %d\n" % i)
    hashed = subprocess.run(["mkpasswd", "-m", "sha512crypt", "alice-pw"], check=True, capture_output=True,
                            text=True).stdout.strip()
    write(os.path.join(cfg, "ftpuser.txt"), "alice;%s;%s\n" % (hashed, home))
    write(os.path.join(cfg, "init.txt"), "\n".join([
        "httpHost=127.0.0.1", "httpPort=%d" % port, "noHTTPS=true", "docPath=" + docroot,
        "enableLog=false", "allowScriptsAsRoot=true", ""]))
    write(os.path.join(cfg, "speed.txt"), "\n".join([
        "receive_timeout=60000", "content_encoding=", "fcgi_processes=2", "fcgi_gateway_timeout=60000",
        "htaccess_support=false", "keep_alive=true", "keep_alive_max_requests=1000000",
        "keep_alive_timeout=60000", ""]))
    write(os.path.join(cfg, "cgi.txt"), ".php;PHPFCGI\n")
    return program


def request(connection, case):
    if case == "static":
        connection.request("GET", "/1k.bin")
    elif case == "php":
        connection.request("GET", "/hello.php")
    else:
        login = base64.b64encode(b"alice:alice-pw").decode()
        body = '<?xml version="1.0"?><propfind xmlns="DAV:"><allprop/></propfind>'
        connection.request("PROPFIND", "/webdav-users/alice/", body=body,
                           headers={"Depth": "1", "Authorization": "Basic " + login,
                                    "Content-Type": "application/xml"})
    answer = connection.getresponse()
    answer.read()
    if answer.status not in (200, 207):
        raise RuntimeError("%s answered %d" % (case, answer.status))


def total_instructions(dump_prefix):
    dumps = [d for d in glob.glob(dump_prefix + "*") if not d.endswith(".out")]
    newest = max(dumps, key=os.path.getmtime)
    with open(newest) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + newest)


def measure(source, requests, cases, keep, label):
    results = {}
    with tempfile.TemporaryDirectory(prefix="corvane-callgrind-") as work:
        port = free_port()
        program = prepare(source, work, port)
        out = os.path.join(work, "callgrind.out")
        server = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                   os.path.join(program, "corvane_cmd"), "--loglevel=0"],
                                  cwd=program, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, PHP_FCGI_MAX_REQUESTS="0"))
        try:
            deadline = time.time() + 120
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline or server.poll() is not None:
                        raise RuntimeError("the server did not start")
                    time.sleep(0.5)
            for case in cases:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                for _ in range(WARM_UP):
                    request(connection, case)
                subprocess.run(["callgrind_control", "-z", str(server.pid)], check=True, capture_output=True)
                count = max(1, requests // 10) if case == "propfind" else requests
                for _ in range(count):
                    request(connection, case)
                for old in glob.glob(out + ".*"):
                    os.remove(old)
                subprocess.run(["callgrind_control", "-d", str(server.pid)], check=True, capture_output=True)
                results[case] = total_instructions(out + ".") / count
                if keep:
                    os.makedirs(keep, exist_ok=True)
                    for dump in glob.glob(out + ".*"):
                        shutil.copy(dump, os.path.join(keep, "%s.%s.%s" % (label, case, os.path.basename(dump))))
                connection.close()
        finally:
            server.terminate()
            try:
                server.wait(60)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--keep", help="folder the dumps are copied to")
    parser.add_argument("program_dirs", nargs="+")
    opts = parser.parse_args()
    cases = [c for c in opts.cases.split(",") if c]
    for case in cases:
        if case not in CASES:
            parser.error("unknown case %s" % case)
    print("| program directory | " + " | ".join("%s (Ir/request)" % c for c in cases) + " |")
    print("|---|" + "---|" * len(cases))
    for number, source in enumerate(opts.program_dirs):
        results = measure(source, opts.requests, cases, opts.keep, str(number))
        print("| %s | %s |" % (source, " | ".join("%.0f" % results[c] for c in cases)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
