"""End-to-end tests of script execution: CGI programs, PHP embedded
(PHPBuildIn) and in pooled php-cgi processes (PHPFCGI), and FastCGI servers
reached over TCP. Each class runs one real server with its own cgi.txt."""

import http.client
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import time
import unittest
import unittest.mock
import urllib.parse

import harness

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "scripts")
PYTHON = "/usr/bin/python3"


def php_cgi_program():
    return shutil.which("php-cgi")


process_alive = harness.process_alive


class ScriptServerCase(unittest.TestCase):
    """Starts one server for the class with the fixture scripts below
    /scripts/ of its document root and the class's handler table."""

    CGI_TXT = None  # None keeps the program directory's own cgi.txt
    SPEED = None
    SERVER_ENV = {}  # more variables in the server's own environment

    @classmethod
    def setUpClass(cls):
        cls.server = harness.CorvaneServer()
        try:
            shutil.copytree(FIXTURES, cls.server.path("www/scripts"))
            for name in os.listdir(cls.server.path("www/scripts")):
                if name.endswith(".sh"):
                    path = cls.server.path("www/scripts/" + name)
                    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
            if cls.CGI_TXT is not None:
                cls.server.write_file("cfg/cgi.txt", cls.CGI_TXT)
            cls.prepare(cls.server)
            cls.server.configure(init={"docPath": cls.server.path("www")}, speed=cls.SPEED)
            with unittest.mock.patch.dict(os.environ, cls.SERVER_ENV):
                cls.server.start("--loglevel=2")
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def prepare(cls, server):
        """Hook for classes that need more files before the start."""

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def request(self, method, path, body=None, headers=None, timeout=30):
        return self.server.http_request(method, path, body=body, headers=headers, timeout=timeout)

    def assertLogged(self, text, name="error.log"):
        harness.wait_until(lambda: text in self.server.log(name), timeout=10, message=repr(text))


