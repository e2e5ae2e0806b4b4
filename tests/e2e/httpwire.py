"""Raw HTTP/1.1 over a socket for the end-to-end tests of request handling:
sends bytes exactly as given and reads responses without the corrections a
full client makes, so framing faults (a chunk too many, a body left over, a
missing last chunk) show up. Standard library only."""

import socket
import zlib


class WireResponse:
    def __init__(self, status, reason, headers, body, chunks):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value), as received
        self.body = body        # the body after removing the chunked framing
        self.chunks = chunks    # the chunk sizes when chunked, else None

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_all(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def inflated(self):
        """The body of a "Content-Encoding: deflate" answer, decoded."""
        decoder = zlib.decompressobj(-15)
        data = decoder.decompress(self.body) + decoder.flush()
        if not decoder.eof:
            raise AssertionError("deflate stream has no final block")
        trailer = decoder.unused_data
        if len(trailer) != 4 or int.from_bytes(trailer, "big") != zlib.adler32(data):
            raise AssertionError("deflate stream lacks its Adler-32 trailer (%r)" % trailer)
        return data


class Connection:
    """One client connection that may carry several requests."""

    def __init__(self, port, host="127.0.0.1", timeout=10, family=socket.AF_INET, wrap=None):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        if wrap is not None:
            self.sock = wrap(self.sock)
        self.reader = self.sock.makefile("rb")

    def close(self):
        try:
            self.reader.close()
        finally:
            self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def request(self, method, path, headers=None, body=b"", version="HTTP/1.1"):
        head = "%s %s %s\r\n" % (method, path, version)
        for name, value in (headers or {}).items():
            head += "%s: %s\r\n" % (name, value)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.send(head.encode("latin-1") + b"\r\n" + (body or b""))

    def _line(self):
        line = self.reader.readline(65536)
        if not line:
            raise ConnectionError("connection closed")
        return line.rstrip(b"\r\n").decode("latin-1")

    def read_response(self, method="GET"):
        status_line = self._line()
        version, status, reason = (status_line.split(" ", 2) + [""])[:3]
        if not version.startswith("HTTP/"):
            raise AssertionError("not a status line: %r" % status_line)
        headers = []
        while True:
            line = self._line()
            if line == "":
                break
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        response = WireResponse(int(status), reason, headers, b"", None)
        code = response.status
        if method == "HEAD" or code == 304 or code == 204 or code < 200:
            return response
        if (response.header("Transfer-Encoding") or "").lower() == "chunked":
            response.chunks = []
            body = b""
            while True:
                size = int(self._line().split(";")[0], 16)
                response.chunks.append(size)
                if size == 0:
                    if self._line() != "":
                        raise AssertionError("no CR LF after the last chunk")
                    break
                body += self.reader.read(size)
                if self.reader.read(2) != b"\r\n":
                    raise AssertionError("chunk not followed by CR LF")
            response.body = body
        elif response.header("Content-Length") is not None:
            length = int(response.header("Content-Length"))
            response.body = self.reader.read(length)
            if len(response.body) != length:
                raise AssertionError("body shorter than Content-Length")
        else:
            response.body = self.reader.read()
        return response

    def is_closed(self, timeout=3.0):
        """True when the server has closed the connection (nothing more comes)."""
        self.sock.settimeout(timeout)
        try:
            return self.reader.read(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True


def exchange(port, data, timeout=10):
    """Sends raw bytes on a new connection and returns the first response."""
    with Connection(port, timeout=timeout) as conn:
        conn.send(data)
        return conn.read_response()
