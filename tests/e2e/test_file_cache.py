"""End-to-end tests of the file cache: a file edited in place, replaced by a
rename, deleted, created, made unreadable, a folder renamed, a "forbidden"
marker and a .htaccess file added and removed are each served as they now
are on the very next request, on a kept-alive connection (answered by the
event loop) and on a new one, over HTTP and HTTPS; a file renamed over another while clients read
it is never served half old and half new. Larger files, which the cache keeps open, likewise, with
ranges read from the kept descriptor and no more descriptors held than the cache's bound."""

import os
import threading
import unittest

import harness
from httpwire import Connection


class KeptConnections:
    """A kept-alive plain and TLS connection per test, and the site's files."""

    def setUp(self):
        self.kept = Connection(self.server.http_port)
        context = harness.tls_context()
        self.kept_tls = Connection(self.server.https_port,
                                   wrap=lambda sock: context.wrap_socket(sock, server_hostname="localhost"))

    def tearDown(self):
        self.kept.close()
        self.kept_tls.close()

    def site(self, relative):
        return self.server.path("site/" + relative)

    def write(self, relative, data):
        path = self.site(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def fetch_while_renamed_over(self, relative, size, rounds, connections):
        """Fetches the file while another thread keeps renaming one of two
        versions over it; the answers that are neither version."""
        versions = [bytes([ord("A") + i]) * size for i in range(2)]
        self.write(relative, versions[0])
        stop = threading.Event()

        def replace():
            turn = 0
            while not stop.is_set():
                turn ^= 1
                self.write(relative + ".tmp", versions[turn])
                os.rename(self.site(relative + ".tmp"), self.site(relative))

        writer = threading.Thread(target=replace)
        writer.start()
        failures = []
        try:
            for _ in range(rounds):
                for conn in connections:
                    conn.request("GET", "/" + relative, {"Host": "a"})
                    response = conn.read_response()
                    if response.status != 200 or response.body not in versions:
                        failures.append((response.status, len(response.body), response.body[:1],
                                         response.body[-1:]))
        finally:
            stop.set()
            writer.join()
        return failures

    def fetch_all(self, path, headers=None):
        """The answers on the kept-alive connections (plain and TLS) and on a new one."""
        headers = dict(headers or {}, Host="a")
        answers = []
        for conn in (self.kept, self.kept_tls):
            conn.request("GET", path, headers)
            answers.append(conn.read_response())
        with Connection(self.server.http_port) as fresh:
            fresh.request("GET", path, dict(headers, Connection="close"))
            answers.append(fresh.read_response())
        return answers

    def expect(self, path, status, body=None, headers=None):
        for answer in self.fetch_all(path, headers):
            self.assertEqual(answer.status, status, path)
            if body is not None:
                self.assertEqual(answer.body, body, path)


class FileCacheCase(KeptConnections, harness.SharedServerTestCase):
    @classmethod
    def prepare_server(cls, server):
        cls.server.write_file("site/start.txt", "start")
        cls.server.configure(https=True, init={"docPath": cls.server.path("site")},
                             speed={"keep_alive": "on", "keep_alive_max_requests": "100000",
                                    "htaccess_support": "on", "file_cache": "on",
                                    "show_directory_index": "off"})
        cls.server.start()

    def test_changes_seen_on_the_next_request(self):
        # Each step changes the site, then the very next requests must see it.
        # Same size and same second: neither size nor time tells the edit.
        self.write("a/page.txt", b"AAAA")
        self.expect("/a/page.txt", 200, b"AAAA")
        with open(self.site("a/page.txt"), "r+b") as f:
            f.write(b"BBBB")
        self.expect("/a/page.txt", 200, b"BBBB")

        self.write("a/page.new", b"renamed over it")
        os.rename(self.site("a/page.new"), self.site("a/page.txt"))
        self.expect("/a/page.txt", 200, b"renamed over it")

        os.remove(self.site("a/page.txt"))
        self.expect("/a/page.txt", 404)
        self.write("a/page.txt", b"created again")
        self.expect("/a/page.txt", 200, b"created again")

        # A folder renamed: its files leave their old paths.
        self.write("b/inner/deep.txt", b"deep")
        self.expect("/b/inner/deep.txt", 200, b"deep")
        os.rename(self.site("b"), self.site("c"))
        self.expect("/b/inner/deep.txt", 404)
        self.expect("/c/inner/deep.txt", 200, b"deep")

        # A "forbidden" marker in a parent folder, added and removed.
        self.write("c/forbidden", b"")
        self.expect("/c/inner/deep.txt", 403)
        os.remove(self.site("c/forbidden"))
        self.expect("/c/inner/deep.txt", 200, b"deep")

        # A .htaccess file added, edited and removed.
        self.write("c/.htaccess", b"Order Allow,Deny\nDeny from all\n")
        self.expect("/c/inner/deep.txt", 403)
        self.write("c/.htaccess", b"Order Deny,Allow\nAllow from all\n")
        self.expect("/c/inner/deep.txt", 200, b"deep")
        os.remove(self.site("c/.htaccess"))
        self.expect("/c/inner/deep.txt", 200, b"deep")

        # A file replaced by a folder with an index file, and back.
        self.write("d", b"a file")
        self.expect("/d", 200, b"a file")
        os.remove(self.site("d"))
        self.write("d/index.html", b"index")
        self.expect("/d/", 200, b"index")
        self.expect("/d", 301)

    @unittest.skipIf(os.geteuid() == 0, "root reads files whatever their permissions")
    def test_unreadable_file_refused_on_the_next_request(self):
        self.write("locked.txt", b"open")
        self.expect("/locked.txt", 200, b"open")
        os.chmod(self.site("locked.txt"), 0)
        try:
            self.expect("/locked.txt", 404)
        finally:
            os.chmod(self.site("locked.txt"), 0o644)
        self.expect("/locked.txt", 200, b"open")

    def test_rename_over_never_mixes_versions(self):
        self.assertEqual(self.fetch_while_renamed_over("mix/file.bin", 20 * 1024, 300, (self.kept,)), [])


class LargeFileCacheCase(KeptConnections, harness.SharedServerTestCase):
    """Files above the in-memory size are kept open by the cache (at most an
    eighth of the descriptor limit: 32 here) and sent from that descriptor."""

    OPEN_FILES = 256

    @classmethod
    def prepare_server(cls, server):
        cls.server.write_file("site/start.txt", "start")
        cls.server.configure(https=True, init={"docPath": cls.server.path("site")},
                             speed={"keep_alive": "on", "keep_alive_max_requests": "100000",
                                    "file_cache": "on", "show_directory_index": "off"})
        cls.server.start(open_files=cls.OPEN_FILES)

    def open_paths(self):
        """The files the server holds open."""
        fd_dir = "/proc/%d/fd" % self.server.process.pid
        paths = []
        for name in os.listdir(fd_dir):
            try:
                paths.append(os.readlink(os.path.join(fd_dir, name)))
            except OSError:
                pass
        return paths

    def test_kept_open_file_edited_replaced_deleted(self):
        size = 200 * 1024
        first = bytes(range(256)) * (size // 256)
        self.write("big/file.bin", first)
        self.expect("/big/file.bin", 200, first)
        # Ranges are read from the kept descriptor by offset.
        self.expect("/big/file.bin", 206, first[100000:100100], {"Range": "bytes=100000-100099"})
        self.expect("/big/file.bin", 206, first[-10:], {"Range": "bytes=-10"})
        self.expect("/big/file.bin", 416, headers={"Range": "bytes=%d-" % size})

        # Edited in place, same size: the new bytes on the next request.
        with open(self.site("big/file.bin"), "r+b") as f:
            f.write(b"EDITED")
            f.seek(-6, os.SEEK_END)
            f.write(b"EDITED")
        edited = b"EDITED" + first[6:-6] + b"EDITED"
        self.expect("/big/file.bin", 200, edited)

        # Replaced by a rename: the new file whole, and the old one let go of.
        replacement = b"R" * (size + 1000)
        self.write("big/file.new", replacement)
        os.rename(self.site("big/file.new"), self.site("big/file.bin"))
        self.expect("/big/file.bin", 200, replacement)
        self.expect("/big/file.bin", 206, replacement[-5:], {"Range": "bytes=-5"})

        os.remove(self.site("big/file.bin"))
        self.expect("/big/file.bin", 404)
        self.assertFalse([p for p in self.open_paths() if p.startswith(self.site("big/"))])
        self.write("big/file.bin", first)
        self.expect("/big/file.bin", 200, first)

    def test_many_large_files_beyond_the_descriptor_bound(self):
        count = 80
        bodies = [bytes([i]) * (70 * 1024 + i) for i in range(count)]
        for i, body in enumerate(bodies):
            self.write("many/f%d.bin" % i, body)
        for _ in range(2):
            for i, body in enumerate(bodies):
                self.kept.request("GET", "/many/f%d.bin" % i, {"Host": "a"})
                answer = self.kept.read_response()
                self.assertEqual((answer.status, answer.body), (200, body), i)
            self.expect("/many/f7.bin", 206, bodies[7][1000:1010], {"Range": "bytes=1000-1009"})
        held = [p for p in self.open_paths() if p.startswith(self.site("many/"))]
        self.assertGreater(len(held), 0)
        self.assertLessEqual(len(held), self.OPEN_FILES // 8, held)

    def test_rename_over_a_kept_open_file_never_mixes_versions(self):
        self.assertEqual(self.fetch_while_renamed_over("mix/large.bin", 300 * 1024, 100,
                                                       (self.kept, self.kept_tls)), [])


if __name__ == "__main__":
    unittest.main()
