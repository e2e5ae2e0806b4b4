#!/usr/bin/python3
"""Measures corvane_cmd against its peers with wrk over loopback.

Groups of cases, each served first by Corvane and then by its peer:
  static      files of 1 KiB, 64 KiB and 1 MiB      Corvane  vs nginx (one worker, sendfile)
  phpfcgi     hello.php through PHPFCGI              Corvane  vs nginx + php-fpm (static pm)
  phpbuildin  hello.php through PHPBuildIn           Corvane  vs Apache prefork + mod_php
  wordpress   WordPress front page, PHPFCGI and PHPBuildIn, against the same two
              peers, on one private MariaDB with the same content for every server
Every case runs at each concurrency, with keep-alive and with "Connection: close".
Servers are pinned to one core and wrk to another. Every process started here
runs in its own session and is ended by the cleanup, whatever ends the run.
"""

import argparse
import datetime
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import held

REPO_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PROGRAM_DIR = os.path.join(REPO_DIR, "build", "corvane")

STATIC_FILES = [("1 KiB", "file1k.bin", 1024),
                ("64 KiB", "file64k.bin", 64 * 1024),
                ("1 MiB", "file1m.bin", 1024 * 1024)]
HELLO_PHP = '<?php echo "hello";'

# Targets of the performance pass (Corvane / peer); memory rows have none.
KEEP_ALIVE_TARGETS = {"1 KiB": 1.5, "64 KiB": 1.1, "1 MiB": 1.0}
CLOSE_TARGET = 1.0
PHP_TARGET = 1.0
IDLE_RSS_TARGET_MIB = 30
# The held-connections scenario: a new visitor's 1 KiB request while idle and
# slow-head connections are held, and memory per held connection.
HELD_MEDIAN_MS = 50
HELD_P99_MS = 200
HELD_KIB_TARGET = {False: 32, True: 64}  # by TLS
HELD_TIMEOUT_S = 60
SYSCALL_SECONDS = 3

WORDPRESS_SOURCE = "/usr/share/wordpress"
WORDPRESS_MARK = b"Hello world!"  # on the front page of a fresh installation
# Every server answers for its own host name and port: WP_HOME follows the
# request's Host, so one installation serves every server of the run.
WORDPRESS_CONFIG = """<?php
define('DB_NAME', 'wp');
define('DB_USER', 'wp');
define('DB_PASSWORD', 'wp-bench');
define('DB_HOST', 'localhost:%(socket)s');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
foreach (['AUTH_KEY', 'SECURE_AUTH_KEY', 'LOGGED_IN_KEY', 'NONCE_KEY', 'AUTH_SALT', 'SECURE_AUTH_SALT',
          'LOGGED_IN_SALT', 'NONCE_SALT'] as $key) define($key, 'bench-' . $key);
$table_prefix = 'wp_';
$host = $_SERVER['HTTP_HOST'] ?? '127.0.0.1';
define('WP_HOME', 'http://' . $host . '/wp');
define('WP_SITEURL', 'http://' . $host . '/wp');
define('WP_DEFAULT_THEME', 'twentytwentyone');
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_DEBUG', false);
if (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');
require_once ABSPATH . 'wp-settings.php';
"""
WORDPRESS_INSTALL = """<?php
define('WP_INSTALLING', true);
require __DIR__ . '/wp-load.php';
require ABSPATH . 'wp-admin/includes/upgrade.php';
$result = wp_install('Bench Blog', 'admin', 'admin@example.com', true, '', 'Adm1n-bench-phrase!');
echo isset($result['user_id']) ? "installed\n" : "failed\n";
"""

