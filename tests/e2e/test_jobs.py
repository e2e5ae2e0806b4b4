"""The job runner end to end: cfg/crontab.txt read by the real corvane_cmd,
command jobs, URL jobs against a local HTTP server and against the server's
own HTTPS listener, and the start, restart, stop and shutdown events.

Time: the runner's test clock (CORVANE_JOB_CLOCK, CORVANE_JOB_PASS_MS) makes
its first pass see a chosen local time and each later pass one minute more,
with passes a fraction of a second apart. Without it the first pass after a
start still runs at once, which is all the URL and event tests need."""

import contextlib
import http.server
import os
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness


@contextlib.contextmanager
def environment(**values):
    """Variables the server started inside the block inherits."""
    saved = {key: os.environ.get(key) for key in values}
    os.environ.update({key: str(value) for key, value in values.items()})
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def echo_job(schedule, label, target="log/ran.txt"):
    return '%s exec sh -c "echo %s >> %s"' % (schedule, label, target)


def lines(server, relative):
    return server.read_file(relative, default="").split()


class Schedule(harness.CorvaneTestCase):
    def test_fields_steps_weekday_and_month_on_the_test_clock(self):
        server = self.new_server()
        server.configure()
        # Passes see Sunday 2026-01-04 02:55:30, 02:56:30, ... 03:01:30, ...
        server.write_file("cfg/crontab.txt", "\r\n".join([
            "# a comment, and an empty line",
            "",
            echo_job("*/2 2 * * *", "step"),            # 02:56 and 02:58
            echo_job("57 2 * * *", "fixed"),
            echo_job("58\t2 * * 0", "sunday"),
            echo_job("58 2 * * 1", "monday"),
            echo_job("59 2 * 1 *", "january"),
            echo_job("59 2 * 2 *", "february"),
            echo_job("0 3 */2 * *", "evenday"),         # the 4th
            echo_job("0 3 */3 * *", "thirdday"),
            echo_job("* 2 * * *", "star"),              # every minute from 02:55 to 02:59
            "56 2 * * * exec sleep 0.6",                # holds the runner for minutes of the test clock
            echo_job("0 */3 * */1 *", "threehours"),    # 03:00
            "0 0 * * exec",
            echo_job("1 3 * * *", "done", "log/done.txt"),
        ]) + "\r\n")
        with environment(CORVANE_JOB_CLOCK="2026-01-04 02:55:30", CORVANE_JOB_PASS_MS=150):
            server.start()
        harness.wait_until(lambda: server.exists("log/done.txt"), timeout=30, message="the 03:01 job")
        self.assertEqual(sorted(lines(server, "log/ran.txt")),
                         sorted(["step", "fixed", "step", "sunday", "january", "evenday", "threehours"] +
                                ["star"] * 5))
        self.assertIn("Invalid crontab: 0 0 * * exec\n", server.log("error.log"))
        self.assertIn('Cronjob executed: sh -c "echo fixed >> log/ran.txt"\n', server.log("status.log"))

    def test_edits_take_effect_without_restart(self):
        server = self.new_server()
        server.configure()
        with environment(CORVANE_JOB_CLOCK="2026-01-04 10:00:00", CORVANE_JOB_PASS_MS=150):
            server.start()
        server.wait_for_log("current_status.log", "fcgi_processes")
        server.write_file("cfg/crontab.txt", echo_job("*/1 * * * *", "edited") + "\n")
        harness.wait_until(lambda: "edited" in lines(server, "log/ran.txt"), timeout=20,
                           message="the job added while running")

    def test_process_timeout_is_reported_and_other_jobs_still_run(self):
        server = self.new_server()
        server.configure(speed={"cronjob_timeout": 300})
        server.write_file("cfg/crontab.txt", "\n".join([
            "*/1 * * * * exec sleep 30",
            "*/1 * * * * exec no-such-program-here",
            echo_job("*/1 * * * *", "after"),
        ]) + "\n")
        server.start()
        harness.wait_until(lambda: "after" in lines(server, "log/ran.txt"), timeout=20, message="the last job")
        errors = server.log("error.log")
        self.assertIn("Process Timeout: sleep 30", errors)
        self.assertIn("Cannot create process: no-such-program-here", errors)
        # The timed-out child ends with the runner at the stop.
        self.assertEqual(server.stop(), 0)


