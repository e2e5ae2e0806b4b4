"""The FTP service over raw control connections: logins, the reply texts of
the commands, the home directory that neither ".." nor a symbolic link
leaves, the data connections that go only to the client itself, the limit of
parallel connections, the inactivity timeout and interrupted uploads."""

import os
import select
import shutil
import socket
import stat
import subprocess
import time
import unittest

import ftpwire
import harness
from ftpwire import PASSWORD


class FTPCase(harness.CorvaneTestCase):
    def ftp_server(self, users=None, **keys):
        server = self.new_server()
        if users is None:
            users = {"alice": (PASSWORD, "home/alice")}
        ftpwire.setup_ftp(server, users=users, **keys)
        ftpwire.start(server)
        return server


class Logins(FTPCase):
    def test_greeting_login_and_commands_before_it(self):
        server = self.ftp_server()
        with ftpwire.served_control(server.ftp_port) as c:
            self.assertEqual(c.greeting, "220-Welcome to Corvane with FTP V2.0\r\n"
                                         "220 You will be disconnected after 15 minutes of inactivity.")
            self.assertEqual(c.cmd("LIST"), "530 Login authentication failed")
            self.assertEqual(c.cmd("CWD /"), "530 Login authentication failed")
            self.assertEqual(c.cmd("USER alice"), "331 User alice OK. Password required")
            self.assertEqual(c.cmd("PASS wrong"), "530 Login authentication failed")
            self.assertEqual(c.cmd("XYZ"), "530 Login authentication failed")
            self.assertEqual(c.login("bob", PASSWORD), "530 Login authentication failed")
            self.assertEqual(c.login("alice", PASSWORD), "230 OK. Current directory is /")
            self.assertEqual(c.cmd("XYZ"), "502 Command not implemented")
            self.assertEqual(c.cmd("QUIT"), "221 Bye")
            self.assertEqual(c.reply(), "")
        server.wait_for_log("error.log", "FTP login failed for user alice from 127.0.0.1")

    def test_anonymous_logins_get_the_document_path(self):
        server = self.ftp_server(allowAnonymous="true", docPath="anon")
        os.makedirs(server.path("anon"))
        server.write_file("anon/public.txt", "public")
        server.write_file("home/alice/private.txt", "private")
        with ftpwire.served_control(server.ftp_port) as c:
            # Allowed before any login, and any user name and password will do.
            self.assertTrue(c.cmd("SIZE public.txt").startswith("213 6"))
            self.assertEqual(c.login("nobody", "x"), "230 OK. Current directory is /")
            self.assertEqual(c.cmd("SIZE public.txt"), "213 6")
            self.assertEqual(c.login("alice", PASSWORD), "230 OK. Current directory is /")
            self.assertEqual(c.cmd("SIZE private.txt"), "213 7")