START_TIMEOUT_S = 20
STOP_TIMEOUT_S = 10


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def read_stat(pid):
    """(ppid, start time) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return None
    # The command name may hold blanks and parentheses: fields follow the last ')'.
    fields = data[data.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[19])


def cpu_ticks(pid):
    """User + system clock ticks of a process so far (0 when it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return 0
    fields = data[data.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def process_tree(root_pid):
    """The root and all its descendants that are alive now."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        stat = read_stat(int(name))
        if stat:
            children.setdefault(stat[0], []).append(int(name))
    tree, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        if read_stat(pid) is None:
            continue
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class ServerProcess:
    """One started server: its own session and process group, a log file, and
    the processes seen in its tree (so that children which left the group, such
    as pooled PHP processes, are still ended)."""

    def __init__(self, name, argv, cwd, log_path, env=None, graceful_stop=None):
        self.name = name
        self.graceful_stop = graceful_stop
        self.seen = {}  # pid -> start time, to never signal a reused pid
        self.log_file = open(log_path, "ab")
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log_file, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.note_tree()

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def output_tail(self, lines=3):
        """The last lines the server printed, for a failure message."""
        self.log_file.flush()
        try:
            with open(self.log_file.name, "rb") as f:
                text = f.read()[-2000:].decode(errors="replace")
        except OSError:
            return ""
        return " / ".join(l.strip() for l in text.strip().splitlines()[-lines:]) or "(no output)"

    def note_tree(self):
        tree = process_tree(self.pid) if self.alive() else []
        for pid in tree:
            stat = read_stat(pid)
            if stat:
                self.seen.setdefault(pid, stat[1])
        return tree

    def peak_memory_kib(self):
        """Sum of VmHWM (peak resident set) over the server and its children."""
        return sum(status_kib(pid, "VmHWM") for pid in self.note_tree())

    def wait_listening(self, port, timeout=START_TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                return False
            if port_open(port):
                self.note_tree()
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        if self.alive():
            self.note_tree()
            if self.graceful_stop:
                self.graceful_stop()
                self._wait(STOP_TIMEOUT_S)
        if self.alive():
            self._signal_group(signal.SIGTERM)
            self._wait(STOP_TIMEOUT_S)
        if self.alive():
            self._signal_group(signal.SIGKILL)
            self._wait(STOP_TIMEOUT_S)
        self._signal_group(signal.SIGKILL)  # anything left in its group
        self._end_leftovers()
        self.log_file.close()

    def _wait(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass

    def _signal_group(self, sig):
        try:
            os.killpg(self.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def _end_leftovers(self):
        for pid, started in self.seen.items():
            stat = read_stat(pid)
            if stat and stat[1] == started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


# ---------------------------------------------------------------- wrk

class WrkResult:
    def __init__(self, output):
        self.output = output
        match = re.search(r"Requests/sec:\s+([\d.]+)", output)
        self.rps = float(match.group(1)) if match else 0.0
        match = re.search(r"(\d+) requests in", output)
        self.requests = int(match.group(1)) if match else 0
        match = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", output)
        self.bad_status = int(match.group(1)) if match else 0
        match = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
        self.socket_errors = sum(int(g) for g in match.groups()) if match else 0

    @property
    def ok(self):
        return self.requests > 0

    def describe(self):
        text = "%.0f" % self.rps
        notes = []
        if self.bad_status:
            notes.append("%d bad status" % self.bad_status)
        if self.socket_errors:
            notes.append("%d socket errors" % self.socket_errors)
        return text + (" (" + ", ".join(notes) + ")" if notes else "")


def pinned(cpu, argv):
    return ["taskset", "-c", str(cpu)] + argv if cpu is not None else argv


def run_wrk(opts, port, path, concurrency, keep_alive, seconds, tls=False):
    header = "Connection: keep-alive" if keep_alive else "Connection: close"
    argv = pinned(opts.client_cpu, ["wrk", "-t1", "-c%d" % concurrency, "-d%ds" % seconds,
                                    "--timeout", "5s", "-H", header,
                                    "%s://127.0.0.1:%d%s" % ("https" if tls else "http", port, path)])
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=seconds + 30, text=True)
        return WrkResult(done.stdout)
    except subprocess.TimeoutExpired as e:
        return WrkResult(e.stdout or "")


class H2loadResult:
    """The summary of one h2load run."""

    def __init__(self, text):
        self.text = text
        rate = re.search(r"finished in [0-9.]+m?s, ([0-9.]+) req/s", text)
        counts = re.search(r"requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed", text)
        self.rps = float(rate.group(1)) if rate else 0.0
        self.succeeded = int(counts.group(2)) if counts else 0
        self.failed = int(counts.group(3)) if counts else 0
        self.ok = self.rps > 0 and self.succeeded > 0 and self.failed == 0

    def describe(self):
        return "%.0f" % self.rps if self.ok else "failed"


# 100 streams at once: 10 connections with 10 streams each.
H2_CONNECTIONS = 10
H2_STREAMS = 10
H2_CASES = [("1 KiB", "/file1k.bin", None), ("64 KiB", "/file64k.bin", None), ("PHP hello", "/hello.php", "PHPFCGI")]
H2_TARGET = 1.0


def run_h2load(opts, port, path, seconds):
    argv = pinned(opts.client_cpu, ["h2load", "-D", str(seconds), "-t", "1", "-c", str(H2_CONNECTIONS),
                                    "-m", str(H2_STREAMS), "https://127.0.0.1:%d%s" % (port, path)])
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=seconds + 60, text=True)
        return H2loadResult(done.stdout)
    except (subprocess.TimeoutExpired, OSError) as e:
        return H2loadResult(str(e))


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def measure_h2(bench):
    """HTTP/2 over TLS with h2load: Corvane against nginx with http2 on its
    listener (and php-fpm for the PHP row). Both sides run at once, idle but
    for the side measured, and take turns in --h2-rounds rounds (the order
    swapped every round), so that a machine whose speed drifts over minutes
    weighs on both alike; each side's figure is the median of its rounds.
    Returns table rows."""
    rows = []
    for label, path, handler in H2_CASES:
        starters = {
            "corvane": lambda: bench.start_corvane(handler or "PHPFCGI", bench.opts.threads, https=True),
            "peer": (lambda: bench.start_nginx_php_fpm(tls=True, http2=True)) if handler
            else (lambda: (lambda s: ([s[0]], s[1]))(bench.start_nginx(tls=True, http2=True))),
        }
        started = {}
        failed = {}
        rounds = {side: [] for side in starters}
        try:
            for side, starter in starters.items():
                try:
                    servers, port = starter()
                    started[side] = (servers, port)
                    if not servers[0].wait_listening(port):
                        failed[side] = H2loadResult("did not start")
                except (OSError, RuntimeError) as e:
                    failed[side] = H2loadResult(str(e))
            order = [side for side in starters if side not in failed]
            for side in order:
                log("h2load %s: %s (warm-up)" % (started[side][0][0].name, label))
                run_h2load(bench.opts, started[side][1], path, bench.opts.warmup)
            for turn in range(bench.opts.h2_rounds):
                for side in (order if turn % 2 == 0 else list(reversed(order))):
                    result = run_h2load(bench.opts, started[side][1], path, bench.opts.duration)
                    log("h2load %s: %s, round %d: %s" % (started[side][0][0].name, label, turn + 1,
                                                         result.describe()))
                    if not result.ok:
                        failed[side] = result
                    rounds[side].append(result.rps)
        finally:
            for servers, _ in started.values():
                for server in servers:
                    bench.stop(server)
        figures = {side: None if side in failed else median(rounds[side]) for side in starters}
        ours, theirs = figures["corvane"], figures["peer"]
        ratio = ours / theirs if ours and theirs else None
        peer = "nginx + php-fpm (h2)" if handler else "nginx (h2)"
        rows.append(["HTTP/2 %s, %d streams on %d connections, TLS" % (label, H2_CONNECTIONS * H2_STREAMS,
                                                                       H2_CONNECTIONS),
                     peer, "%.0f" % ours if ours else "failed", "%.0f" % theirs if theirs else "failed",
                     "%.2f" % ratio if ratio is not None else "-", ">= %.1f" % H2_TARGET,
                     "" if ratio is None else ("yes" if ratio >= H2_TARGET else "no")])
    return rows


# ---------------------------------------------------------------- cases

class Case:
    """One measured run; expected is the exact body, or with contains=True a
    part of it (a page whose whole bytes vary, such as WordPress's)."""

    def __init__(self, group, label, path, expected, concurrency, keep_alive, target, contains=False, tls=False):
        self.contains = contains
        self.tls = tls
        self.group = group
        self.label = label
        self.path = path
        self.expected = expected
        self.concurrency = concurrency
        self.keep_alive = keep_alive
        self.target = target

    @property
    def title(self):
        return "%s, c=%d, %s" % (self.label, self.concurrency,
                                 "keep-alive" if self.keep_alive else "close")


def build_cases(group, concurrencies, file_bodies):
    cases = []
    if group in WORDPRESS_GROUPS:
        label = "WordPress front page (%s)" % GROUPS[group][2]
        return [Case(group, label, "/wp/", WORDPRESS_MARK, concurrency, True, WORDPRESS_TARGET, contains=True)
                for concurrency in concurrencies]
    if group in PEER_GROUPS:
        # The 1 KiB file kept alive, beside another event-driven server, or over TLS.
        tls = group == "static-tls"
        _, name, _ = STATIC_FILES[0]
        return [Case(group, "static 1 KiB" + (" HTTPS" if tls else ""), "/" + name, file_bodies[name],
                     concurrency, True, PEER_GROUPS[group], tls=tls) for concurrency in concurrencies]
    for keep_alive in (True, False):
        for concurrency in concurrencies:
            if group == "static":
                for size_label, name, _ in STATIC_FILES:
                    target = KEEP_ALIVE_TARGETS[size_label] if keep_alive else CLOSE_TARGET
                    cases.append(Case(group, "static " + size_label, "/" + name,
                                      file_bodies[name], concurrency, keep_alive, target))
            else:
                label = "PHP hello (%s)" % ("PHPFCGI" if group == "phpfcgi" else "PHPBuildIn")
                cases.append(Case(group, label, "/hello.php", b"hello",
                                  concurrency, keep_alive, PHP_TARGET))
    return cases


def fetch(port, path, tls=False):
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path, headers={"Connection": "close"})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def check_answers(port, cases):
    """Every distinct URL gives 200 and the expected body; else the reason."""
    for path, (expected, contains, tls) in {c.path: (c.expected, c.contains, c.tls) for c in cases}.items():
        try:
            status, body = fetch(port, path, tls)
        except (OSError, http.client.HTTPException) as e:
            return "%s: %s" % (path, e)
        if status != 200 or (expected not in body if contains else body != expected):
            return "%s: status %d, %d bytes" % (path, status, len(body))
    return None


# ---------------------------------------------------------------- the servers

class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.running = []
        self.work = tempfile.mkdtemp(prefix="corvane-bench-")
        os.chmod(self.work, 0o755)  # peers' workers run as www-data
        self.docroot = os.path.join(self.work, "www")
        self.php_dir = os.path.join(self.work, "php")
        self.file_bodies = {}
        self.make_document_root()
        self.make_php_ini()
        self.corvane_dir = None
        self.wordpress_ready = False

    # -- files shared by all servers

    def make_document_root(self):
        os.makedirs(self.docroot)
        for _, name, size in STATIC_FILES:
            body = os.urandom(size)
            self.file_bodies[name] = body
            self.write(os.path.join(self.docroot, name), body)
        self.write(os.path.join(self.docroot, "hello.php"), HELLO_PHP.encode())
        self.write(os.path.join(self.docroot, "index.html"), b"bench\n")

    def make_php_ini(self):
        """One php.ini for every PHP side, so they run with the same settings."""
        os.makedirs(self.php_dir)
        self.write(os.path.join(self.php_dir, "php.ini"), "\n".join([
            "; the same PHP settings for every server of the benchmark",
            "memory_limit = 128M",
            "display_errors = Off",
            "log_errors = Off",
            "opcache.enable = 1",
            "opcache.enable_cli = 1",
            # PHP's default, written out: Corvane's embedded engine would
            # otherwise look at every included file on every request.
            "opcache.revalidate_freq = 2",
            ""]).encode())

    def make_wordpress(self):
        """WordPress below /wp/ of the document root, installed once on a
        private MariaDB (own data folder and socket, no network port) that
        runs until the end of the benchmark. The database server is not pinned:
        it serves every PHP side alike."""
        if self.wordpress_ready:
            return
        mariadbd = shutil.which("mariadbd", path="/usr/sbin:/usr/bin") or shutil.which("mysqld", path="/usr/sbin")
        install_db = shutil.which("mariadb-install-db") or shutil.which("mysql_install_db")
        client = shutil.which("mariadb") or shutil.which("mysql")
        if not (mariadbd and install_db and client and os.path.isdir(WORDPRESS_SOURCE)):
            raise RuntimeError("WordPress or MariaDB is missing: run bench/run.sh, which installs them")
        db_dir = os.path.join(self.work, "db")
        os.makedirs(db_dir)
        os.chmod(db_dir, 0o755)  # the peers' PHP runs as www-data and needs the socket
        datadir = os.path.join(db_dir, "data")
        db_socket = os.path.join(db_dir, "db.sock")
        user = ["--user=root"] if os.geteuid() == 0 else []
        subprocess.run([install_db, "--no-defaults", "--datadir=" + datadir, "--skip-test-db",
                        "--auth-root-authentication-method=normal"] + user,
                       check=True, capture_output=True, timeout=120)
        db = ServerProcess("mariadb", [mariadbd, "--no-defaults", "--datadir=" + datadir, "--socket=" + db_socket,
                                       "--skip-networking", "--pid-file=" + os.path.join(db_dir, "db.pid"),
                                       "--innodb-buffer-pool-size=64M"] + user,
                           self.work, os.path.join(self.work, "mariadb.out"))
        self.running.append(db)

        def sql(statement):
            return subprocess.run([client, "--no-defaults", "--socket=" + db_socket, "-u", "root", "-e", statement],
                                  capture_output=True, timeout=30)

        deadline = time.monotonic() + 60
        while sql("SELECT 1").returncode != 0:
            if not db.alive() or time.monotonic() > deadline:
                raise RuntimeError("MariaDB did not start: " + db.output_tail())
            time.sleep(0.2)
        result = sql("CREATE DATABASE wp; CREATE USER 'wp'@'localhost' IDENTIFIED BY 'wp-bench'; "
                     "GRANT ALL ON wp.* TO 'wp'@'localhost';")
        if result.returncode != 0:
            raise RuntimeError("MariaDB: " + result.stderr.decode(errors="replace"))
        site = os.path.join(self.docroot, "wp")
        shutil.copytree(WORDPRESS_SOURCE, site, ignore=shutil.ignore_patterns(".htaccess"))
        self.write(os.path.join(site, "wp-config.php"), (WORDPRESS_CONFIG % {"socket": db_socket}).encode())
        installer = os.path.join(self.work, "wp-install.php")
        self.write(installer, WORDPRESS_INSTALL.replace("__DIR__ . '/wp-load.php'", repr(site + "/wp-load.php"))
                   .encode())
        result = subprocess.run(["php", "-c", os.path.join(self.php_dir, "php.ini"), installer],
                                capture_output=True, timeout=120)
        if b"installed" not in result.stdout:
            raise RuntimeError("WordPress install failed: %s %s" % (result.stdout[-500:], result.stderr[-500:]))
        self.wordpress_ready = True

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)

    def write_text(self, path, lines):
        self.write(path, ("\n".join(lines) + "\n").encode())

    def start(self, name, argv, cwd=None, env=None, graceful_stop=None):
        server = ServerProcess(name, pinned(self.opts.server_cpu, argv), cwd or self.work,
                               os.path.join(self.work, name + ".out"), env, graceful_stop)
        self.running.append(server)
        return server

    def stop(self, server):
        server.stop()
        self.running.remove(server)

    def stop_all(self):
        for server in list(self.running):
            self.stop(server)

    # -- Corvane

    def corvane_program_dir(self):
        """A private copy of the program directory, whose cfg/ we rewrite."""
        if self.corvane_dir is None:
            source = self.opts.program_dir
            if not os.access(os.path.join(source, "corvane_cmd"), os.X_OK):
                raise RuntimeError("no corvane_cmd in %s (build it with scripts/build.sh)" % source)
            self.corvane_dir = os.path.join(self.work, "corvane")
            shutil.copytree(source, self.corvane_dir, symlinks=True,
                            ignore=shutil.ignore_patterns("*.log"))
        return self.corvane_dir

    def configure_corvane(self, port, handler, threads, https_port=None, timeout_ms=None):
        cfg = os.path.join(self.corvane_program_dir(), "cfg")
        # Side services and per-host settings the sample directory may carry
        # would change what is measured (or bind ports of their own).
        for name in ("vhost.txt", "vdir.txt", "ftp.txt", "crontab.txt", "dns.txt", "webdav.txt"):
            path = os.path.join(cfg, name)
            if os.path.exists(path):
                os.remove(path)
        shutil.rmtree(os.path.join(cfg, "vhost"), ignore_errors=True)
        for name in ("stop", "restart"):
            path = os.path.join(self.corvane_dir, name)
            if os.path.exists(path):
                os.remove(path)
        self.write_text(os.path.join(cfg, "init.txt"), [
            "# written by bench/bench.py",
            "httpHost=127.0.0.1",
            "httpPort=%d" % port,
        ] + ([
            "httpsHost=127.0.0.1",
            "httpsPort=%d" % https_port,
            "noHTTPS=false",
        ] if https_port else ["noHTTPS=true"]) + [
            "docPath=" + self.docroot,
            "indexFiles=index.html, index.php",
            "enableLog=false",
        ])
        speed = [
            "# written by bench/bench.py",
            "receive_timeout=%d" % (timeout_ms or 10000),
            "content_encoding=",
            "fcgi_processes=%d" % self.opts.php_processes,
            "fcgi_gateway_timeout=10000",
            "htaccess_support=false",
            "show_directory_index=false",
            "keep_alive=true",
            "keep_alive_max_requests=1000",
            "keep_alive_timeout=%d" % (timeout_ms or 5000),
        ]
        if threads is not None:
            speed.insert(1, "threads=%d" % threads)
        self.write_text(os.path.join(cfg, "speed.txt"), speed)
        self.write_text(os.path.join(cfg, "cgi.txt"), ["# written by bench/bench.py", ".php;" + handler])
        shutil.copyfile(os.path.join(self.php_dir, "php.ini"), os.path.join(cfg, "php.ini"))

    def start_corvane(self, handler, threads, https=False, timeout_ms=None):
        port = free_port()
        https_port = free_port() if https else None
        self.configure_corvane(port, handler, threads, https_port, timeout_ms)
        env = dict(os.environ)
        # php-cgi ends itself after 500 requests unless told otherwise; php-fpm
        # is likewise configured never to recycle its children.
        env["PHP_FCGI_MAX_REQUESTS"] = "0"
        env.pop("PHP_FCGI_CHILDREN", None)
        stop_file = os.path.join(self.corvane_dir, "stop")

        def request_stop():
            with open(stop_file, "w"):
                pass

        server = self.start("corvane", [os.path.join(self.corvane_dir, "corvane_cmd"), "--loglevel=0"],
                            cwd=self.corvane_dir, env=env, graceful_stop=request_stop)
        return [server], (https_port if https else port)

    # -- peers

    def nginx_conf(self, port, php_socket, tls=False, timeout_s=5, http2=False):
        prefix = os.path.join(self.work, "nginx")
        os.makedirs(prefix, exist_ok=True)
        temp = ["%s_temp_path %s/%s;" % (kind, prefix, kind)
                for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")]
        php = []
        if php_socket:
            php = ["    location ~ \\.php$ {",
                   "      include /etc/nginx/fastcgi_params;",
                   "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;",
                   "      fastcgi_pass unix:%s;" % php_socket,
                   "    }"]
        path = os.path.join(self.work, "nginx.conf")
        self.write_text(path, [
            "worker_processes 1;",
            "worker_rlimit_nofile 20000;",
            "daemon off;",
            "user www-data;",
            "pid %s/nginx.pid;" % prefix,
            "error_log %s/error.log warn;" % prefix,
            "events { worker_connections 16384; }",
            "http {",
            "  include /etc/nginx/mime.types;",
            "  default_type application/octet-stream;",
            "  access_log off;",
            "  sendfile on;",
            "  gzip off;",
            "  keepalive_requests 1000;",
            "  keepalive_timeout %ds;" % timeout_s,
            "  client_header_timeout %ds;" % max(timeout_s, 10),
        ] + ["  " + t for t in temp] + [
            "  server {",
            # nginx 1.22 (Debian 12) turns HTTP/2 on per listener.
            "    listen 127.0.0.1:%d%s%s;" % (port, " ssl" if tls else "", " http2" if http2 else ""),
        ] + ([
            "    ssl_certificate %s;" % self.tls_pair()[0],
            "    ssl_certificate_key %s;" % self.tls_pair()[1],
        ] if tls else []) + ([
            # Streams per connection are not limited on Corvane's side either.
            "    keepalive_requests 1000000;",
        ] if http2 else []) + [
            "    root %s;" % self.docroot,
            "    index index.html index.php;",
        ] + php + ["  }", "}"])
        return path, prefix

    def tls_pair(self):
        """A self-signed certificate and key for the TLS peer."""
        cert = os.path.join(self.work, "bench.crt")
        key = os.path.join(self.work, "bench.key")
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            os.chmod(key, 0o644)  # read by the peer's master process
        return cert, key

    def start_nginx(self, php_socket=None, tls=False, timeout_s=5, http2=False):
        port = free_port()
        conf, prefix = self.nginx_conf(port, php_socket, tls, timeout_s, http2)
        server = self.start("nginx", ["nginx", "-p", prefix + "/", "-e", prefix + "/error.log", "-c", conf])
        return server, port

    def start_nginx_static(self):
        server, port = self.start_nginx()
        return [server], port

    def start_h2o(self):
        """h2o with one thread (as nginx has one worker), files from the same root."""
        port = free_port()
        prefix = os.path.join(self.work, "h2o")
        os.makedirs(prefix, exist_ok=True)
        os.chmod(prefix, 0o777)  # its log and pid files are written after it drops to www-data
        conf = os.path.join(prefix, "h2o.conf")
        self.write_text(conf, [
            "num-threads: 1",
            "user: www-data",
            "pid-file: %s/h2o.pid" % prefix,
            "error-log: %s/error.log" % prefix,
            "listen:",
            "  host: 127.0.0.1",
            "  port: %d" % port,
            "hosts:",
            "  default:",
            "    paths:",
            "      /:",
            "        file.dir: %s" % self.docroot,
        ])
        return [self.start("h2o", ["h2o", "-c", conf])], port

    def start_lighttpd(self):
        """lighttpd (one process, event-driven), files from the same root."""
        port = free_port()
        prefix = os.path.join(self.work, "lighttpd")
        os.makedirs(prefix, exist_ok=True)
        os.chmod(prefix, 0o777)  # its log and pid files are written after it drops to www-data
        conf = os.path.join(prefix, "lighttpd.conf")
        self.write_text(conf, [
            'server.document-root = "%s"' % self.docroot,
            'server.bind = "127.0.0.1"',
            "server.port = %d" % port,
            'server.username = "www-data"',
            'server.groupname = "www-data"',
            'server.errorlog = "%s/error.log"' % prefix,
            "server.max-keep-alive-requests = 1000",
            "server.max-fds = 16384",
            'index-file.names = ("index.html")',
            'mimetype.assign = (".bin" => "application/octet-stream", ".html" => "text/html")',
        ])
        return [self.start("lighttpd", ["lighttpd", "-D", "-f", conf])], port

    def start_php_fpm(self):
        socket_path = os.path.join(self.work, "php-fpm.sock")
        conf = os.path.join(self.work, "php-fpm.conf")
        self.write_text(conf, [
            "[global]",
            "pid = %s/php-fpm.pid" % self.work,
            "error_log = %s/php-fpm.log" % self.work,
            "daemonize = no",
            "[bench]",
            "user = www-data",
            "group = www-data",
            "listen = " + socket_path,
            "listen.owner = www-data",
            "listen.group = www-data",
            "listen.mode = 0660",
            "pm = static",
            "pm.max_children = %d" % self.opts.php_processes,
            "pm.max_requests = 0",
        ])
        server = self.start("php-fpm", [self.opts.php_fpm, "-F", "-y", conf, "-c", os.path.join(self.php_dir, "php.ini")])
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(socket_path) and server.alive() and time.monotonic() < deadline:
            time.sleep(0.1)
        return server, socket_path

    def start_nginx_php_fpm(self, tls=False, http2=False):
        fpm, socket_path = self.start_php_fpm()
        nginx, port = self.start_nginx(socket_path, tls=tls, http2=http2)
        return [nginx, fpm], port

    def start_apache(self):
        port = free_port()
        run_dir = os.path.join(self.work, "apache")
        os.makedirs(run_dir, exist_ok=True)
        modules = "/usr/lib/apache2/modules"
        workers = self.opts.php_processes
        conf = os.path.join(self.work, "apache2.conf")
        self.write_text(conf, [
            "ServerRoot /etc/apache2",
            "ServerName 127.0.0.1",
            "Listen 127.0.0.1:%d" % port,
            "PidFile %s/apache2.pid" % run_dir,
            "DefaultRuntimeDir %s" % run_dir,
            "Mutex file:%s default" % run_dir,
            "ErrorLog %s/error.log" % run_dir,
            "LogLevel warn",
            "User www-data",
            "Group www-data",
            "LoadModule mpm_prefork_module %s/mod_mpm_prefork.so" % modules,
            "LoadModule authz_core_module %s/mod_authz_core.so" % modules,
            "LoadModule mime_module %s/mod_mime.so" % modules,
            "LoadModule dir_module %s/mod_dir.so" % modules,
            "LoadModule php_module %s/libphp8.2.so" % modules,
            "TypesConfig /etc/mime.types",
            "PHPIniDir %s" % self.php_dir,
            "KeepAlive On",
            "MaxKeepAliveRequests 1000",
            "KeepAliveTimeout 5",
            "EnableSendfile On",
            "StartServers %d" % workers,
            "MinSpareServers %d" % workers,
            "MaxSpareServers %d" % workers,
            "ServerLimit %d" % workers,
            "MaxRequestWorkers %d" % workers,
            "MaxConnectionsPerChild 0",
            "DocumentRoot %s" % self.docroot,
            "DirectoryIndex index.html index.php",
            "<Directory />",
            "  AllowOverride None",
            "  Require all denied",
            "</Directory>",
            "<Directory %s>" % self.docroot,
            "  Require all granted",
            "</Directory>",
            "<FilesMatch \"\\.php$\">",
            "  SetHandler application/x-httpd-php",
            "</FilesMatch>",
        ])
        env = {k: v for k, v in os.environ.items() if not k.startswith("APACHE_")}
        server = self.start("apache2", ["apache2", "-f", conf, "-DFOREGROUND"], env=env)
        return [server], port


# ---------------------------------------------------------------- running

GROUPS = {
    "static": ("nginx", "Corvane", None),
    "phpfcgi": ("nginx + php-fpm", "Corvane PHPFCGI", "PHPFCGI"),
    "phpbuildin": ("Apache prefork + mod_php", "Corvane PHPBuildIn", "PHPBuildIn"),
    "wordpress-phpfcgi": ("nginx + php-fpm", "Corvane PHPFCGI", "PHPFCGI"),
    "wordpress-phpbuildin": ("Apache prefork + mod_php", "Corvane PHPBuildIn", "PHPBuildIn"),
    "static-tls": ("nginx (TLS)", "Corvane", None),
    "static-h2o": ("h2o", "Corvane", None),
    "static-lighttpd": ("lighttpd", "Corvane", None),
}
# Groups of the 1 KiB kept-alive file only, with their targets.
PEER_GROUPS = {"static-tls": 1.0, "static-h2o": 1.0, "static-lighttpd": 1.0}
# The group "wordpress" stands for both.
WORDPRESS_GROUPS = ("wordpress-phpfcgi", "wordpress-phpbuildin")
WORDPRESS_TARGET = 1.0


class SideResult:
    """What one server achieved in one group."""

    def __init__(self):
        self.failure = None
        self.by_case = {}
        self.peak_kib = 0


def warm_up(bench, servers, port, case):
    """Short runs until the number of server processes stops growing, so pools
    that start processes on demand are complete before the measured run, and
    (for pages as heavy as WordPress's) until the throughput stops rising: a
    PHP process whose opcode cache is its own compiles the application on its
    first request, and the measured run is about the steady state."""
    count = sum(len(s.note_tree()) for s in servers)
    rps = 0.0
    for _ in range(15):
        result = run_wrk(bench.opts, port, case.path, case.concurrency, case.keep_alive, bench.opts.warmup, case.tls)
        now = sum(len(s.note_tree()) for s in servers)
        settled = case.group not in WORDPRESS_GROUPS or result.rps <= rps * 1.1
        if now == count and settled:
            return
        count, rps = now, result.rps


def measure_side(bench, starter, cases):
    result = SideResult()
    servers = []
    try:
        servers, port = starter()
        if not all(s.wait_listening(port) if i == 0 else s.alive() for i, s in enumerate(servers)):
            result.failure = "did not start: " + " | ".join(
                "%s: %s" % (s.name, s.output_tail()) for s in servers)
            return result
        problem = check_answers(port, cases)
        if problem:
            result.failure = "wrong answer: " + problem
            return result
        for case in cases:
            log("%s: %s" % (servers[0].name, case.title))
            warm_up(bench, servers, port, case)
            before = sum(cpu_ticks(pid) for s in servers for pid in s.note_tree())
            wrk = run_wrk(bench.opts, port, case.path, case.concurrency, case.keep_alive, bench.opts.duration,
                          case.tls)
            ticks = sum(cpu_ticks(pid) for s in servers for pid in s.note_tree()) - before
            # CPU time of the server's processes per request (less distorted by
            # other load on the machine than requests per second).
            wrk.cpu_us = ticks * 1e6 / os.sysconf("SC_CLK_TCK") / wrk.requests if wrk.requests else None
            result.by_case[case.title] = wrk
        result.peak_kib = sum(s.peak_memory_kib() for s in servers)
        return result
    except (OSError, RuntimeError) as e:
        result.failure = str(e)
        return result
    finally:
        for server in servers:
            bench.stop(server)


def measure_idle_rss(bench):
    """Resident memory of Corvane with the default 15 workers, a moment after start."""
    servers = []
    try:
        servers, port = bench.start_corvane("PHPFCGI", threads=None)
        if not servers[0].wait_listening(port):
            return None
        time.sleep(bench.opts.idle_settle)
        return sum(status_kib(pid, "VmRSS") for pid in servers[0].note_tree())
    except (OSError, RuntimeError) as e:
        log("idle memory: " + str(e))
        return None
    finally:
        for server in servers:
            bench.stop(server)


def tree_rss_kib(servers):
    return sum(status_kib(pid, "VmRSS") for server in servers for pid in server.note_tree())


def measure_held(bench, starter, tls):
    """One server through the held-connections scenario."""
    servers = []
    try:
        servers, port = starter()
        if not servers[0].wait_listening(port):
            result = held.HeldResult()
            result.error = "did not start: " + servers[0].output_tail()
            return result
        time.sleep(0.5)
        return held.run(port, tls, bench.opts.held_idle, bench.opts.held_slow, lambda: tree_rss_kib(servers),
                        seconds=max(10, bench.opts.duration * 2))
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        result = held.HeldResult()
        result.error = str(e)
        return result
    finally:
        for server in servers:
            bench.stop(server)


def thread_ids(servers):
    tids = []
    for server in servers:
        for pid in server.note_tree():
            try:
                tids += [int(t) for t in os.listdir("/proc/%d/task" % pid)]
            except OSError:
                pass
    return tids


def measure_syscalls(bench, starter):
    """System calls per 1 KiB keep-alive request: strace -c on every thread
    of the server during a short wrk run at concurrency 10."""
    servers = []
    try:
        servers, port = starter()
        if not servers[0].wait_listening(port):
            return None
        run_wrk(bench.opts, port, "/file1k.bin", 10, True, 1)
        argv = ["strace", "-c", "-f", "-o", os.path.join(bench.work, "strace.out")]
        for tid in thread_ids(servers):
            argv += ["-p", str(tid)]
        tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        try:
            time.sleep(1.0)
            wrk = run_wrk(bench.opts, port, "/file1k.bin", 10, True, SYSCALL_SECONDS)
        finally:
            tracer.send_signal(signal.SIGINT)
            try:
                tracer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
        calls = 0
        with open(os.path.join(bench.work, "strace.out")) as f:
            for line in f:
                parts = line.split()
                if parts and parts[-1] == "total":
                    calls = int(parts[3])
        return calls / wrk.requests if wrk.requests else None
    except (OSError, RuntimeError, ValueError, IndexError) as e:
        log("system calls: " + str(e))
        return None
    finally:
        for server in servers:
            bench.stop(server)


def held_rows(opts, held_results, syscalls):
    rows = []
    for tls in (False, True):
        if (tls, "corvane") not in held_results:
            continue
        corvane, peer = held_results[(tls, "corvane")], held_results[(tls, "nginx")]
        label = "HTTPS" if tls else "HTTP"
        met = ""
        if corvane.median_ms is not None and not corvane.error:
            met = "yes" if (corvane.median_ms < HELD_MEDIAN_MS and corvane.p99_ms < HELD_P99_MS
                            and corvane.held >= corvane.wanted and not corvane.failures) else "no"
        rows.append(["1 KiB new visitor, %d idle + %d slow-head held, %s" % (opts.held_idle, opts.held_slow, label),
                     "nginx", corvane.describe_latency(), peer.describe_latency(), "-",
                     "median < %d ms, p99 < %d ms" % (HELD_MEDIAN_MS, HELD_P99_MS), met])
        kib = [r.kib_per_connection for r in (corvane, peer)]
        rows.append(["memory per held connection, %s (KiB)" % label, "nginx",
                     "%.1f" % kib[0] if kib[0] is not None else "failed",
                     "%.1f" % kib[1] if kib[1] is not None else "failed",
                     "%.2f" % (kib[0] / kib[1]) if kib[0] is not None and kib[1] else "-",
                     "<= %d KiB" % HELD_KIB_TARGET[tls],
                     "" if kib[0] is None else ("yes" if kib[0] <= HELD_KIB_TARGET[tls] else "no")])
    if syscalls:
        ours, theirs = syscalls.get("corvane"), syscalls.get("nginx")
        rows.append(["system calls per request, 1 KiB, c=10, keep-alive", "nginx",
                     "%.1f" % ours if ours else "failed", "%.1f" % theirs if theirs else "failed",
                     "%.2f" % (ours / theirs) if ours and theirs else "-", "", ""])
    return rows


def format_ratio(corvane, peer):
    if corvane is None or peer is None or not corvane.ok or not peer.ok or peer.rps == 0:
        return None
    return corvane.rps / peer.rps


def cell(side, title):
    if side.failure:
        return "failed"
    wrk = side.by_case.get(title)
    return wrk.describe() if wrk and wrk.ok else "failed"


def build_rows(groups, results, idle_kib, show_idle):
    rows = []
    for group in groups:
        peer_name = GROUPS[group][0]
        corvane, peer = results[group]
        for case in results[group + ".cases"]:
            ratio = format_ratio(corvane.by_case.get(case.title), peer.by_case.get(case.title))
            rows.append([case.title, peer_name, cell(corvane, case.title), cell(peer, case.title),
                         "%.2f" % ratio if ratio is not None else "-", ">= %.1f" % case.target,
                         "" if ratio is None else ("yes" if ratio >= case.target else "no")])
    for group in groups:
        peer_name = GROUPS[group][0]
        corvane, peer = results[group]
        for case in results[group + ".cases"]:
            if not case.keep_alive or "1 KiB" not in case.label:
                continue
            cpu = [getattr(s.by_case.get(case.title), "cpu_us", None) for s in (corvane, peer)]
            rows.append(["CPU us per request, %s" % case.title, peer_name,
                         "%.1f" % cpu[0] if cpu[0] else "failed", "%.1f" % cpu[1] if cpu[1] else "failed",
                         "%.2f" % (cpu[0] / cpu[1]) if cpu[0] and cpu[1] else "-", "", ""])
    for group in groups:
        peer_name = GROUPS[group][0]
        corvane, peer = results[group]
        mib = [s.peak_kib / 1024 if not s.failure and s.peak_kib else None for s in (corvane, peer)]
        rows.append(["peak memory, %s (MiB)" % group, peer_name,
                     "%.1f" % mib[0] if mib[0] else "failed", "%.1f" % mib[1] if mib[1] else "failed",
                     "%.2f" % (mib[0] / mib[1]) if mib[0] and mib[1] else "-", "", ""])
    if show_idle:
        idle = idle_kib / 1024 if idle_kib else None
        rows.append(["idle memory, 15 workers (MiB)", "-", "%.1f" % idle if idle else "failed", "-", "-",
                     "<= %d MiB" % IDLE_RSS_TARGET_MIB,
                     "" if idle is None else ("yes" if idle <= IDLE_RSS_TARGET_MIB else "no")])
    return rows


HEADER = ["Case", "Peer", "Corvane req/s", "Peer req/s", "Ratio", "Target", "Met"]


def print_table(rows):
    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(len(HEADER))]
    line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, HEADER))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join("%-*s" % (w, c) for w, c in zip(widths, r)))