class Events(harness.CorvaneTestCase):
    def event_crontab(self, server):
        server.write_file("cfg/crontab.txt", "\n".join([
            echo_job("@startup * * * *", "startup", "log/events.txt"),
            echo_job("@start * * * *", "start", "log/events.txt"),
            echo_job("@stop * * * *", "stop", "log/events.txt"),
            echo_job("@shutdown * * * *", "shutdown", "log/events.txt"),
            echo_job("@start 3 * * *", "start-at-three", "log/events.txt"),
        ]) + "\n")

    def test_start_restart_stop_and_shutdown(self):
        server = self.new_server()
        server.configure()
        self.event_crontab(server)
        # 02:xx: the event job limited to hour 3 stays out.
        with environment(CORVANE_JOB_CLOCK="2026-01-04 02:00:00"):
            server.start()
        harness.wait_until(lambda: lines(server, "log/events.txt") == ["startup", "start"], timeout=20,
                           message="the start events")
        # A restart file of the first four seconds of a run counts as a
        # leftover and is removed; later ones are honoured.
        time.sleep(5)
        server.write_file("restart", "")
        server.wait_for_log("status.log", "Restart signal received", timeout=30)
        harness.wait_until(lambda: lines(server, "log/events.txt") == ["startup", "start", "stop", "start"],
                           timeout=30, message="the restart's stop and start events")
        self.assertEqual(server.stop(), 0)
        self.assertEqual(lines(server, "log/events.txt"),
                         ["startup", "start", "stop", "start", "stop", "shutdown"])

    def test_termination_signal_is_the_end_of_the_server(self):
        server = self.new_server()
        server.configure()
        self.event_crontab(server)
        # The crontab has a start job for hour 3 only: a test clock keeps a
        # run between 03:00 and 03:59 from seeing it.
        with environment(CORVANE_JOB_CLOCK="2026-01-04 02:00:00"):
            server.start()
        harness.wait_until(lambda: lines(server, "log/events.txt") == ["startup", "start"], timeout=20,
                           message="the start events")
        os.killpg(server.process.pid, signal.SIGTERM)
        server.wait_for_exit(timeout=20)
        self.assertEqual(lines(server, "log/events.txt"), ["startup", "start", "stop", "shutdown"])

    def test_jobs_in_progress_run_to_their_end_when_the_server_stops(self):
        """A command job of the runner and the stop jobs after it keep
        running past the moment the server is asked to end; they are not cut
        off with the thread that started them."""
        server = self.new_server()
        server.configure()
        server.write_file("cfg/crontab.txt", "\n".join([
            '*/1 * * * * exec sh -c "echo started >> log/pass.txt; sleep 2; echo finished >> log/pass.txt"',
            '@shutdown * * * * exec sh -c "sleep 2; echo finished >> log/shutdown.txt"',
        ]) + "\n")
        server.start()
        harness.wait_until(lambda: lines(server, "log/pass.txt") == ["started"], timeout=20,
                           message="the job to start")
        os.killpg(server.process.pid, signal.SIGTERM)
        server.wait_for_exit(timeout=30)
        self.assertEqual(lines(server, "log/pass.txt"), ["started", "finished"])
        self.assertEqual(lines(server, "log/shutdown.txt"), ["finished"])


BINARY = bytes(range(256)) * 64