class CGITest(ScriptServerCase):
    CGI_TXT = ".sh;$\n.py;%s\n" % PYTHON
    SPEED = {"fcgi_gateway_timeout": "1500"}

    @classmethod
    def prepare(cls, server):
        # A script whose file name holds a blank and quotes: it must reach the
        # interpreter as one word.
        shutil.copy(server.path("www/scripts/env.py"), server.path('www/scripts/odd "name".py'))

    def environment(self, path, headers=None):
        status, _, body = self.request("GET", path, headers=headers)
        self.assertEqual(200, status, body)
        variables = {}
        for line in body.decode("utf-8").splitlines():
            name, _, value = line.partition("=")
            variables[name] = value
        return variables

    def test_status_line_headers_and_body(self):
        status, headers, body = self.request("GET", "/scripts/status.sh")
        self.assertEqual(404, status)
        self.assertEqual("yes", headers.get("X-Test"))
        self.assertEqual("text/plain", headers.get("Content-Type"))
        self.assertNotIn("Status", headers)
        self.assertEqual(b"not here\n", body)

    def test_without_content_type_the_answer_is_html(self):
        status, headers, body = self.request("GET", "/scripts/plain.sh")
        self.assertEqual(200, status)
        self.assertEqual("text/html", headers.get("Content-Type"))
        self.assertEqual("1", headers.get("X-Plain"))
        self.assertEqual(b"plain body", body)

    def test_post_body_larger_than_a_pipe_buffer_while_the_program_answers_early(self):
        data = os.urandom(1024 * 1024)
        status, _, body = self.request("POST", "/scripts/echo.py", body=data,
                                       headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(200, status)
        self.assertEqual(200000 + len(data), len(body))
        self.assertEqual(b"P" * 200000, body[:200000])
        self.assertTrue(body[200000:] == data, "the echoed body differs")

    def test_missing_script_is_not_found(self):
        self.assertEqual(404, self.request("GET", "/scripts/no-such-program.sh")[0])

    def test_header_block_above_64_kib_is_a_bad_gateway(self):
        status, _, _ = self.request("GET", "/scripts/big_header.sh")
        self.assertEqual(502, status)

    def test_answer_does_not_wait_for_a_child_left_holding_the_error_output(self):
        started = time.monotonic()
        status, _, body = self.request("GET", "/scripts/background.sh")
        self.assertEqual((200, b"answered"), (status, body))
        self.assertLess(time.monotonic() - started, 1.4)

    def test_error_output_alone_answers_500_with_its_text(self):
        status, headers, body = self.request("GET", "/scripts/stderr_only.sh")
        self.assertEqual(500, status)
        self.assertEqual("text/html", headers.get("Content-Type"))
        self.assertEqual(b"something went wrong\n", body)

    def test_program_running_longer_than_the_gateway_timeout_is_answered_504(self):
        started = time.monotonic()
        status, _, body = self.request("GET", "/scripts/slow.sh")
        self.assertEqual(504, status)
        self.assertIn(b"Max. 1 Seconds", body)
        self.assertLess(time.monotonic() - started, 10)

    def test_cgi_variables_and_no_http_proxy(self):
        variables = self.environment("/scripts/env.py/extra/path?x=1&y=%20",
                                     headers={"Proxy": "http://evil.example:3128/", "X-Custom": "custom value"})
        self.assertNotIn("HTTP_PROXY", variables)
        expected = {
            "GATEWAY_INTERFACE": "CGI/1.1",
            "REQUEST_METHOD": "GET",
            "QUERY_STRING": "x=1&y=%20",
            "SCRIPT_NAME": "/scripts/env.py",
            "PHP_SELF": "/scripts/env.py",
            "SCRIPT_FILENAME": self.server.path("www/scripts/env.py"),
            "PATH_INFO": "/extra/path",
            "PATH_TRANSLATED": self.server.path("www/scripts") + "/extra/path",
            "REQUEST_URI": "/scripts/env.py/extra/path?x=1&y=%20",
            "SERVER_PORT": str(self.server.http_port),
            "REMOTE_ADDR": "127.0.0.1",
            "CONTENT_LENGTH": "0",
            "HTTP_X_CUSTOM": "custom value",
            "SERVER_SOFTWARE": harness.product(),
            "HTTPS": "",
        }
        for name, value in expected.items():
            self.assertEqual(value, variables.get(name), name)
        # The server's own environment is passed on to CGI programs.
        self.assertIn("PATH", variables)

    def test_script_file_name_reaches_the_interpreter_as_one_word(self):
        variables = self.environment("/scripts/" + urllib.parse.quote('odd "name".py'))
        self.assertEqual(repr([self.server.path('www/scripts/odd "name".py')]), variables["ARGV"])


class Latin1FileNamesTest(ScriptServerCase):
    CGI_TXT = ".sh;$\n"
    SPEED = {"convert_cgi_filenames": "latin2"}

    def test_script_name_outside_latin1_is_refused(self):
        status, _, body = self.request("GET", "/scripts/" + urllib.parse.quote("\u65e5.sh"))
        self.assertEqual(400, status)
        self.assertIn(b"Unicode characters found in script filename. Change convert_cgi_filenames in cfg/speed.txt",
                      body)

    def test_latin1_script_names_are_converted(self):
        # The file system holds the name as the one-byte form the setting asks for.
        os.rename(self.server.path("www/scripts/plain.sh").encode(), self.server.path("www/scripts/").encode()
                  + b"caf\xe9.sh")
        status, _, body = self.request("GET", "/scripts/" + urllib.parse.quote("caf\u00e9.sh"))
        self.assertEqual((200, b"plain body"), (status, body))


class PHPBehaviour:
    """What every way of running PHP must do; mixed into a server class."""

    def get_json(self, path, **kwargs):
        status, headers, body = self.request(kwargs.pop("method", "GET"), path, **kwargs)
        self.assertEqual(200, status, body[:2000])
        return json.loads(body)

    def test_get_post_cookies_and_server_variables(self):
        form = urllib.parse.urlencode({"name": "Grüße", "n": "7"})
        answer = self.get_json("/scripts/request.php?a=1&b=x%20y", method="POST", body=form,
                               headers={"Content-Type": "application/x-www-form-urlencoded",
                                        "Cookie": "c1=one; c2=two", "X-Custom": "hi",
                                        "Proxy": "http://evil.example/"})
        self.assertEqual({"a": "1", "b": "x y"}, answer["get"])
        self.assertEqual({"name": "Grüße", "n": "7"}, answer["post"])
        self.assertEqual({"c1": "one", "c2": "two"}, answer["cookie"])
        server = answer["server"]
        self.assertEqual("POST", server["REQUEST_METHOD"])
        self.assertEqual("a=1&b=x%20y", server["QUERY_STRING"])
        self.assertEqual("/scripts/request.php?a=1&b=x%20y", server["REQUEST_URI"])
        self.assertEqual("/scripts/request.php", server["SCRIPT_NAME"])
        self.assertEqual(self.server.path("www/scripts/request.php"), server["SCRIPT_FILENAME"])
        self.assertEqual(str(self.server.http_port), server["SERVER_PORT"])
        self.assertEqual("HTTP/1.1", server["SERVER_PROTOCOL"])
        self.assertEqual("127.0.0.1", server["REMOTE_ADDR"])
        self.assertEqual("hi", server["HTTP_X_CUSTOM"])
        self.assertTrue(server["SERVER_SOFTWARE"].startswith(harness.product_short()))
        self.assertEqual(self.server.path("www"), server["DOCUMENT_ROOT"].rstrip("/"))

    def test_large_post_body(self):
        value = "y" * (3 * 1024 * 1024)
        form = urllib.parse.urlencode({"data": value})
        answer = self.get_json("/scripts/request.php", method="POST", body=form,
                               headers={"Content-Type": "application/x-www-form-urlencoded"})
        import hashlib
        self.assertEqual("len:%d:%s" % (len(value), hashlib.md5(value.encode()).hexdigest()),
                         answer["post"]["data"])

    def test_query_string_of_4000_bytes_reaches_the_script(self):
        answer = self.get_json("/scripts/request.php?q=" + "x" * 4000, headers={"Cookie": "k=v"})
        self.assertEqual({"q": "len:4000"}, answer["get"])
        self.assertEqual({"k": "v"}, answer["cookie"])

    def test_header_and_response_code(self):
        status, headers, body = self.request("GET", "/scripts/headers.php")
        self.assertEqual(201, status)
        self.assertEqual(b"created", body)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.http_port, timeout=10)
        try:
            conn.request("GET", "/scripts/headers.php")
            response = conn.getresponse()
            response.read()
            self.assertEqual(["second"], response.headers.get_all("X-One"))
            cookies = response.headers.get_all("Set-Cookie")
        finally:
            conn.close()
        self.assertEqual(2, len(cookies), cookies)
        self.assertTrue(cookies[0].startswith("c1=one"))
        self.assertTrue(cookies[1].startswith("c2=two"))

    def test_exit_ends_the_script_cleanly(self):
        status, _, body = self.request("GET", "/scripts/exit.php")
        self.assertEqual(200, status)
        self.assertEqual(b"before", body)

    def test_fatal_error_answers_500_and_the_server_goes_on(self):
        status, _, body = self.request("GET", "/scripts/fatal.php")
        self.assertEqual(500, status)
        self.assertNotIn(b"never", body)
        status, _, body = self.request("GET", "/scripts/exit.php")
        self.assertEqual((200, b"before"), (status, body))

    def test_script_that_prints_nothing_answers_200_with_an_empty_body(self):
        status, _, body = self.request("GET", "/scripts/empty.php")
        self.assertEqual(200, status)
        self.assertEqual(b"", body)

    def test_status_is_kept_and_error_output_does_not_reach_the_client(self):
        status, _, body = self.request("GET", "/scripts/stderr.php")
        self.assertEqual(404, status)
        self.assertEqual(b"visible", body)

    def test_missing_script_is_not_found(self):
        self.assertEqual(404, self.request("GET", "/scripts/no-such-page.php")[0])

    def test_edited_script_is_served_anew_at_once(self):
        path = "www/scripts/edited.php"
        # Modified in the past: the cache keeps no file younger than 2 seconds.
        for age, version in ((100, "one"), (50, "two")):
            self.server.write_file(path, "<?php echo '%s';" % version)
            os.utime(self.server.path(path), (time.time() - age, time.time() - age))
            self.assertEqual((200, version.encode()), self.server.http_get("/scripts/edited.php"))

    def test_location_header_redirects(self):
        status, headers, body = self.request("GET", "/scripts/redirect.php")
        self.assertEqual(302, status)
        self.assertEqual("/elsewhere/", headers.get("Location"))

    def test_error_stream_goes_to_the_error_log_with_script_and_client(self):
        status, _, body = self.request("GET", "/scripts/warn.php?m=7f3a")
        self.assertEqual((200, b"done"), (status, body), "the error stream does not stop the answer")
        script = self.server.path("www/scripts/warn.php")
        self.assertLogged("Error output of %s: " % script)
        harness.wait_until(lambda: "Undefined variable" in self.server.log("error.log"), message="the warning")
        lines = [line for line in self.server.log("error.log").splitlines() if script in line]
        marker = [line for line in lines if "marker-7f3a" in line]
        self.assertEqual(1, len(marker), lines)
        self.assertIn("127.0.0.1", marker[0].split(script)[0], "the client is named before the script")
        self.assertTrue(any("PHP Warning" in line and "Undefined variable" in line for line in lines), lines)

    def test_flushed_output_reaches_the_client_while_the_script_runs(self):
        # Chunked on a kept-alive connection, else ended by the close.
        for connection, framing in ((b"keep-alive", b"Transfer-Encoding: chunked"), (b"close", b"Connection: close")):
            with self.subTest(connection=connection):
                head, body, arrived = self.stream(connection)
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                self.assertIn(framing, head)
                self.assertIn(b"line 1\n", body)
                self.assertGreater(arrived[3] - arrived[1], 1.5, "the first line came only with the last")
                if connection == b"keep-alive":
                    self.assertIn(b"\r\nline 1\n\r\n", body, "each flush is a chunk of its own")

    def stream(self, connection):
        """Head, body so far and arrival times of lines 1 and 3 of stream.php."""
        with socket.create_connection(("127.0.0.1", self.server.http_port), timeout=20) as client:
            client.sendall(b"GET /scripts/stream.php HTTP/1.1\r\nHost: a\r\nConnection: %s\r\n\r\n" % connection)
            answer, arrived = b"", {}
            while b"line 3" not in answer:
                piece = client.recv(65536)
                if not piece:
                    break
                answer += piece
                for number in (1, 3):
                    if b"line %d" % number in answer:
                        arrived.setdefault(number, time.monotonic())
        head, _, body = answer.partition(b"\r\n\r\n")
        return head, body, arrived


