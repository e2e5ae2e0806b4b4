"""Shared harness of the end-to-end tests: runs the real corvane_cmd from a
temporary copy of the assembled program directory on free loopback ports.

Standard library only. Typical use:

    class MyTest(harness.CorvaneTestCase):
        def test_something(self):
            server = self.new_server()
            server.configure(init={"docPath": "www"})
            server.start()
            status, body = server.http_get("/")

Every server a test creates is stopped (control file "stop", then SIGTERM,
then SIGKILL, each with a deadline) and its directory removed in tearDown.
In a sanitizer build the programs a server copy runs write their sanitizer
reports into files of its directory; tearDown fails the test when one exists.
"""

import http.client
import os
import random
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

PROGRAM = "corvane_cmd"
# The option variables of the sanitizers whose reports go to files.
SANITIZER_OPTION_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
SANITIZER_REPORT_PREFIX = ".sanitizer-report"
# What a program directory holds besides the binary and the library.
COPIED_FOLDERS = ("cfg", "www", "cvadmin")


def program_dir_source():
    source = os.environ.get("CORVANE_PROGRAM_DIR")
    if not source:
        raise unittest.SkipTest("CORVANE_PROGRAM_DIR is not set")
    if not os.path.isfile(os.path.join(source, PROGRAM)):
        raise unittest.SkipTest("no %s in %s" % (PROGRAM, source))
    return source


def _ports_below_the_ephemeral_range():
    """Ports the system never hands out to outgoing connections on its own:
    a port chosen there stays free until the server binds it, whatever
    connections the tests running alongside open meanwhile."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return (10000, low) if low - 10000 >= 2000 else None


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A TCP port that is free on the loopback address right now, outside the
    range of the system's own ephemeral ports where there is room for it."""
    span = _ports_below_the_ephemeral_range()
    for _ in range(100 if span else 0):
        port = random.randrange(*span)
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def process_alive(pid):
    """Running and not a zombie (orphans may wait long for their reaper)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Reaped before its entry could be read (ESRCH on the read).
        return False


def wait_until(predicate, timeout=10.0, interval=0.05, message="condition"):
    """Polls predicate until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, message))
        time.sleep(interval)


def port_accepts(port, host="127.0.0.1", family=socket.AF_INET):
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(0.5)
            s.connect((host, port))
            return True
    except OSError:
        return False