class JobPeer(http.server.BaseHTTPRequestHandler):
    """The other side of the URL jobs."""
    protocol_version = "HTTP/1.1"
    requests = []

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        JobPeer.requests.append(self.path)
        port = self.server.server_address[1]
        path = self.path
        if path == "/r1":
            self.send(301, b"moved", [("Location", "/r2")])
        elif path == "/r2":
            self.send(301, b"moved", [("Location", "http://127.0.0.1:%d/dir/r3" % port)])
        elif path == "/dir/r3":
            self.send(301, b"moved", [("Location", "final?x=1")])
        elif path == "/dir/final?x=1":
            self.send(200, b"the end of the chain")
        elif path.startswith("/loop/"):
            n = int(path[len("/loop/"):])
            self.send(301, b"loop %d" % n, [("Location", "/loop/%d" % (n + 1))])
        elif path == "/found":
            self.send(302, b"not followed", [("Location", "/dir/final?x=1")])
        elif path == "/binary":
            self.send(200, BINARY, [("Content-Type", "application/octet-stream")])
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (BINARY[:1000], b"\r\n0\r\n", BINARY[1000:]):
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"partial")
            self.close_connection = True
        elif path == "/hold":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"partial")
            self.wfile.flush()
            time.sleep(20)
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"partial")
            self.wfile.flush()
            time.sleep(3)
        else:
            self.send(404, b"no such thing")