def engine_processes(server_pid):
    """Process ids of the embedded-engine processes the server started: its
    engine masters and the workers they forked."""
    engines = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        if b"--php-engine" in words and process_alive(int(entry)):
            engines[int(entry)] = parent
    masters = [pid for pid, parent in engines.items() if parent == server_pid]
    return masters + [pid for pid, parent in engines.items() if parent in masters]


class PHPBuildInTest(ScriptServerCase, PHPBehaviour):
    CGI_TXT = ".php;PHPBuildIn\n"
    SPEED = {"fcgi_gateway_timeout": "6000", "keep_alive": "on"}
    SERVER_ENV = {"CORVANE_ENGINE_MARKER": "engine-sees-it"}

    def test_engine_processes_keep_the_server_environment(self):
        # As the engine has always run inside the server, its scripts see
        # the server's environment through getenv (never in $_SERVER).
        answer = self.get_json("/scripts/environment.php")
        self.assertEqual("engine-sees-it", answer["getenv"].get("CORVANE_ENGINE_MARKER"))
        self.assertNotIn("CORVANE_ENGINE_MARKER", answer["server"])

    def test_slow_requests_run_at_the_same_time(self):
        answers = []

        def fetch():
            answers.append(self.request("GET", "/scripts/sleep.php?s=2"))

        import threading
        started = time.monotonic()
        threads = [threading.Thread(target=fetch) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        elapsed = time.monotonic() - started
        self.assertEqual([200, 200], [status for status, _, _ in answers], answers)
        pids = {body for _, _, body in answers}
        self.assertEqual(2, len(pids), "both ran in one engine process: %r" % pids)
        self.assertLess(elapsed, 3.5, "the two 2-second requests ran one after the other")

    def test_script_that_requests_its_own_server_answers_promptly(self):
        started = time.monotonic()
        status, _, body = self.request("GET", "/scripts/selfcall.php?page=exit.php")
        self.assertEqual((200, b"outer[before]"), (status, body))
        self.assertLess(time.monotonic() - started, 5)

    def test_client_that_leaves_does_not_cost_the_engine_process(self):
        self.assertEqual(200, self.request("GET", "/scripts/exit.php")[0])
        before = engine_processes(self.server.process.pid)
        client = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=10)
        client.sendall(b"GET /scripts/large.php?ms=500 HTTP/1.1\r\nHost: a\r\n\r\n")
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        client.close()  # a reset: the server's writes of the answer fail
        time.sleep(2)
        status, _, body = self.request("GET", "/scripts/large.php")
        self.assertEqual((200, 4 * 1024 * 1024), (status, len(body)))
        self.assertEqual([], [pid for pid in before if not process_alive(pid)], "an engine process was ended")

    def test_killed_and_timed_out_engine_processes_are_replaced(self):
        self.assertEqual((200, b"before"), self.server.http_get("/scripts/exit.php"))
        running = engine_processes(self.server.process.pid)
        self.assertTrue(running, "no engine process found")
        for pid in running:
            os.kill(pid, signal.SIGKILL)
        harness.wait_until(lambda: not any(process_alive(pid) for pid in running), message="engines to end")
        self.assertEqual((200, b"before"), self.server.http_get("/scripts/exit.php"))

        # The new master forks its workers while the first one answers: wait
        # for all of them, so that the one that runs into the limit is known.
        def all_engines_up():
            pids = engine_processes(self.server.process.pid)
            return pids if len(pids) >= len(running) else None

        before = harness.wait_until(all_engines_up, message="the new engine master and its workers")
        started = time.monotonic()
        status, _, body = self.request("GET", "/scripts/sleep.php?s=60")
        self.assertEqual(504, status, body)
        self.assertLess(time.monotonic() - started, 30)
        # The engine that ran into the limit was ended, not left sleeping.
        harness.wait_until(lambda: not all(process_alive(pid) for pid in before),
                           message="the timed-out engine to end")
        self.assertEqual((200, b"before"), self.server.http_get("/scripts/exit.php"))

    def test_opcode_cache_serves_scripts_and_the_engine_keeps_its_name(self):
        for _ in range(2):
            status, _, body = self.request("GET", "/scripts/opcache.php")
            self.assertEqual(200, status, body)
        answer = json.loads(body)
        if not answer["loaded"]:
            self.skipTest("the opcode cache is not loaded (a sanitizer build loads no shared extensions)")
        self.assertEqual({"sapi": "Corvane", "sapi_name": "Corvane", "enabled": True, "cached": True},
                         {key: answer[key] for key in ("sapi", "sapi_name", "enabled", "cached")})

    def test_execution_is_logged(self):
        self.request("GET", "/scripts/empty.php")
        harness.wait_until(lambda: "(PHPBuildIn)" in self.server.stdout, message="Execute line")
        self.assertIn("Execute: %s (PHPBuildIn)" % self.server.path("www/scripts/empty.php"), self.server.stdout)
        self.assertIn("Script execution time = ", self.server.stdout)


