"""A running corvane_cmd with WebDAV users for the WebDAV end-to-end tests:
alice and bob with home folders of their own (cfg/ftpuser.txt, SHA-512 hashes
made by mkpasswd) and the administration login cvadmin."""

import base64
import os
import shutil
import subprocess
import unittest

import harness

PASSWORDS = {"alice": "alice-pw", "bob": "bob-pw", "cvadmin": "panel-pw"}


def mkpasswd(password):
    return subprocess.run(["mkpasswd", "-m", "sha512crypt", password], check=True, capture_output=True,
                          text=True).stdout.strip()


def basic(user, password=None):
    password = PASSWORDS[user] if password is None else password
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def require_mkpasswd():
    if not shutil.which("mkpasswd"):
        raise unittest.SkipTest("mkpasswd (Debian package whois) is missing")


def start_server(webdav=None, speed=None, files=None, https=False):
    """A started server with the users (and the given files, by path in the
    program directory); the caller cleans it up."""
    require_mkpasswd()
    server = harness.CorvaneServer()
    try:
        server.write_file("site/index.html", "site root")
        for relative, content in (files or {}).items():
            server.write_file(relative, content)
        lines = []
        for name in ("alice", "bob"):
            home = server.path("homes/" + name)
            os.makedirs(home)
            lines.append("%s;%s;%s" % (name, mkpasswd(PASSWORDS[name]), home))
        server.write_file("cfg/ftpuser.txt", "# WebDAV and FTP users\n" + "\n".join(lines) + "\n")
        result = server.run("--new-cvadmin-password",
                            input=("%s\n%s\n" % (PASSWORDS["cvadmin"], PASSWORDS["cvadmin"])).encode())
        assert result.returncode == 0, result.stdout + result.stderr
        # WebDAV clients keep their connections open between requests.
        speed = dict({"keep_alive": "on", "keep_alive_max_requests": "100"}, **(speed or {}))
        server.configure(https=https, init={"docPath": server.path("site"), "enableLog": "true"}, webdav=webdav,
                         speed=speed)
        server.start("--loglevel=2")
    except BaseException:
        server.cleanup()
        raise
    return server