class Replies(FTPCase):
    def test_command_table(self):
        server = self.ftp_server()
        server.write_file("home/alice/dir/thousand.bin", bytes(range(250)) * 4)
        # Every feature line starts with a space.
        feat = ("211-Extensions supported:\r\n EPSV\r\n EPRT\r\n MLST type*;size*;modify*;perm*;\r\n MLSD\r\n"
                " REST STREAM\r\n UTF8\r\n AUTH TLS\r\n PROT\r\n PBSZ\r\n SIZE\r\n MDTM\r\n MFMT\r\n211 End.")
        cases = [
            ("SYST", "215 UNIX Type: L8"),
            ("FEAT", feat),
            ("PWD", '257 "/" is your current location'),
            ("TYPE I", "200 Type set to I"),
            ("PBSZ 0", "200 PBSZ=0"),
            ("PROT P", '200 Data protection level set to "private"'),
            ("OPTS UTF8 ON", "200 OK, UTF-8 enabled"),
            ("OPTS utf8 off", "200 OK, UTF-8 disabled"),
            ("OPTS MLST type;size;", "502 Command not implemented"),
            ("AUTH KERBEROS", "502 Command not implemented"),
            ("NOOP", "200 OK"),
            ("CWD dir", "250 OK. Current directory is /dir"),
            ("CWD ../missing", "550 Can't change directory to /missing: Not a directory"),
            ("CWD thousand.bin", "550 Can't change directory to /dir/thousand.bin: Not a directory"),
            ("SIZE thousand.bin", "213 1000"),
            ("SIZE /dir", "550 Sorry, but that file doesn't exist"),
            ("SIZE none", "550 Sorry, but that file doesn't exist"),
            # MFMT sets a file's modification time (UTC).
            ("MFMT 20200229123456 thousand.bin", "213 Modify=20200229123456; thousand.bin"),
            ("MDTM thousand.bin", "213 20200229123456"),
            ("MFMT 19991231235959.123 /dir/thousand.bin", "213 Modify=19991231235959; /dir/thousand.bin"),
            ("MFMT 20201301000000 thousand.bin", "501 Invalid time value"),
            ("MFMT 2020 thousand.bin", "501 Invalid time value"),
            ("MFMT 20200101000000", "501 Syntax error in parameters or arguments"),
            ("MFMT 20200101000000 none", "550 Sorry, but that file doesn't exist"),
            ("MFMT 20200101000000 /dir", "550 Sorry, but that file doesn't exist"),
            ("MLST thousand.bin", "250-Listing /dir/thousand.bin\r\n type=file;modify=19991231235959;perm=;size=1000;"
                                  " /dir/thousand.bin\r\n250 End"),
            ("MLST none", "550 Sorry, but that file doesn't exist"),
            ("MLST ../../..", None),
            ("MKD new", '257 "new" : The directory was successfully created'),
            ("MKD new", "550 Directory still exist"),
            ("MKD missing/deeper", "550 Could not create directroy missing/deeper"),
            ("RMD new", "250 The directory was successfully removed"),
            ("RMD new", "550 Sorry, but that directory doesn't exist"),
            ("RMD /", "550 Could not remove directroy /"),
            ("DELE none", "550 Sorry, but that file doesn't exist"),
            ("RNFR none", "550 Sorry, but that file doesn't exist"),
            ("RNFR thousand.bin", "350 RNFR accepted - file exists, ready for destination"),
            ("RNTO renamed.bin", "250 File successfully renamed or moved"),
            ("RNTO again.bin", "550 Could not rename / to again.bin"),
            ("REST x", "550 Invalid file position"),
            ("REST -1", "550 Invalid file position"),
            ("CDUP", "250 OK. Current directory is /"),
            ("CDUP", "250 OK. Current directory is /"),
        ]
        with ftpwire.served_control(server.ftp_port) as c:
            c.login("alice", PASSWORD)
            for command, expected in cases:
                answer = c.cmd(command)
                if expected is None:  # a folder: its time is the test's own
                    self.assertRegex(answer, r"^250-Listing /\r\n type=dir;modify=\d{14};perm=;size=\d+; /\r\n250 End$")
                else:
                    self.assertEqual(answer, expected, command)
            for raw in (b"SIZE a\xffb", b"SIZE a\x00b", b"MKD \xc0\xaf"):
                c.sock.sendall(raw + b"\r\n")
                self.assertEqual(c.reply(), "550 Invalid UTF8 characters", raw)
            mdtm = c.cmd("MDTM dir/renamed.bin")
            expected = time.strftime("%Y%m%d%H%M%S", time.gmtime(os.stat(server.path(
                "home/alice/dir/renamed.bin")).st_mtime))
            self.assertEqual(mdtm, "213 " + expected)
            self.assertEqual(c.cmd("DELE dir/renamed.bin"), "250 Deleted dir/renamed.bin")
            self.assertFalse(os.path.exists(server.path("home/alice/dir/renamed.bin")))

    def test_listings_rest_and_retr(self):
        server = self.ftp_server()
        content = os.urandom(1000)
        server.write_file("home/alice/file.bin", content)
        os.makedirs(server.path("home/alice/folder"))
        with ftpwire.served_control(server.ftp_port) as c:
            c.login("alice", PASSWORD)
            first, listing, final = c.transfer("LIST")
            self.assertEqual((first, final), ("150 Opening data connection", "226 Listing completed (4 entries)"))
            lines = listing.decode().split("\r\n")
            self.assertEqual(lines[-1], "")
            names = sorted(line.split(" ")[-1] for line in lines[:-1])
            self.assertEqual(names, [".", "..", "file.bin", "folder"])
            file_line = [line for line in lines if line.endswith(" file.bin")][0]
            self.assertRegex(file_line, r"^-rw-r--r-- 1 root root {10}1000 [A-Z][a-z]{2} \d\d (\d\d:\d\d|\d{4}) "
                                        r"file\.bin$")
            folder_line = [line for line in lines if line.endswith(" folder")][0]
            self.assertRegex(folder_line, r"^drwxr-xr-x 2 root root {10}4096 ")

            first, listing, final = c.transfer("MLSD")
            facts = {line.split("; ", 1)[1]: line.split("; ", 1)[0] for line in listing.decode().split("\r\n") if line}
            self.assertRegex(facts["file.bin"], r"^type=file;modify=\d{14};perm=;size=1000$")
            self.assertTrue(facts["folder"].startswith("type=dir;"))
            self.assertTrue(facts["."].startswith("type=cdir;"))
            self.assertTrue(facts[".."].startswith("type=pdir;"))

            self.assertEqual(c.cmd("REST 100"), "350 Restarting at 100. Send STORE or RETRIEVE")
            first, data, final = c.transfer("RETR file.bin")
            self.assertEqual((first, final), ("150 Opening data connection (900 bytes)", "226 Transfer completed"))
            self.assertEqual(data, content[100:])
            # The offset served one transfer only.
            first, data, final = c.transfer("RETR file.bin")
            self.assertEqual(data, content)

    def test_store_append_and_restart_in_place(self):
        server = self.ftp_server()
        with ftpwire.served_control(server.ftp_port) as c:
            c.login("alice", PASSWORD)
            first, _, final = c.transfer("STOR new.txt", upload=b"0123456789")
            self.assertEqual((first, final), ("150 Opening data connection", "226 Transfer completed (10 bytes)"))
            first, _, final = c.transfer("APPE new.txt", upload=b"abc")
            self.assertEqual(final, "226 Transfer completed (3 bytes)")
            self.assertEqual(server.read_file("home/alice/new.txt"), "0123456789abc")
            c.cmd("REST 4")
            c.transfer("STOR new.txt", upload=b"XY")
            # Overwritten from the offset on, nothing cut off.
            self.assertEqual(server.read_file("home/alice/new.txt"), "0123XY6789abc")
            c.transfer("APPE created.txt", upload=b"fresh")
            self.assertEqual(server.read_file("home/alice/created.txt"), "fresh")
            first, _, final = c.transfer("STOR new.txt", upload=b"short")
            self.assertEqual(server.read_file("home/alice/new.txt"), "short")
            self.assertEqual(c.cmd("STOR /"), "550 Could not create or open file /")
        self.assertEqual(sorted(os.listdir(server.path("home/alice"))), ["created.txt", "new.txt"])

    def test_an_interrupted_upload_keeps_the_old_file(self):
        server = self.ftp_server()
        server.write_file("home/alice/keep.txt", "old content")
        with ftpwire.served_control(server.ftp_port) as c:
            c.login("alice", PASSWORD)
            port = c.pasv()
            data = socket.create_connection(("127.0.0.1", port), timeout=10)
            self.assertEqual(c.cmd("STOR keep.txt"), "150 Opening data connection")
            data.sendall(b"new but never fin")
            time.sleep(0.2)
            # A reset instead of an orderly close: the transfer did not complete.
            data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            data.close()
            final = c.reply()
            self.assertTrue(final.startswith("550 "), final)
            self.assertEqual(c.cmd("NOOP"), "200 OK")
        self.assertEqual(server.read_file("home/alice/keep.txt"), "old content")
        self.assertEqual(os.listdir(server.path("home/alice")), ["keep.txt"])

    def test_a_long_command_line_is_refused(self):
        server = self.ftp_server()
        with ftpwire.served_control(server.ftp_port) as c:
            c.send("USER " + "x" * 5000)
            self.assertEqual(c.reply(), "500 Command line too long")
            self.assertEqual(c.reply(), "")