class URLJobs(harness.CorvaneTestCase):
    def start_peer(self, tls_context=None):
        JobPeer.requests = []
        peer = http.server.ThreadingHTTPServer(("127.0.0.1", 0), JobPeer)
        peer.daemon_threads = True
        if tls_context is not None:
            peer.socket = tls_context.wrap_socket(peer.socket, server_side=True)
        thread = threading.Thread(target=peer.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(peer.server_close)
        self.addCleanup(peer.shutdown)
        return "http://127.0.0.1:%d" % peer.server_address[1]

    def self_signed_context(self, names):
        """A TLS server context with a throw-away self-signed certificate for
        a name no job uses; the names that clients indicate go into names."""
        folder = tempfile.mkdtemp(prefix="corvane-jobs-tls-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=unrelated.test", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.sni_callback = lambda sock, name, ctx: names.append(name)
        return context

    def test_https_indicates_the_host_name_and_takes_any_certificate(self):
        names = []
        port = int(self.start_peer(self.self_signed_context(names)).rsplit(":", 1)[1])
        server = self.new_server()
        server.configure(speed={"cronjob_http_timeout": 700})
        server.write_file("log/tls-stall.bin", "previous")
        server.write_file("cfg/crontab.txt", "\n".join([
            "*/1 * * * * https://localhost:%d/binary log/by-name.bin" % port,
            "*/1 * * * * https://127.0.0.1:%d/dir/r3 log/by-address.txt" % port,
            "*/1 * * * * https://127.0.0.1:%d/stall log/tls-stall.bin" % port,
            echo_job("*/1 * * * *", "done", "log/done.txt"),
        ]) + "\n")
        server.start()
        harness.wait_until(lambda: server.exists("log/done.txt"), timeout=30, message="the last job")
        # A stalled TLS server is a failure too, not the end of a shorter body.
        errors = server.log("error.log").splitlines()
        self.assertEqual(len(errors), 1, errors)
        self.assertRegex(errors[0], r"^[^(]*: Read timeout[^(]*$")
        with open(server.path("log/tls-stall.bin"), "rb") as f:
            self.assertEqual(f.read(), b"previous")
        with open(server.path("log/by-name.bin"), "rb") as f:
            self.assertEqual(f.read(), BINARY)
        # The redirect keeps the protocol, host and port of the URL that sent it.
        with open(server.path("log/by-address.txt"), "rb") as f:
            self.assertEqual(f.read(), b"the end of the chain")
        # A name is indicated, an address is not.
        self.assertEqual(names, ["localhost", None, None, None])

    def test_redirects_bodies_and_failures(self):
        base = self.start_peer()
        server = self.new_server()
        server.configure(speed={"cronjob_http_timeout": 700})
        server.write_file("log/stall.bin", "previous")
        server.write_file("log/short.bin", "previous")
        server.write_file("log/missing.txt", "previous")
        server.write_file("cfg/crontab.txt", "\n".join([
            "*/1 * * * * %s/r1 log/chain.txt" % base,
            "*/1 * * * * %s/loop/0 log/loop.txt" % base,
            "*/1 * * * * %s/found log/found.txt" % base,
            "*/1 * * * * %s/missing log/missing.txt" % base,
            "*/1 * * * * %s/binary log/binary.bin" % base,
            "*/1 * * * * %s/chunked log/chunked.bin" % base,
            "*/1 * * * * %s/stall log/stall.bin" % base,
            "*/1 * * * * %s/short log/short.bin" % base,
            "*/1 * * * * http://127.0.0.1:%d/ log/refused.txt" % harness.free_port(),
            "*/1 * * * * %s/binary" % base,
            "*/1 * * * * gopher://127.0.0.1/ log/gopher.txt",
            echo_job("*/1 * * * *", "done", "log/done.txt"),
        ]) + "\n")
        server.start()
        harness.wait_until(lambda: server.exists("log/done.txt"), timeout=30, message="the last job")

        def content(name):
            with open(server.path(name), "rb") as f:
                return f.read()

        status = server.log("status.log")
        errors = server.log("error.log")
        # 301s are followed, relative Locations against the URL that sent them.
        self.assertEqual(content("log/chain.txt"), b"the end of the chain")
        self.assertIn("Cronjob executed: %s/dir/final?x=1 log/chain.txt\n" % base, status)
        # Five requests at most; only a 2xx answer counts as executed and
        # replaces the output file, any other is logged with its status.
        self.assertEqual([p for p in JobPeer.requests if p.startswith("/loop/")],
                         ["/loop/%d" % n for n in range(5)])
        self.assertFalse(server.exists("log/loop.txt"))
        self.assertIn("Cronjob failed: %s/loop/4 answered with status 301\n" % base, errors)
        self.assertFalse(server.exists("log/found.txt"))
        self.assertIn("Cronjob failed: %s/found answered with status 302\n" % base, errors)
        self.assertEqual(content("log/missing.txt"), b"previous")
        self.assertIn("Cronjob failed: %s/missing answered with status 404\n" % base, errors)
        self.assertNotIn("Cronjob executed: %s/missing" % base, status)
        # Whole bodies, NUL bytes included; chunks decoded.
        self.assertEqual(content("log/binary.bin"), BINARY)
        self.assertEqual(content("log/chunked.bin"), BINARY[:1000] + b"\r\n0\r\n" + BINARY[1000:])
        # A server that stalls: the error is logged and the old file stays.
        self.assertIn("Read timeout", errors)
        self.assertEqual(content("log/stall.bin"), b"previous")
        self.assertFalse(server.exists("log/stall.bin.part"))
        # So does one that closes before the body it announced is complete.
        self.assertIn("Incomplete HTTP-Body", errors)
        self.assertEqual(content("log/short.bin"), b"previous")
        self.assertIn("Cannot connect to 127.0.0.1:", errors)
        self.assertFalse(server.exists("log/refused.txt"))
        self.assertIn("Cronjob executed: %s/binary \n" % base, status)
        self.assertIn("protocol not supported", errors)
        self.assertNotIn("(id=", errors)
        self.assertFalse(server.exists("log/gopher.txt"))

    def test_stop_cuts_off_a_fetch_in_progress(self):
        base = self.start_peer()
        server = self.new_server()
        server.configure()
        server.write_file("log/hold.txt", "previous")
        server.write_file("cfg/crontab.txt", "*/1 * * * * %s/hold log/hold.txt\n" % base)
        server.start()
        harness.wait_until(lambda: "/hold" in JobPeer.requests, timeout=20, message="the fetch")
        # The stop does not wait for the hour-long receive timeout.
        self.assertEqual(server.stop(timeout=15), 0)
        self.assertIn("Request aborted", server.log("error.log"))
        self.assertEqual(server.read_file("log/hold.txt"), "previous")

    def test_https_job_against_the_server_itself(self):
        server = self.new_server()
        server.configure(https=True, init={"docPath": "www"})
        server.write_file("cfg/crontab.txt",
                          "*/1 * * * * https://localhost:%d/index.html log/self.html\n" % server.https_port)
        server.start()
        server.wait_for_log("status.log", "Cronjob executed: https://localhost:%d/index.html log/self.html"
                            % server.https_port, timeout=30)
        with open(server.path("www/index.html"), "rb") as f:
            expected = f.read()
        with open(server.path("log/self.html"), "rb") as f:
            self.assertEqual(f.read(), expected)
        self.assertEqual(server.log("error.log"), "")


if __name__ == "__main__":
    unittest.main()
