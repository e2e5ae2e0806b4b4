"""The DNS service end to end: local records answered to dig and dnspython,
truncation and TCP, NODATA, CHAOS, dropped and malformed requests."""

import os
import socket
import struct
import unittest

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype

import dnstest
import harness

LONG_TEXT = "x" * 255 + "y" * 45
BIG_COUNT = 40

RECORDS = """; the test zone
$ORIGIN test.
$TTL 600
www      IN A      10.0.0.1
www 60   IN A      10.0.0.2
v6       IN AAAA   2001:db8::1
alias    IN CNAME  www
mail     IN MX     10 mx1
txt      IN TXT    "say \\"hello\\"" " world"
long     IN TXT    "%s"
9.8.7.10.in-addr.arpa. IN PTR printer.test.
*.wild   IN A      10.9.9.9
$TTL 900
later    IN A      10.0.0.3
absolute.example. 30 IN A 10.0.0.4
""" % LONG_TEXT + "".join("big IN A 10.1.0.%d\n" % i for i in range(1, BIG_COUNT + 1))


class LocalRecordsTest(unittest.TestCase):
    """One server for every read-only check of the local records."""

    @classmethod
    def setUpClass(cls):
        cls.server = harness.CorvaneServer()
        try:
            cls.port = dnstest.start_dns_server(cls.server, RECORDS)
        except Exception:
            print("\n--- stdout ---\n%s\n--- error.log ---\n%s" % (cls.server.stdout, cls.server.log("error.log")))
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def q(self, name, rdtype="A", **kwargs):
        return dnstest.query(self.port, name, rdtype, **kwargs)

    def assert_still_answers(self):
        response = self.q("www.test.")
        self.assertEqual(response.rcode(), dns.rcode.NOERROR)
        self.assertEqual(len(response.answer), 1)

    def test_every_record_type(self):
        cases = [
            ("www.test.", "A", {"10.0.0.1", "10.0.0.2"}),
            ("v6.test.", "AAAA", {"2001:db8::1"}),
            ("alias.test.", "CNAME", {"www.test."}),
            ("mail.test.", "MX", {"10 mx1.test."}),
            ("txt.test.", "TXT", {'"say \\"hello\\" world"'}),
            ("9.8.7.10.in-addr.arpa.", "PTR", {"printer.test."}),
            ("absolute.example.", "A", {"10.0.0.4"}),
        ]
        for name, rdtype, expected in cases:
            with self.subTest(name=name, rdtype=rdtype):
                response = self.q(name, rdtype)
                self.assertEqual(response.rcode(), dns.rcode.NOERROR)
                self.assertTrue(response.flags & dns.flags.QR)
                found = {text for owner, _, _, text in dnstest.answers(response, rdtype)}
                self.assertEqual(found, expected)
                self.assertEqual(response.question[0].name.to_text(), name)

    def test_ttl_rules_as_dig_shows_them(self):
        # Each record's own TTL: $TTL, a TTL on the line, and $TTL again later.
        www = dnstest.dig(self.port, "+noall", "+answer", "www.test", "A")
        self.assertRegex(www, r"www\.test\.\s+600\s+IN\s+A\s+10\.0\.0\.1")
        self.assertRegex(www, r"www\.test\.\s+60\s+IN\s+A\s+10\.0\.0\.2")
        self.assertRegex(dnstest.dig(self.port, "+noall", "+answer", "later.test"), r"\s900\s+IN\s+A\s+10\.0\.0\.3")
        self.assertRegex(dnstest.dig(self.port, "+noall", "+answer", "absolute.example"), r"\s30\s+IN\s+A")
        # The local host's records carry defaultTTL of cfg/dns.txt.
        host = dnstest.local_host_name()
        self.assertRegex(dnstest.dig(self.port, "+noall", "+answer", host), r"\s1234\s+IN\s+A\s")

    def test_upper_case_wildcards_and_cname_chain(self):
        self.assertEqual({t for *_, t in dnstest.answers(self.q("WWW.Test."))}, {"10.0.0.1", "10.0.0.2"})
        for name in ("a.wild.test.", "b.c.wild.test."):
            response = self.q(name)
            self.assertEqual(dnstest.answers(response), [(name, "A", 600, "10.9.9.9")])
        self.assertEqual(self.q("wild.test.").rcode(), dns.rcode.NXDOMAIN)
        # An A question for an alias gets the CNAME and the target's addresses.
        chain = dnstest.answers(self.q("alias.test."))
        self.assertEqual(chain[0], ("alias.test.", "CNAME", 600, "www.test."))
        self.assertEqual({(owner, text) for owner, _, _, text in chain[1:]},
                         {("www.test.", "10.0.0.1"), ("www.test.", "10.0.0.2")})
        self.assertIn("10.0.0.1", dnstest.dig(self.port, "+short", "alias.test"))

    def test_local_host_and_its_pointer(self):
        host = dnstest.local_host_name()
        address = dnstest.answers(self.q(host))
        self.assertEqual(len(address), 1)
        ip = address[0][3]
        reverse = ".".join(reversed(ip.split("."))) + ".in-addr.arpa."
        self.assertEqual([t for *_, t in dnstest.answers(self.q(reverse, "PTR"))], [host])
        self.assertEqual(dnstest.dig(self.port, "+short", "-x", ip).strip(), host)

    def test_long_text_goes_out_as_two_strings(self):
        response = self.q("long.test.", "TXT")
        rdata = response.answer[0][0]
        self.assertEqual(rdata.strings, (b"x" * 255, b"y" * 45))

    def test_oversized_answer_is_truncated_over_udp_and_whole_over_tcp(self):
        udp = self.q("big.test.")
        self.assertTrue(udp.flags & dns.flags.TC)
        udp_count = len(dnstest.answers(udp))
        self.assertGreater(udp_count, 0)
        self.assertLess(udp_count, BIG_COUNT)
        self.assertLessEqual(len(udp.to_wire()), 512)
        tcp = self.q("big.test.", tcp=True)
        self.assertFalse(tcp.flags & dns.flags.TC)
        self.assertEqual({t for *_, t in dnstest.answers(tcp)}, {"10.1.0.%d" % i for i in range(1, BIG_COUNT + 1)})
        # dig sees TC and asks again over TCP by itself.
        self.assertEqual(len(dnstest.dig(self.port, "+short", "big.test").split()), BIG_COUNT)

    def test_nodata_name_error_and_chaos(self):
        # Names with local records: other types get an empty success.
        for name, rdtype in (("www.test.", "AAAA"), ("www.test.", "MX"), ("v6.test.", "A"), ("txt.test.", "SRV")):
            with self.subTest(name=name, rdtype=rdtype):
                response = self.q(name, rdtype)
                self.assertEqual(response.rcode(), dns.rcode.NOERROR)
                self.assertEqual(response.answer, [])
        self.assertIn("status: NOERROR", dnstest.dig(self.port, "www.test", "AAAA"))
        self.assertEqual(self.q("nothere.test.").rcode(), dns.rcode.NXDOMAIN)
        self.assertIn("status: NXDOMAIN", dnstest.dig(self.port, "nothere.test"))
        self.assertEqual(self.q("version.bind.", "TXT", rdclass="CH").rcode(), dns.rcode.NOTIMP)
        self.assertIn("status: NOTIMP", dnstest.dig(self.port, "CH", "TXT", "version.bind"))

    def test_dropped_and_malformed_datagrams(self):
        question = dns.message.make_query("www.test.", "A").to_wire()
        header = bytes.fromhex("1234 0100 0001 0000 0000 0000")
        four = bytearray(question)
        four[4:6] = struct.pack(">H", 4)
        four += question[12:] * 3
        answer_itself = bytearray(question)
        answer_itself[2] |= 0x80
        cases = {
            "four questions": bytes(four),
            "truncated header": question[:7],
            "label running past the end": header + b"\x3fwww",
            "pointer loop": header + b"\x01a\xc0\x0c\x00\x01\x00\x01",
            "pointer forwards": header + b"\xc0\x20\x00\x01\x00\x01",
            "type and class cut off": question[:-3],
            "an answer": bytes(answer_itself),
            "1 byte": b"\x12",
            "0 bytes": b"",
        }
        for what, data in cases.items():
            with self.subTest(what):
                self.assertIsNone(dnstest.send_raw(self.port, data))
                self.assert_still_answers()
        # The same over TCP: the connection is closed without an answer.
        with socket.create_connection((dnstest.HOST, self.port), timeout=3) as s:
            data = cases["pointer loop"]
            s.sendall(struct.pack(">H", len(data)) + data)
            self.assertEqual(s.recv(10), b"")
        self.assert_still_answers()

    def test_a_silent_tcp_client_is_let_go(self):
        with socket.create_connection((dnstest.HOST, self.port), timeout=10) as silent:
            # Served one after the other: this one waits until the silent one is closed.
            response = self.q("www.test.", tcp=True, timeout=10)
            self.assertEqual(len(dnstest.answers(response)), 2)
            self.assertEqual(silent.recv(10), b"")

    def test_start_line_names_the_port(self):
        self.assertRegex(self.server.log("status.log"),
                         r"Start DNS-Server: Host=127\.0\.0\.1, Port=%d, Second NS=false" % self.port)