def tool_version(argv):
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=10)
        return done.stdout.strip().splitlines()[0]
    except (OSError, subprocess.TimeoutExpired, IndexError):
        return "unknown"


def markdown(rows, opts, failures):
    versions = [tool_version(["nginx", "-v"]), tool_version([opts.php_fpm, "-v"]),
                tool_version(["apache2", "-v"]), tool_version(["wrk", "--version"])]
    out = ["# Corvane benchmark", "",
           "- date: %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
           "- peers: " + "; ".join(versions),
           "- cores: %d (server on core %s, wrk on core %s)" % (os.cpu_count(), opts.server_cpu, opts.client_cpu),
           "- %d s per run, wrk with one thread; Corvane threads=%d, PHP processes=%d" % (
               opts.duration, opts.threads, opts.php_processes),
           "- ratio = Corvane req/s / peer req/s (for memory: Corvane / peer)", ""]
    out.append("| " + " | ".join(HEADER) + " |")
    out.append("|" + "---|" * len(HEADER))
    out.extend("| " + " | ".join(str(c) for c in r) + " |" for r in rows)
    if failures:
        out += ["", "Failures:", ""] + ["- " + f for f in failures]
    return "\n".join(out) + "\n"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    env = os.environ.get
    parser.add_argument("--program-dir", default=env("BENCH_PROGRAM_DIR", DEFAULT_PROGRAM_DIR),
                        help="Corvane program directory (default: build/corvane)")
    parser.add_argument("--markdown", metavar="FILE", help="also write the table as markdown to FILE")
    parser.add_argument("--duration", type=int, default=int(env("BENCH_DURATION", "10")),
                        help="seconds per measured run (env BENCH_DURATION, default 10)")
    parser.add_argument("--warmup", type=int, default=int(env("BENCH_WARMUP", "2")),
                        help="seconds per warm-up run (env BENCH_WARMUP, default 2)")
    parser.add_argument("--groups", default=env("BENCH_GROUPS", "static,phpfcgi,phpbuildin"),
                        help="comma-separated subset of static,static-tls,static-h2o,static-lighttpd,"
                             "phpfcgi,phpbuildin,wordpress")
    parser.add_argument("--concurrency", default=env("BENCH_CONCURRENCY", "10,50"),
                        help="comma-separated wrk connection counts (default 10,50)")
    parser.add_argument("--threads", type=int, default=int(env("BENCH_THREADS", "64")),
                        help="Corvane worker threads for the measured runs (default 64)")
    parser.add_argument("--php-processes", type=int, default=int(env("BENCH_PHP_PROCESSES", "50")),
                        help="PHP processes of Corvane's FastCGI pool, php-fpm and Apache (default 50)")
    parser.add_argument("--server-cpu", default=env("BENCH_SERVER_CPU", "0"))
    parser.add_argument("--client-cpu", default=env("BENCH_CLIENT_CPU", "1"))
    parser.add_argument("--idle-settle", type=float, default=2.0,
                        help="seconds between Corvane's start and the idle memory reading")
    parser.add_argument("--held-idle", type=int, default=int(env("BENCH_HELD_IDLE", "5000")),
                        help="idle keep-alive connections held in the held-connections scenario (default 5000)")
    parser.add_argument("--held-slow", type=int, default=int(env("BENCH_HELD_SLOW", "500")),
                        help="slow-head connections held in the held-connections scenario (default 500)")
    parser.add_argument("--no-held", action="store_true", default=env("BENCH_NO_HELD") == "1",
                        help="skip the held-connections scenario and the system-call count")
    parser.add_argument("--syscalls", action="store_true", default=env("BENCH_SYSCALLS") == "1",
                        help="count system calls per request even with --no-held")
    parser.add_argument("--no-h2", action="store_true", default=env("BENCH_NO_H2") == "1",
                        help="skip the HTTP/2 rows (h2load over TLS)")
    parser.add_argument("--h2-rounds", type=int, default=int(env("BENCH_H2_ROUNDS", "3")),
                        help="alternating measured rounds per side in the HTTP/2 rows; each side's figure is "
                             "the median (env BENCH_H2_ROUNDS, default 3)")
    parser.add_argument("--peers-only", action="store_true", help="do not start Corvane")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (logs, configs)")
    opts = parser.parse_args()
    opts.groups = [g.strip() for g in opts.groups.split(",") if g.strip() and g.strip() != "none"]
    if "wordpress" in opts.groups:
        at = opts.groups.index("wordpress")
        opts.groups[at:at + 1] = list(WORDPRESS_GROUPS)
    for g in opts.groups:
        if g not in GROUPS:
            parser.error("unknown group %s" % g)
    opts.concurrency = [int(c) for c in opts.concurrency.split(",")]
    if max(opts.concurrency) > opts.threads:
        parser.error("concurrency above the threads setting")
    if max(opts.concurrency) > opts.php_processes and set(opts.groups) - {"static"} - set(PEER_GROUPS):
        parser.error("concurrency above the PHP process count")
    if (os.cpu_count() or 1) < 2:
        log("fewer than two cores: server and wrk share core 0")
        opts.server_cpu = opts.client_cpu = "0"
    opts.program_dir = os.path.abspath(opts.program_dir)
    opts.php_fpm = shutil.which("php-fpm8.2") or shutil.which("php-fpm") or "php-fpm8.2"
    opts.duration = max(1, opts.duration)
    opts.warmup = max(1, min(opts.warmup, opts.duration))
    return opts