@unittest.skipUnless(php_cgi_program(), "php-cgi is not installed")
class PHPFCGITest(ScriptServerCase, PHPBehaviour):
    CGI_TXT = ".php;PHPFCGI\n"
    SPEED = {"fcgi_processes": "2", "fcgi_gateway_timeout": "20000", "keep_alive": "on",
             "fcgi_pass_env": "CORVANE_SITE_MODE, CORVANE_NOT_SET"}
    SERVER_ENV = {"CORVANE_SECRET_MARKER": "server-only-value", "CORVANE_SITE_MODE": "staging", "LC_TIME": "C",
                  "PHP_FCGI_MAX_REQUESTS": "1000"}

    def test_pooled_processes_see_nothing_of_the_server_environment(self):
        answer = self.get_json("/scripts/environment.php")
        for view in ("getenv", "env", "server"):
            seen = answer[view] or {}
            with self.subTest(view=view):
                self.assertNotIn("CORVANE_SECRET_MARKER", seen)
                self.assertNotIn("server-only-value", json.dumps(seen))
                self.assertNotIn("HOME", seen)
        # PHP_FCGI_CHILDREN is the pool's own: the number of workers its master forks.
        passed = (("PATH", os.environ.get("PATH")), ("LC_TIME", "C"), ("PHP_FCGI_MAX_REQUESTS", "1000"),
                  ("PHP_FCGI_CHILDREN", "2"), ("CORVANE_SITE_MODE", "staging"))  # the last one named by fcgi_pass_env
        for name, value in passed:
            self.assertEqual(value, answer["getenv"].get(name), name)
        self.assertNotIn("CORVANE_NOT_SET", answer["getenv"])
        self.assertEqual("/scripts/environment.php", answer["server"]["SCRIPT_NAME"])