class Home(FTPCase):
    """Nothing outside the home directory is read, written or listed."""

    def test_dotdot_and_symbolic_links_stay_inside(self):
        server = self.ftp_server()
        server.write_file("home/alice/x.txt", "inside")
        server.write_file("home/x.txt", "outside")
        server.write_file("secret.txt", "secret")
        os.makedirs(server.path("outside_dir"))
        server.write_file("outside_dir/o.txt", "o")
        os.makedirs(server.path("home/alice/sub"))
        os.symlink(server.path("secret.txt"), server.path("home/alice/link_out.txt"))
        os.symlink("../../../outside_dir", server.path("home/alice/sub/dir_out"))
        os.symlink("../x.txt", server.path("home/alice/sub/link_in.txt"))
        os.symlink(server.path("nowhere/new.txt"), server.path("home/alice/dangling"))
        os.mkfifo(server.path("home/alice/pipe"))
        with ftpwire.served_control(server.ftp_port) as c:
            c.login("alice", PASSWORD)
            for name in ("../../x.txt", "..\\..\\x.txt", "/../x.txt", "sub/../../x.txt"):
                first, data, final = c.transfer("RETR " + name)
                self.assertEqual((first, data), ("150 Opening data connection (6 bytes)", b"inside"), name)
            missing = "550 Sorry, but that file doesn't exist"
            for command in ("SIZE link_out.txt", "MDTM link_out.txt", "MFMT 20000101000000 link_out.txt",
                            "MFMT 20000101000000 sub/dir_out/o.txt",
                            "RETR link_out.txt", "SIZE sub/dir_out/o.txt",
                            "DELE link_out.txt", "RNFR link_out.txt", "RNFR sub/dir_out", "RETR pipe"):
                self.assertEqual(c.cmd(command), missing, command)
            self.assertEqual(c.cmd("CWD sub/dir_out"), "550 Can't change directory to /sub/dir_out: Not a directory")
            self.assertEqual(c.cmd("MKD sub/dir_out/made"), "550 Could not create directroy sub/dir_out/made")
            for command in ("STOR sub/dir_out/evil.txt", "APPE sub/dir_out/o.txt", "STOR dangling", "APPE pipe"):
                self.assertTrue(c.cmd(command).startswith("550 Could not create or open file"), command)
            self.assertEqual(c.cmd("RNFR x.txt"), "350 RNFR accepted - file exists, ready for destination")
            self.assertEqual(c.cmd("RNTO sub/dir_out/moved.txt"), "550 Could not rename /x.txt to sub/dir_out/moved.txt")
            # A link that stays inside the home is followed.
            self.assertEqual(c.cmd("SIZE sub/link_in.txt"), "213 6")
            c.cmd("CWD sub")
            _, listing, _ = c.transfer("LIST")
            self.assertIn(b" link_in.txt\r\n", listing)
            self.assertNotIn(b"dir_out", listing)
            c.cmd("CWD /")
            _, listing, _ = c.transfer("MLSD")
            self.assertNotIn(b"link_out", listing)
            self.assertNotIn(b"dangling", listing)
        self.assertEqual(sorted(os.listdir(server.path("outside_dir"))), ["o.txt"])
        # MFMT never reaches outside the home: "../../x.txt" is the home's own x.txt.
        with ftpwire.served_control(server.ftp_port) as c:
            c.login("alice", PASSWORD)
            self.assertEqual(c.cmd("MFMT 20000101000000 ../../x.txt"), "213 Modify=20000101000000; ../../x.txt")
        self.assertEqual(os.stat(server.path("home/alice/x.txt")).st_mtime, 946684800)
        for path in ("secret.txt", "outside_dir/o.txt", "home/x.txt"):
            self.assertGreater(os.stat(server.path(path)).st_mtime, 946684800 + 86400, path)
        self.assertEqual(server.read_file("secret.txt"), "secret")
        self.assertFalse(os.path.exists(server.path("nowhere")))
        self.assertEqual(server.read_file("home/alice/x.txt"), "inside")