def raise_exit(signum, _frame):
    # Later signals must not cut the cleanup short that this exit starts.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    raise SystemExit(128 + signum)


def main():
    opts = parse_args()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, raise_exit)
    missing = [tool for tool in ("wrk", "taskset", "strace", "openssl") if not shutil.which(tool)]
    if missing:
        log("missing %s: run bench/run.sh, which installs them" % ", ".join(missing))
        return 2
    bench = Bench(opts)
    log("work directory " + bench.work)
    results, failures, idle_kib = {}, [], None
    held_results, syscalls = {}, {}
    h2_rows = []
    try:
        for group in opts.groups:
            peer_name, corvane_name, handler = GROUPS[group]
            if group in WORDPRESS_GROUPS:
                bench.make_wordpress()
            cases = build_cases(group, opts.concurrency, bench.file_bodies)
            results[group + ".cases"] = cases
            if opts.peers_only:
                corvane = SideResult()
                corvane.failure = "not run (--peers-only)"
            else:
                tls = group == "static-tls"
                corvane = measure_side(bench, lambda: bench.start_corvane(handler or "PHPFCGI", opts.threads,
                                                                          https=tls), cases)
            starter = {"static": bench.start_nginx_static,
                       "static-tls": lambda: (lambda s: ([s[0]], s[1]))(bench.start_nginx(tls=True)),
                       "static-h2o": bench.start_h2o,
                       "static-lighttpd": bench.start_lighttpd,
                       "phpfcgi": bench.start_nginx_php_fpm,
                       "phpbuildin": bench.start_apache,
                       "wordpress-phpfcgi": bench.start_nginx_php_fpm,
                       "wordpress-phpbuildin": bench.start_apache}[group]
            peer = measure_side(bench, starter, cases)
            for name, side in ((corvane_name, corvane), (peer_name, peer)):
                if side.failure:
                    failures.append("%s (%s): %s" % (name, group, side.failure))
            results[group] = (corvane, peer)
        if not opts.no_h2 and not opts.peers_only:
            if shutil.which("h2load"):
                h2_rows = measure_h2(bench)
            else:
                failures.append("HTTP/2 rows: h2load (nghttp2-client) is missing")
        if not opts.peers_only:
            idle_kib = measure_idle_rss(bench)
        if not opts.no_held and not opts.peers_only:
            for tls in (False, True):
                log("held connections over %s: Corvane" % ("HTTPS" if tls else "HTTP"))
                held_results[(tls, "corvane")] = measure_held(
                    bench, lambda: bench.start_corvane("PHPFCGI", 15, https=tls, timeout_ms=HELD_TIMEOUT_S * 1000),
                    tls)
                log("held connections over %s: nginx" % ("HTTPS" if tls else "HTTP"))
                held_results[(tls, "nginx")] = measure_held(
                    bench, lambda: (lambda s: ([s[0]], s[1]))(bench.start_nginx(tls=tls, timeout_s=HELD_TIMEOUT_S)),
                    tls)
        if (not opts.no_held or opts.syscalls) and not opts.peers_only:
            log("system calls per request: Corvane, nginx")
            syscalls["corvane"] = measure_syscalls(bench, lambda: bench.start_corvane("PHPFCGI", opts.threads))
            syscalls["nginx"] = measure_syscalls(bench, bench.start_nginx_static)
    finally:
        bench.stop_all()
        if opts.keep:
            log("work directory kept: " + bench.work)
        else:
            shutil.rmtree(bench.work, ignore_errors=True)
    rows = (build_rows(opts.groups, results, idle_kib, not opts.peers_only) + h2_rows
            + held_rows(opts, held_results, syscalls))
    print_table(rows)
    for f in failures:
        print("failed: " + f)
    if opts.markdown:
        with open(opts.markdown, "w") as f:
            f.write(markdown(rows, opts, failures))
        log("markdown written to " + opts.markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