@unittest.skipUnless(php_cgi_program(), "php-cgi is not installed")
class FastCGIOverTCPTest(ScriptServerCase):
    @classmethod
    def prepare(cls, server):
        cls.fcgi_port = harness.free_port()
        cls.refused_port = harness.free_port()
        cls.fcgi = subprocess.Popen([php_cgi_program(), "-c", server.path("cfg/php.ini"),
                                     "-b", "127.0.0.1:%d" % cls.fcgi_port],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server.track_pid(cls.fcgi.pid)
        harness.wait_until(lambda: harness.port_accepts(cls.fcgi_port), message="php-cgi to listen")
        server.write_file("www/scripts/gone.refused", "")
        server.write_file("cfg/cgi.txt", ".php;FCGI 127.0.0.1:%d\n.refused;FCGI 127.0.0.1:%d\n"
                          % (cls.fcgi_port, cls.refused_port))

    @classmethod
    def tearDownClass(cls):
        try:
            cls.fcgi.kill()
            cls.fcgi.wait(timeout=10)
        finally:
            super().tearDownClass()

    def test_fastcgi_server_over_tcp_answers(self):
        status, headers, body = self.request("GET", "/scripts/request.php?via=tcp")
        self.assertEqual(200, status, body)
        self.assertEqual({"via": "tcp"}, json.loads(body)["get"])
        status, _, body = self.request("GET", "/scripts/headers.php")
        self.assertEqual((201, b"created"), (status, body))

    def test_refused_target_names_host_and_port(self):
        status, _, body = self.request("GET", "/scripts/gone.refused")
        self.assertEqual(500, status)
        text = "FCGI connection via TCP/IP failed: 127.0.0.1:%d" % self.refused_port
        self.assertIn(text.encode(), body)
        self.assertLogged(text)


@unittest.skipUnless(php_cgi_program(), "php-cgi is not installed")
class SampleSiteTest(ScriptServerCase):
    """The program directory as the build assembles it runs PHP out of the box."""

    def test_sample_php_page(self):
        status, headers, body = self.request("GET", "/info.php?name=Bob")
        self.assertEqual(200, status, body[:2000])
        self.assertIn(b"Hello, Bob!", body)
        self.assertTrue(headers.get("Content-Type", "").startswith("text/html"))


if __name__ == "__main__":
    unittest.main()
