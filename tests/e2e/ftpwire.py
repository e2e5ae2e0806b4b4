"""Helpers of the FTP end-to-end tests: an FTP service set up in a test
server's program directory (cfg/ftp.txt, cfg/ftpuser.txt with a SHA-512 crypt
hash made by mkpasswd), a raw control connection that shows every reply as
sent, and ftplib's TLS client without certificate checks. Standard library
plus the Debian tools the tests drive."""

import ftplib
import os
import socket
import subprocess

import harness

PASSWORD = "s3cret pass"
_hash_cache = {}


def sha512_hash(password):
    """A "$6$" hash of password, as an operator makes it for cfg/ftpuser.txt."""
    if password not in _hash_cache:
        result = subprocess.run(["mkpasswd", "-m", "sha-512", "--stdin"], input=password.encode(),
                                capture_output=True, check=True)
        _hash_cache[password] = result.stdout.decode().strip()
    return _hash_cache[password]


def setup_ftp(server, users=None, **keys):
    """Writes init.txt (HTTP only), cfg/ftp.txt on a free port and
    cfg/ftpuser.txt. users maps a name to (password, home) with home relative
    to the program directory (created). Returns the FTP port."""
    server.configure()
    port = harness.free_port()
    settings = {"enableFTPServer": "true", "ftpHost": "127.0.0.1", "ftpPort": port,
                "parallelRequests": 4, "pasvPortFrom": harness.free_port()}
    settings.update(keys)
    harness.write_settings(server.path("cfg/ftp.txt"), settings)
    lines = ["# name; hash; home directory"]
    for name, (password, home) in (users or {}).items():
        if home:
            os.makedirs(server.path(home), exist_ok=True)
        lines.append("%s ; %s ; %s" % (name, sha512_hash(password), home))
    server.write_file("cfg/ftpuser.txt", "\r\n".join(lines) + "\r\n")
    server.ftp_port = port
    return port


def start(server, *args):
    server.start("--loglevel=2", *args, wait_ports=[server.http_port, server.ftp_port])


def served_control(port, **kwargs):
    """A control connection that a worker serves: right after the start, or
    while a worker is still finishing an earlier connection (the harness's
    port probe, for one), a client may be told "421 Too many connections"."""
    def attempt():
        control = Control(port, **kwargs)
        if control.greeting.startswith("220-"):
            return control
        control.close()
        return None
    return harness.wait_until(attempt, timeout=10, message="a served FTP connection")


tls_context = harness.tls_context


def ftplib_tls(port, user, password, passive=True):
    client = ftplib.FTP_TLS(context=tls_context(), timeout=20)
    client.connect("127.0.0.1", port)
    client.login(user, password)
    client.prot_p()
    client.set_pasv(passive)
    return client


class Control:
    """A plain control connection that reads replies exactly as sent."""

    def __init__(self, port, timeout=10, source=None, host="127.0.0.1"):
        self.host = host
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.file = self.sock.makefile("rb")
        self.greeting = self.reply()

    def close(self):
        try:
            self.file.close()
        finally:
            self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def reply(self):
        """One reply, multi-line replies joined with CR LF; "" when the server closed."""
        lines = []
        while True:
            raw = self.file.readline()
            if not raw:
                return "\r\n".join(lines)
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            lines.append(line)
            if len(line) >= 4 and line[:3].isdigit() and line[3] == " ":
                if len(lines) == 1 or line[:3] == lines[0][:3]:
                    return "\r\n".join(lines)

    def send(self, line):
        self.sock.sendall(line.encode("utf-8") + b"\r\n")

    def cmd(self, line):
        self.send(line)
        return self.reply()

    def login(self, user, password):
        assert self.cmd("USER " + user).startswith("331"), user
        return self.cmd("PASS " + password)

    def pasv(self):
        """PASV; returns the data port."""
        text = self.cmd("PASV")
        assert text.startswith("227 "), text
        numbers = text[text.index("(") + 1:text.index(")")].split(",")
        return int(numbers[4]) * 256 + int(numbers[5])

    def transfer(self, command, upload=None, source=None, host=None):
        """A passive transfer; returns (first reply, data received, final reply)."""
        port = self.pasv()
        data = socket.create_connection((host or self.host, port), timeout=10,
                                        source_address=(source, 0) if source else None)
        try:
            first = self.cmd(command)
            received = b""
            if first.startswith("150"):
                if upload is not None:
                    data.sendall(upload)
                    data.shutdown(socket.SHUT_WR)
                while True:
                    chunk = data.recv(65536)
                    if not chunk:
                        break
                    received += chunk
        finally:
            data.close()
        final = self.reply() if first.startswith("150") else ""
        return first, received, final