def replace_file(server, relative, content):
    """Writes the file under another name and renames it into place, so the
    service never reads it half written."""
    server.write_file(relative + ".new", content)
    os.replace(server.path(relative + ".new"), server.path(relative))


class RecordFileReloadTest(harness.CorvaneTestCase):

    def test_broken_file_keeps_old_records_until_a_good_one_comes(self):
        server = self.new_server()
        port = dnstest.start_dns_server(server, "www.test. IN A 10.0.0.1\n")
        self.assertEqual([t for *_, t in dnstest.answers(dnstest.query(port, "www.test."))], ["10.0.0.1"])

        replace_file(server, "cfg/dnsrecord.txt", "www.test. IN A 10.0.0.2\n@ IN SOA ns admin 1 2 3 4 5\n")
        server.wait_for_log("error.log", "cfg/dnsrecord.txt (Line 2): SOA record not supported by Corvane")
        self.assertEqual([t for *_, t in dnstest.answers(dnstest.query(port, "www.test."))], ["10.0.0.1"])

        replace_file(server, "cfg/dnsrecord.txt", "www.test. IN A 10.0.0.3\nnew.test. IN A 10.0.0.4\n")
        server.wait_for_log("status.log", "DNS-Server: cfg/dnsrecord.txt loaded")
        self.assertEqual([t for *_, t in dnstest.answers(dnstest.query(port, "www.test."))], ["10.0.0.3"])
        self.assertEqual([t for *_, t in dnstest.answers(dnstest.query(port, "new.test."))], ["10.0.0.4"])
        # The broken file was reported once, not at every check.
        self.assertEqual(server.log("error.log").count("SOA record not supported"), 1)

    def test_broken_file_at_start_ends_the_start(self):
        server = self.new_server()
        server.configure(dns={"dnsServerIP": dnstest.HOST, "dnsPort": dnstest.free_dns_port()})
        server.write_file("cfg/dnsrecord.txt", "ok.test. IN A 10.0.0.1\nbad IN A\n")
        server.start("--with-dns-server", wait_ports=[])  # the start ends before the HTTP port matters
        server.wait_for_exit(timeout=20)
        self.assertIn("cfg/dnsrecord.txt (Line 2): Wrong DNS record format", server.log("error.log"))

    def test_port_in_use_is_reported(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind((dnstest.HOST, 0))
            port = taken.getsockname()[1]
            server = self.new_server()
            server.configure(dns={"dnsServerIP": dnstest.HOST, "dnsPort": port})
            server.start("--with-dns-server", wait_ports=[])
            server.wait_for_exit(timeout=20)
        self.assertIn("Cannot bind to 127.0.0.1:%d" % port, server.log("error.log"))


if __name__ == "__main__":
    unittest.main()