class DataConnections(FTPCase):
    def test_active_mode_goes_only_to_the_client(self):
        server = self.ftp_server()
        server.write_file("home/alice/f.txt", "data")
        other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        other.bind(("127.0.0.2", 0))
        other.listen(5)
        port = other.getsockname()[1]
        try:
            with ftpwire.served_control(server.ftp_port) as c:
                c.login("alice", PASSWORD)
                refused = "501 Active data connection to another address refused"
                self.assertEqual(c.cmd("PORT 127,0,0,2,%d,%d" % (port >> 8, port & 255)), refused)
                self.assertEqual(c.cmd("EPRT |1|127.0.0.2|%d|" % port), refused)
                self.assertEqual(c.cmd("EPRT |2|::1|%d|" % port), refused)
                self.assertEqual(c.cmd("PORT 1,2,3"), "501 Syntax error in PORT argument")
                readable, _, _ = select.select([other], [], [], 0.5)
                self.assertEqual(readable, [], "a connection was made to another address")
                # Without a data connection a transfer has nothing to use.
                self.assertEqual(c.cmd("RETR f.txt"), "150 Opening data connection (4 bytes)")
                self.assertEqual(c.reply(), "425 Use PORT or PASV first")
        finally:
            other.close()

    def test_passive_connection_from_another_address_is_refused(self):
        server = self.ftp_server()
        server.write_file("home/alice/f.txt", "data")
        with ftpwire.served_control(server.ftp_port) as c:
            c.login("alice", PASSWORD)
            first, data, final = c.transfer("RETR f.txt", source="127.0.0.2")
            self.assertEqual((first, data), ("150 Opening data connection (4 bytes)", b""))
            self.assertEqual(final, "510 Data channel IP address differs from control channel")
            # The control connection goes on.
            self.assertEqual(c.transfer("RETR f.txt")[1], b"data")

    def test_passive_ports_follow_the_worker_and_epsv(self):
        server = self.new_server()
        base = harness.free_port()
        ftpwire.setup_ftp(server, users={"alice": (PASSWORD, "home/alice")}, parallelRequests=1, pasvPortFrom=base)
        ftpwire.start(server)
        with ftpwire.served_control(server.ftp_port) as c:
            c.login("alice", PASSWORD)
            self.assertEqual(c.cmd("PASV"), "227 Entering Passive Mode (127,0,0,1,%d,%d)" % (base >> 8, base & 255))
            self.assertEqual(c.cmd("EPSV"), "229 Entering Extended Passive Mode(|||%d|)" % base)
            self.assertEqual(c.cmd("LIST"), "150 Opening data connection")
            self.assertEqual(c.reply(), "510 Timeout while waiting for data connection")


    def test_passive_address_on_every_address_is_the_one_the_client_reached(self):
        server = self.ftp_server(ftpHost="all")
        server.write_file("home/alice/f.txt", "data")
        for address in ("127.0.0.1", "127.0.0.2"):
            with ftpwire.served_control(server.ftp_port, host=address) as c:
                c.login("alice", PASSWORD)
                reply = c.cmd("PASV")
                self.assertTrue(reply.startswith("227 Entering Passive Mode (%s," % address.replace(".", ",")), reply)
                self.assertEqual(c.transfer("RETR f.txt", host=address)[1], b"data")


