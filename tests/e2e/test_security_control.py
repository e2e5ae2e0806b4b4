"""The control loop against a server that runs out of descriptors: idle
connections take every descriptor, the exhaustion is logged once, clients
that come meanwhile are closed at once, and the control file "stop" still
ends the server."""

import os
import socket
import time
import unittest

import harness

OUT_OF_DESCRIPTORS = "Out of file descriptors"


class DescriptorExhaustionTest(harness.CorvaneTestCase):
    # The undefined-behaviour checker tests whether memory is readable
    # through a pipe; with no descriptor left it reports objects as invalid.
    @unittest.skipIf("ASAN_OPTIONS" in os.environ,
                     "the address and undefined-behaviour checkers need descriptors of their own")
    def test_stop_is_honoured_and_the_episode_logged_once(self):
        server = self.new_server()
        server.configure(speed={"threads": 2})
        server.write_file("page.html", "a page")
        server.start(open_files=128)
        clients = []
        try:
            # Far more idle connections than the server has descriptors.
            for _ in range(300):
                clients.append(socket.create_connection(("127.0.0.1", server.http_port), timeout=5))
            server.wait_for_log("error.log", OUT_OF_DESCRIPTORS)
            # A client that comes now is closed at once, not left waiting.
            with socket.create_connection(("127.0.0.1", server.http_port), timeout=5) as late:
                late.settimeout(5)
                try:
                    self.assertEqual(late.recv(100), b"")
                except ConnectionResetError:
                    pass
            # A request on a connection held before: its file cannot be
            # opened either (503, not 404); the same episode, no more lines.
            clients[0].sendall(b"GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n")
            head = clients[0].recv(100)
            self.assertTrue(head.startswith(b"HTTP/1.1 503 "), head)
            time.sleep(1.5)  # more failed accepts in the same episode
            server.write_file("stop", "")
            self.assertEqual(server.wait_for_exit(timeout=15), 0)
        finally:
            for client in clients:
                client.close()
        error_log = server.log("error.log")
        self.assertEqual(error_log.count(OUT_OF_DESCRIPTORS), 1, error_log[-3000:])
        self.assertIn("open file limit 128", error_log)
        self.assertIn("Stop signal received", server.log("status.log"))
        self.assertNotIn("Uncaught exception", server.stderr)


class FailedLogWriteTest(harness.CorvaneTestCase):
    def test_control_loop_survives_an_unwritable_log_folder(self):
        server = self.new_server()
        server.configure()
        server.start()
        # The log folder goes away: every log line and snapshot fails.
        logs = server.path("log")
        os.rename(logs, server.path("log.moved"))
        with open(logs, "w") as f:
            f.write("not a folder")

        def put_back():
            os.remove(logs)
            os.rename(server.path("log.moved"), logs)
        self.addCleanup(put_back)
        # A restart file of the first seconds is taken for a leftover.
        time.sleep(5)
        server.write_file("restart", "")
        harness.wait_until(lambda: "Restart signal received" in server.stderr, timeout=20,
                           message="the restart line on the error stream")
        server.wait_for_port(server.http_port)
        time.sleep(1)
        server.remove("restart")
        server.write_file("stop", "")
        self.assertEqual(server.wait_for_exit(timeout=20), 0)
        self.assertIn("Stop signal received", server.stderr)
        self.assertNotIn("Uncaught exception", server.stderr)


if __name__ == "__main__":
    unittest.main()
