"""End-to-end tests of the FastCGI record exchange against a scripted
FastCGI server over TCP: how the request goes out, and answers whose records
arrive cut at awkward places."""

import socket
import struct
import threading
import time
import unittest

import harness

BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 3, 4, 5, 6, 7


def record(kind, content=b"", padding=0):
    return struct.pack(">BBHHBx", 1, kind, 1, len(content), padding) + content + b"\0" * padding


def parse_records(data):
    """(type, content) of each complete record, and the bytes left over."""
    records = []
    while len(data) >= 8:
        _, kind, _, length, padding = struct.unpack(">BBHHBx", data[:8])
        if len(data) < 8 + length + padding:
            break
        records.append((kind, data[8:8 + length]))
        data = data[8 + length + padding:]
    return records, data


def request_complete(records):
    return any(kind == STDIN and not content for kind, content in records)


class ScriptedFastCGIServer:
    """Accepts connections one after another; for each, notes what the first
    receive held and the whole request, then sends the answer in the pieces
    given, pausing between them so they arrive as separate segments."""

    def __init__(self, answer_pieces):
        self.answer_pieces = answer_pieces
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.first_receives = []
        self.requests = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(10)
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                data = connection.recv(65536)
                self.first_receives.append(data)
                records, _ = parse_records(data)
                while data and not request_complete(records):
                    more = connection.recv(65536)
                    if not more:
                        break
                    data += more
                    records, _ = parse_records(data)
                self.requests.append(records)
                try:
                    for index, piece in enumerate(self.answer_pieces):
                        if index:
                            time.sleep(0.02)  # pacing, so that each piece is a segment of its own
                        connection.sendall(piece)
                except OSError:
                    pass  # the client may close once the end record's header is in

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.listener.close()
        self.thread.join(timeout=10)


class FastCGIRecordsTest(harness.CorvaneTestCase):
    def start_with(self, fastcgi):
        server = self.new_server()
        server.write_file("www/page.fcg", "")
        server.write_file("cfg/cgi.txt", ".fcg;FCGI 127.0.0.1:%d\n" % fastcgi.port)
        server.configure(init={"docPath": server.path("www")})
        server.start()
        return server

    def raw_request(self, server, data):
        with socket.create_connection(("127.0.0.1", server.http_port), timeout=10) as client:
            client.sendall(data)
            answer = b""
            while True:
                piece = client.recv(65536)
                if not piece:
                    return answer
                answer += piece

    def test_request_goes_out_in_one_write_with_the_body_already_received(self):
        answer = record(STDOUT, b"Content-Type: text/plain\r\n\r\nok") + record(STDOUT) + record(END_REQUEST, b"\0" * 8)
        fastcgi = ScriptedFastCGIServer([answer])
        self.addCleanup(fastcgi.close)
        server = self.start_with(fastcgi)

        cases = [
            ("GET", b"GET /page.fcg?x=1 HTTP/1.0\r\nHost: a\r\n\r\n", b""),
            ("POST", b"POST /page.fcg HTTP/1.0\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello=world", b"hello=world"),
        ]
        for number, (method, data, body) in enumerate(cases):
            with self.subTest(method=method):
                reply = self.raw_request(server, data)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
                self.assertTrue(reply.endswith(b"\r\n\r\nok"), reply)
                records, rest = parse_records(fastcgi.first_receives[number])
                self.assertEqual(b"", rest)
                kinds = [kind for kind, _ in records]
                self.assertEqual(BEGIN_REQUEST, kinds[0])
                self.assertEqual((STDIN, b""), records[-1], "the request did not arrive in one piece")
                self.assertEqual(body, b"".join(content for kind, content in records if kind == STDIN))
                params = b"".join(content for kind, content in records if kind == PARAMS)
                self.assertIn(b"REQUEST_METHOD" + method.encode(), params)

    def test_answer_records_cut_at_awkward_places_are_reassembled(self):
        answer = (record(STDOUT, b"Status: 201 Made\r\nX-Piece: yes\r\n\r\nfirst-", padding=5)
                  + record(STDERR, b"a warning", padding=3)
                  + record(STDOUT, b"second", padding=2)
                  + record(STDOUT)
                  + record(END_REQUEST, b"\0" * 8))
        cuts = [3, 20, len(answer) - 40, len(answer) - 13, len(answer) - 4]
        pieces = [answer[a:b] for a, b in zip([0] + cuts, cuts + [len(answer)])]
        fastcgi = ScriptedFastCGIServer(pieces)
        self.addCleanup(fastcgi.close)
        server = self.start_with(fastcgi)

        status, headers, body = server.http_request("GET", "/page.fcg")
        self.assertEqual(201, status)
        self.assertEqual("yes", headers.get("X-Piece"))
        self.assertEqual(b"first-second", body)
        self.assertNotIn(b"warning", body)

    def test_error_records_are_logged_bounded_and_cannot_forge_log_lines(self):
        flood = b"x" * 60000
        answer = (record(STDERR, b"first problem\r\n12:00:00: (10.0.0.9) forged line\rthird\n")
                  + record(STDOUT, b"Content-Type: text/plain\r\n\r\nbody")
                  + record(STDERR, flood) + record(STDERR, flood)
                  + record(STDOUT)
                  + record(END_REQUEST, b"\0" * 8))
        fastcgi = ScriptedFastCGIServer([answer])
        self.addCleanup(fastcgi.close)
        server = self.start_with(fastcgi)

        status, _, body = server.http_request("GET", "/page.fcg")
        self.assertEqual((200, b"body"), (status, body))
        script = server.path("www/page.fcg")
        harness.wait_until(lambda: "more bytes not logged" in server.log("error.log"), message="the closing line")
        lines = [line for line in server.log("error.log").splitlines() if line]
        head = "Error output of %s: " % script
        for text in ("first problem", "12:00:00: (10.0.0.9) forged line", "third"):
            self.assertEqual(1, sum(1 for line in lines if line.endswith(head + text)), (text, lines[:5]))
        for line in lines:
            if "forged" in line or "third" in line or "xxxx" in line:
                self.assertIn(head, line, "every line of the error stream is marked as such")
        self.assertLess(len(server.log("error.log")), 24 * 1024)


if __name__ == "__main__":
    unittest.main()