class Limits(FTPCase):
    def test_too_many_connections(self):
        server = self.ftp_server(parallelRequests=2)
        first = ftpwire.served_control(server.ftp_port)
        second = ftpwire.served_control(server.ftp_port)
        try:
            with ftpwire.Control(server.ftp_port) as third:
                self.assertEqual(third.greeting, "421 Too many connections")
                self.assertEqual(third.reply(), "")
            self.assertEqual(first.cmd("QUIT"), "221 Bye")
            # The freed worker takes the next client.
            def served():
                with ftpwire.Control(server.ftp_port) as again:
                    return again.greeting.startswith("220-")
            harness.wait_until(served, timeout=10, message="a free worker")
        finally:
            first.close()
            second.close()

    def test_idle_connections_are_closed(self):
        server = self.ftp_server(idleTimeout=1)
        with ftpwire.served_control(server.ftp_port, timeout=30) as c:
            self.assertIn("disconnected after 1 minutes", c.greeting)
            self.assertEqual(c.reply(), "501 Read timeout")
            self.assertEqual(c.reply(), "")


class Lifecycle(FTPCase):
    def test_restart_reloads_the_settings_and_ends_open_sessions(self):
        server = self.ftp_server()
        idle = ftpwire.served_control(server.ftp_port)
        try:
            idle.login("alice", PASSWORD)
            # A restart file of the first seconds counts as a leftover and is removed.
            time.sleep(5)
            settings = server.read_file("cfg/ftp.txt") + "allowAnonymous=true\r\n"
            server.write_file("cfg/ftp.txt", settings)
            server.write_file("restart", "")
            server.wait_for_log("status.log", "FTP-Server stopped: Host=127.0.0.1, Port=%d" % server.ftp_port)
            server.wait_for_log("status.log", "Start FTP-Server: Host=127.0.0.1, Port=%d" % server.ftp_port, count=2)
            self.assertIn(idle.reply(), ("", "501 Connection was closed."))
        finally:
            idle.close()
        server.wait_for_port(server.ftp_port)
        with ftpwire.served_control(server.ftp_port) as c:
            self.assertEqual(c.login("guest", "any"), "230 OK. Current directory is /")