def tls_context():
    """A client context for the server's self-signed test certificates."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def write_settings(path, keys):
    with open(path, "w", encoding="utf-8", newline="") as f:
        for key, value in keys.items():
            f.write("%s=%s\r\n" % (key, value))


class CorvaneServer:
    """One copy of the program directory and at most one running server."""

    def __init__(self):
        source = program_dir_source()
        # Words put before the program's path when it is started (a program
        # that sets up the process and then runs the server in its place).
        self.wrapper = []
        self.dir = tempfile.mkdtemp(prefix="corvane-e2e-")
        # Started as root, the server runs scripts as its script user, who
        # must reach the copy (mkdtemp makes it private to its owner).
        os.chmod(self.dir, 0o755)
        for name in os.listdir(source):
            path = os.path.join(source, name)
            if os.path.isfile(path) and (name == PROGRAM or name.startswith("lib")):
                shutil.copy2(path, os.path.join(self.dir, name))
        for folder in COPIED_FOLDERS:
            if os.path.isdir(os.path.join(source, folder)):
                shutil.copytree(os.path.join(source, folder), os.path.join(self.dir, folder))
        # Settings, certificates and logs of the source directory are not the test's.
        for name in ("init.txt", "speed.txt", "webdav.txt", "dns.txt"):
            self.remove("cfg/" + name)
        ssl_dir = os.path.join(self.dir, "cfg", "ssl")
        shutil.rmtree(ssl_dir, ignore_errors=True)
        os.makedirs(os.path.join(ssl_dir, "key"))
        os.makedirs(os.path.join(self.dir, "log"), exist_ok=True)
        self.process = None
        self.http_port = None
        self.https_port = None
        self.extra_pids = []
        self._stdout_path = os.path.join(self.dir, ".stdout")
        self._stderr_path = os.path.join(self.dir, ".stderr")

    def environment(self):
        """The environment of the programs this copy runs: this process's
        environment as it is now, with the sanitizers' options also naming a
        report file, so a report the server writes just before it ends (or
        that a background copy writes) is never lost."""
        env = dict(os.environ)
        log_path = "log_path=" + os.path.join(self.dir, SANITIZER_REPORT_PREFIX)
        for name in SANITIZER_OPTION_VARIABLES:
            env[name] = env[name] + ":" + log_path if env.get(name) else log_path
        return env

    def sanitizer_reports(self):
        """The text of every sanitizer report written so far."""
        reports = []
        for name in sorted(os.listdir(self.dir)):
            if name.startswith(SANITIZER_REPORT_PREFIX):
                reports.append(self.read_file(name, default=""))
        return reports

    # --- files -------------------------------------------------------------

    def path(self, relative):
        return os.path.join(self.dir, relative)

    def write_file(self, relative, content, mode=None):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content.encode("utf-8") if isinstance(content, str) else content
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def read_file(self, relative, default=None):
        try:
            with open(self.path(relative), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            if default is not None:
                return default
            raise

    def exists(self, relative):
        return os.path.exists(self.path(relative))

    def remove(self, relative):
        try:
            os.remove(self.path(relative))
        except FileNotFoundError:
            pass

    def log(self, name):
        """The text of log/<name> ("" when it does not exist yet)."""
        return self.read_file("log/" + name, default="")

    @property
    def stdout(self):
        return self.read_file(".stdout", default="")

    @property
    def stderr(self):
        return self.read_file(".stderr", default="")

    # --- settings ----------------------------------------------------------

    def configure(self, https=False, init=None, speed=None, webdav=None, dns=None):
        """Writes cfg/init.txt for a loopback server on free ports (HTTPS
        only when asked), merged with the given keys, and the other settings
        files when given. Returns the init keys written."""
        self.http_port = free_port()
        keys = {"httpHost": "127.0.0.1", "httpPort": self.http_port}
        if https:
            self.https_port = free_port()
            keys.update({"httpsHost": "127.0.0.1", "httpsPort": self.https_port, "noHTTPS": "false"})
        else:
            keys["noHTTPS"] = "true"
        keys.update(init or {})
        # The suites run as root and their scripts write into the copy, which
        # root owns: they keep running scripts as root (with the warning in
        # log/status.log). Tests of the script user set it to "false". Written
        # last, so the line numbers of the other keys stay as listed.
        keys.setdefault("allowScriptsAsRoot", "true")
        write_settings(self.path("cfg/init.txt"), keys)
        for name, extra in (("speed", speed), ("webdav", webdav), ("dns", dns)):
            if extra is not None:
                write_settings(self.path("cfg/%s.txt" % name), extra)
        return keys

    # --- running -----------------------------------------------------------

    def command(self, *args):
        return self.wrapper + [self.path(PROGRAM)] + [str(a) for a in args]

    def run(self, *args, input=None, timeout=30):
        """Runs the program to its end (usage, version, password dialogue...)."""
        return subprocess.run(self.command(*args), cwd="/", input=input, capture_output=True,
                              timeout=timeout, env=self.environment())

    def start(self, *args, wait_ports=None, timeout=20, stdin=subprocess.DEVNULL, open_files=None):
        """Starts the server in the foreground; waits until the given ports
        (by default the configured HTTP and HTTPS ports) accept connections.
        open_files limits the server's descriptors (soft and hard limit)."""
        assert self.process is None, "server already started"
        out = open(self._stdout_path, "ab")
        err = open(self._stderr_path, "ab")
        limit = None
        if open_files is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        try:
            self.process = subprocess.Popen(self.command(*args), cwd="/", stdin=stdin, stdout=out,
                                            stderr=err, start_new_session=True, env=self.environment(),
                                            preexec_fn=limit)
        finally:
            out.close()
            err.close()
        if wait_ports is None:
            wait_ports = [p for p in (self.http_port, self.https_port) if p]
        for port in wait_ports:
            self.wait_for_port(port, timeout=timeout)
        return self.process

    def wait_for_port(self, port, host="127.0.0.1", timeout=20):
        def ready():
            if self.process is not None and self.process.poll() is not None:
                raise AssertionError("server ended (code %s) before port %s accepted; stdout:\n%s\nstderr:\n%s\n"
                                     "error.log:\n%s" % (self.process.returncode, port, self.stdout,
                                                         self.stderr, self.log("error.log")))
            return port_accepts(port, host)
        wait_until(ready, timeout=timeout, message="port %s to accept" % port)

    def wait_for_exit(self, timeout=20):
        """Waits for the running server to end by itself; returns its exit code."""
        code = self.process.wait(timeout=timeout)
        return code

    def wait_for_log(self, name, text, timeout=20, count=1):
        """Waits until log/<name> (or "stdout") holds text at least count times."""
        def found():
            content = self.stdout if name == "stdout" else self.log(name)
            return content.count(text) >= count
        wait_until(found, timeout=timeout, message="%r in %s" % (text, name))

    def is_running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, timeout=10):
        """Stops the server: control file "stop", then SIGTERM, then SIGKILL."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            try:
                self.write_file("stop", "")
                self.process.wait(timeout=timeout)
            except (subprocess.TimeoutExpired, OSError):
                pass
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if self.process.poll() is not None:
                break
            try:
                os.killpg(self.process.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        code = self.process.returncode
        if self.process.stdin is not None:
            self.process.stdin.close()
        self.process = None
        self.remove("stop")
        return code

    def track_pid(self, pid):
        """A process the server started on its own (a background copy) that
        cleanup must end."""
        self.extra_pids.append(pid)

    def cleanup(self):
        """Stops everything and removes the directory; raises when a
        sanitizer reported something meanwhile."""
        reports = []
        try:
            self.stop()
        finally:
            for pid in self.extra_pids:
                for sig in (signal.SIGTERM, signal.SIGKILL):
                    try:
                        os.kill(pid, sig)
                    except ProcessLookupError:
                        break
                    if _wait_pid_gone(pid, 5):
                        break
            reports = self.sanitizer_reports()
            shutil.rmtree(self.dir, ignore_errors=True)
        if reports:
            raise AssertionError("sanitizer report(s) of the server:\n" + "\n".join(reports))

    # --- clients -----------------------------------------------------------

    def http_request(self, method, path, port=None, headers=None, body=None, timeout=10):
        """One request over a new connection; returns (status, headers, body)."""
        conn = http.client.HTTPConnection("127.0.0.1", port or self.http_port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def http_get(self, path, port=None, headers=None):
        status, _, body = self.http_request("GET", path, port=port, headers=headers)
        return status, body


def _wait_pid_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:
            # Reaps it when it is our child; ignored otherwise.
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        time.sleep(0.05)
    return False


class SharedServerTestCase(unittest.TestCase):
    """One server for every test of the class: new_shared_server() makes it
    and prepare_server(server) writes its files and settings and starts it;
    it is stopped and removed after the last test, or at once when the
    preparation fails."""

    server = None

    @classmethod
    def new_shared_server(cls):
        return CorvaneServer()

    @classmethod
    def prepare_server(cls, server):
        server.configure()
        server.start()

    @classmethod
    def setUpClass(cls):
        cls.server = cls.new_shared_server()
        try:
            cls.prepare_server(cls.server)
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()


class CorvaneTestCase(unittest.TestCase):
    """A test case whose servers are always cleaned up."""

    def new_server(self):
        server = CorvaneServer()
        self.addCleanup(self._cleanup, server)
        return server

    def _cleanup(self, server):
        if self._outcome_failed():
            # Keep what the server said next to the failure.
            print("\n--- stdout ---\n%s\n--- error.log ---\n%s" % (server.stdout[-4000:],
                                                                  server.log("error.log")[-4000:]))
        server.cleanup()

    def _outcome_failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return False
        failures = getattr(result, "failures", []) + getattr(result, "errors", [])
        return any(test is self for test, _ in failures)


def php_version():
    """The version of this machine's PHP (php-cgi), which the server names."""
    global _php_version
    if _php_version is None:
        out = subprocess.run(["php-cgi", "-v"], capture_output=True, timeout=30).stdout.decode()
        _php_version = out.split()[1]
    return _php_version


_php_version = None


def product_short():
    """ "Corvane with PHP 8.2.x": the server's name in short."""
    return "Corvane with PHP " + php_version()


def product():
    """The server's whole name, as the Server header and --version give it."""
    return product_short() + " V2.0 (PHPBuildIn) (SSL) (FTP) (.htaccess) (DNS)"