class Certificate(FTPCase):
    def test_created_on_demand_with_a_private_key(self):
        server = self.ftp_server()
        key = server.path("cfg/ssl/key/ftp_server.key")
        harness.wait_until(lambda: os.path.exists(server.path("cfg/ssl/ftp_server.crt")), message="the certificate")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertTrue(os.path.exists(server.path("cfg/ssl/key/forbidden")))
        with ftpwire.served_control(server.ftp_port) as c:
            self.assertEqual(c.cmd("AUTH TLS"), "234 AUTH TLS OK.")
            tls = ftpwire.tls_context().wrap_socket(c.sock)
            for command, expected in ((b"PBSZ 0", b"200 PBSZ=0\r\n"),
                                      (b"PROT C", b"536 Only private data protection is supported\r\n")):
                tls.sendall(command + b"\r\n")
                self.assertEqual(tls.recv(100), expected)
            der = tls.getpeercert(binary_form=True)
            tls.close()
        subject = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "RFC2253"],
                                 input=der, capture_output=True, check=True).stdout.decode().strip()
        self.assertEqual(subject, "subject=CN=127.0.0.1,O=%s,C=CA" % harness.product_short())
        before = open(server.path("cfg/ssl/ftp_server.crt")).read()
        server.stop()
        os.remove(key)
        ftpwire.start(server)
        harness.wait_until(lambda: os.path.exists(server.path("cfg/ssl/ftp_server.crt")) and
                           open(server.path("cfg/ssl/ftp_server.crt")).read() != before, message="a new certificate")
        self.assertNotEqual(open(server.path("cfg/ssl/ftp_server.crt")).read(), before)


    def test_a_certificate_that_cannot_be_made_ends_only_the_ftp_service(self):
        server = self.new_server()
        ftpwire.setup_ftp(server, users={"alice": (PASSWORD, "home/alice")})
        shutil.rmtree(server.path("cfg/ssl"))
        server.start(wait_ports=[server.http_port])
        server.wait_for_log("error.log", "FTP-Server SSL Certificate could not been created.")
        server.wait_for_log("status.log", "FTP-Server stopped: Host=127.0.0.1, Port=%d" % server.ftp_port)
        self.assertIn("Cannot create new FTP-Server SSL key: cfg/ssl/key/ftp_server.key", server.log("error.log"))
        self.assertIn("Cannot create new FTP-Server SSL certificate: cfg/ssl/ftp_server.crt", server.log("error.log"))
        self.assertFalse(harness.port_accepts(server.ftp_port))
        self.assertEqual(server.http_get("/www/index.html")[0], 200)


if __name__ == "__main__":
    unittest.main()
