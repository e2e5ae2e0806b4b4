"""The DNS service on an open network: EDNS payload sizes and TC with the
retry over TCP (dig and dnspython), concurrent and pipelined TCP, a silent
upstream that holds up nobody, truncated upstream answers fetched over TCP,
negative caching, a restart that takes up a new forwarder, and rate limiting
with slip for a client in a network namespace of its own."""

import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest
import uuid

import dns.edns
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset

import dnstest
import harness

# 60 addresses for one name: about 1 KB, more than 512 bytes and less than 1232.
MANY = "".join("many.test. IN A 10.9.%d.%d\n" % (i // 250, i % 250 + 1) for i in range(60))
# 120: about 2 KB, more than 1232.
HUGE = "".join("huge.test. IN A 10.8.%d.%d\n" % (i // 250, i % 250 + 1) for i in range(120))
RECORDS = "www.test. IN A 10.0.0.1\n" + MANY + HUGE


def tcp_exchange(sock, message):
    sock.sendall(struct.pack("!H", len(message)) + message)


def tcp_read(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise AssertionError("connection closed")
            data += chunk
        return data
    (length,) = struct.unpack("!H", exactly(2))
    return dns.message.from_wire(exactly(length))


class SilentUpstream(dnstest.ScriptedUpstream):
    """Takes every question and never answers."""

    def answer(self, query):
        return None


class TruncatingUpstream:
    """Answers over UDP with TC and no records, over TCP with the full answer
    (80 addresses), both repeating the question as asked."""

    def __init__(self):
        self.port = dnstest.free_dns_port()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((dnstest.HOST, self.port))
        self.udp.settimeout(0.2)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((dnstest.HOST, self.port))
        self.tcp.listen(8)
        self.tcp.settimeout(0.2)
        self.tcp_questions = 0
        self.stopped = False
        self.threads = [threading.Thread(target=f, daemon=True) for f in (self._udp, self._tcp)]
        for thread in self.threads:
            thread.start()

    def _full(self, query):
        response = dns.message.make_response(query)
        name = query.question[0].name
        response.answer.append(dns.rrset.from_text_list(name, 300, "IN", "A",
                                                        ["10.7.%d.%d" % (i // 200, i % 200 + 1) for i in range(80)]))
        return response.to_wire(max_size=65535)

    def _udp(self):
        while not self.stopped:
            try:
                data, client = self.udp.recvfrom(4096)
            except (socket.timeout, OSError):
                continue
            response = dns.message.make_response(dns.message.from_wire(data))
            response.flags |= dns.flags.TC
            self.udp.sendto(response.to_wire(), client)

    def _tcp(self):
        while not self.stopped:
            try:
                connection, _ = self.tcp.accept()
            except (socket.timeout, OSError):
                continue
            with connection:
                connection.settimeout(5)
                query = tcp_read(connection)
                self.tcp_questions += 1
                tcp_exchange(connection, self._full(query))

    def stop(self):
        self.stopped = True
        for thread in self.threads:
            thread.join(timeout=5)
        self.udp.close()
        self.tcp.close()


class NegativeUpstream(dnstest.ScriptedUpstream):
    """Answers every name with "name error" and the SOA of neg.test.
    (MINIMUM 300), except names starting with "fail", which get a server
    failure; counts the questions."""

    def __init__(self):
        self.questions = 0
        super().__init__()

    def answer(self, query):
        self.questions += 1
        response = dns.message.make_response(query)
        if query.question[0].name.to_text().lower().startswith("fail"):
            response.set_rcode(dns.rcode.SERVFAIL)
        else:
            response.set_rcode(dns.rcode.NXDOMAIN)
            response.authority.append(dns.rrset.from_text(
                "neg.test.", 3600, "IN", "SOA", "ns.neg.test. admin.neg.test. 1 3600 600 86400 300"))
        return response


class EdnsAndTcpTest(harness.SharedServerTestCase):

    @classmethod
    def prepare_server(cls, server):
        cls.port = dnstest.start_dns_server(server, RECORDS)

    def query(self, name, payload=None, tcp=False):
        message = dns.message.make_query(name, "A", use_edns=payload is not None, payload=payload or 512)
        if tcp:
            return dns.query.tcp(message, dnstest.HOST, port=self.port, timeout=10)
        return dns.query.udp(message, dnstest.HOST, port=self.port, timeout=10)

    def test_udp_answer_sizes_follow_edns_and_tc_sends_clients_to_tcp(self):
        cases = [  # name, client payload, truncated (then only the records that fit)
            ("many.test.", None, True),     # no EDNS: 512 bytes at most
            ("many.test.", 512, True),
            ("many.test.", 1232, False),    # fits in 1232
            ("many.test.", 4096, False),
            ("huge.test.", 4096, True),     # more than our 1232
        ]
        for name, payload, truncated in cases:
            response = self.query(name, payload)
            self.assertEqual(bool(response.flags & dns.flags.TC), truncated, (name, payload))
            records = len(dnstest.answers(response))
            total = 60 if name == "many.test." else 120
            if truncated:
                self.assertLess(records, total, (name, payload))
            else:
                self.assertEqual(records, total, (name, payload))
            self.assertLessEqual(len(response.to_wire()), 1232 if payload and payload > 512 else 512)
            self.assertEqual(response.edns, 0 if payload else -1, (name, payload))
            if payload:
                self.assertEqual(response.payload, 1232)
        whole = self.query("huge.test.", 4096, tcp=True)
        self.assertEqual(len(dnstest.answers(whole)), 120)
        # dig retries over TCP by itself after a truncated answer.
        out = dnstest.dig(self.port, "+bufsize=1232", "+nocookie", "huge.test")
        self.assertIn("Truncated, retrying in TCP mode", out)
        self.assertIn("ANSWER: 120", out)
        # A version we do not speak is told so.
        odd = dns.message.make_query("www.test.", "A")
        odd.use_edns(edns=1)
        self.assertEqual(dns.query.udp(odd, dnstest.HOST, port=self.port, timeout=10).rcode(), dns.rcode.BADVERS)

    def test_a_silent_tcp_client_beside_working_ones_and_pipelined_questions(self):
        silent = [socket.create_connection((dnstest.HOST, self.port), timeout=20) for _ in range(5)]
        try:
            # Served at once beside the silent ones.
            response = self.query("www.test.", tcp=True)
            self.assertEqual(len(dnstest.answers(response)), 1)
            # Ten questions in one write on one connection, each answered.
            with socket.create_connection((dnstest.HOST, self.port), timeout=20) as sock:
                names = ["www.test.", "many.test.", "huge.test.", "nothing.test."] * 3
                queries = [dns.message.make_query(name, "A") for name in names]
                sock.sendall(b"".join(struct.pack("!H", len(w)) + w for w in (q.to_wire() for q in queries)))
                answers = {}
                for _ in queries:
                    message = tcp_read(sock)
                    answers[message.id] = message
                for query, name in zip(queries, names):
                    expected = {"www.test.": 1, "many.test.": 60, "huge.test.": 120, "nothing.test.": 0}[name]
                    self.assertEqual(len(dnstest.answers(answers[query.id])), expected, name)
            # Idle connections are closed by the server after a while.
            for sock in silent:
                self.assertEqual(sock.recv(10), b"")
        finally:
            for sock in silent:
                sock.close()


class ForwardingTest(harness.CorvaneTestCase):

    def test_a_silent_upstream_holds_up_only_its_own_questions(self):
        upstream = SilentUpstream()
        self.addCleanup(upstream.stop)
        server = self.new_server()
        port = dnstest.start_dns_server(server, "www.test. IN A 10.0.0.1\n", dnsServerThreads=2,
                                        dnsForwardTo="%s:%d" % (dnstest.HOST, upstream.port))
        # Many more unanswerable questions than threads, in flight at once.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as flood:
            for i in range(200):
                flood.sendto(dns.message.make_query("n%d-%s.example." % (i, uuid.uuid4().hex), "A").to_wire(),
                             (dnstest.HOST, port))
            # Local names are answered meanwhile, over UDP and TCP.
            for tcp in (False, True, False):
                response = dnstest.query(port, "www.test.", tcp=tcp, timeout=2)
                self.assertEqual(len(dnstest.answers(response)), 1)
            # The unanswered ones end as server failures.
            flood.settimeout(10)
            data = flood.recv(4096)
            self.assertEqual(dns.message.from_wire(data).rcode(), dns.rcode.SERVFAIL)

    def test_truncated_upstream_answers_are_fetched_over_tcp(self):
        upstream = TruncatingUpstream()
        self.addCleanup(upstream.stop)
        server = self.new_server()
        port = dnstest.start_dns_server(server, "", dnsForwardTo="%s:%d" % (dnstest.HOST, upstream.port))
        over_tcp = dnstest.query(port, "big.example.", tcp=True, timeout=10)
        self.assertEqual(len(dnstest.answers(over_tcp)), 80)
        self.assertEqual(upstream.tcp_questions, 1)
        # A UDP client without EDNS gets TC (the answer is cached and too big for it).
        over_udp = dnstest.query(port, "big.example.", timeout=10)
        self.assertTrue(over_udp.flags & dns.flags.TC)
        self.assertEqual(upstream.tcp_questions, 1)

    def test_negative_answers_are_cached_for_the_soa_minimum(self):
        upstream = NegativeUpstream()
        self.addCleanup(upstream.stop)
        server = self.new_server()
        port = dnstest.start_dns_server(server, "", dnsForwardTo="%s:%d" % (dnstest.HOST, upstream.port))
        for rdtype in ("A", "A", "MX", "MX"):
            response = dnstest.query(port, "absent.neg.test.", rdtype)
            self.assertEqual(response.rcode(), dns.rcode.NXDOMAIN)
            self.assertEqual(response.authority[0].rdtype, dns.rdatatype.SOA)
        # One question upstream per type; the repeats came from the cache.
        self.assertEqual(upstream.questions, 2)
        # A server failure is not kept.
        self.assertEqual(dnstest.query(port, "fail.neg.test.").rcode(), dns.rcode.SERVFAIL)
        self.assertEqual(dnstest.query(port, "fail.neg.test.").rcode(), dns.rcode.SERVFAIL)
        self.assertEqual(upstream.questions, 4)

    def test_restart_takes_up_a_new_forwarder(self):
        first = dnstest.Dnsmasq(["/up.test/10.1.1.1"])
        self.addCleanup(first.stop)
        second = dnstest.Dnsmasq(["/up.test/10.2.2.2"])
        self.addCleanup(second.stop)
        server = self.new_server()
        port = dnstest.start_dns_server(server, "", enableDNSCache="false",
                                        dnsForwardTo="%s:%d" % (dnstest.HOST, first.port))
        self.assertEqual(dnstest.answers(dnstest.query(port, "up.test."))[0][3], "10.1.1.1")
        harness.write_settings(server.path("cfg/dns.txt"), {
            "dnsServerIP": dnstest.HOST, "dnsPort": port, "enableDNSCache": "false", "dnsCheckInterval": 1,
            "dnsForwardTo": "%s:%d" % (dnstest.HOST, second.port)})
        # A restart file of the first seconds is removed as a leftover: it is
        # written again until the restart is under way.
        def restarting():
            if "Restart signal received" in server.log("status.log"):
                return True
            if not server.exists("restart"):
                server.write_file("restart", "")
            return False
        harness.wait_until(restarting, timeout=30, interval=0.5, message="the restart")
        server.wait_for_log("status.log", "Start DNS-Server: Host=127.0.0.1, Port=%d, Second NS=127.0.0.1:%d"
                            % (port, second.port))

        def answered_by_second():
            try:
                return dnstest.answers(dnstest.query(port, "up.test.", timeout=1))[0][3] == "10.2.2.2"
            except Exception:
                return False
        harness.wait_until(answered_by_second, timeout=20, message="the new forwarder")


class Namespace:
    """A network namespace joined to this one by a veth pair: the client side
    has 10.203.77.2, this side 10.203.77.1 (addresses no test elsewhere uses)."""

    HOST_SIDE = "10.203.77.1"
    CLIENT_SIDE = "10.203.77.2"

    def __init__(self):
        self.name = "cvdns%d" % os.getpid()
        self.host_link = "cvh%d" % os.getpid()
        commands = [
            ["ip", "netns", "add", self.name],
            ["ip", "link", "add", self.host_link, "type", "veth", "peer", "name", "cvc0", "netns", self.name],
            ["ip", "addr", "add", self.HOST_SIDE + "/30", "dev", self.host_link],
            ["ip", "link", "set", self.host_link, "up"],
            ["ip", "-n", self.name, "addr", "add", self.CLIENT_SIDE + "/30", "dev", "cvc0"],
            ["ip", "-n", self.name, "link", "set", "cvc0", "up"],
            ["ip", "-n", self.name, "link", "set", "lo", "up"],
        ]
        for command in commands:
            result = subprocess.run(command, capture_output=True, text=True)
            if result.returncode != 0:
                self.remove()
                raise unittest.SkipTest("no network namespace here: %s" % result.stderr.strip())

    def run(self, *command, timeout=60):
        return subprocess.run(["ip", "netns", "exec", self.name] + list(command), capture_output=True, text=True,
                              timeout=timeout)

    def remove(self):
        subprocess.run(["ip", "link", "del", self.host_link], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


# Run inside the namespace: sends 40 questions at once, counts full answers,
# truncated ones and silence; then asks a name that is not local.
CLIENT = r"""
import socket, sys, dns.message, dns.flags, dns.rcode, dns.query
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for i in range(40):
    q = dns.message.make_query("www.test.", "A")
    q.id = i
    s.sendto(q.to_wire(), (host, port))
full = truncated = 0
try:
    while True:
        m = dns.message.from_wire(s.recv(4096))
        if m.flags & dns.flags.TC:
            truncated += 1
        else:
            full += 1
except socket.timeout:
    pass
forwarded = dns.query.tcp(dns.message.make_query("elsewhere.example.", "A"), host, port=port, timeout=5)
print(full, truncated, dns.rcode.to_text(forwarded.rcode()))
"""


class OpenNetworkClientTest(harness.CorvaneTestCase):

    def test_rate_limit_with_slip_and_no_forwarding_for_strangers(self):
        if shutil.which("ip") is None or os.geteuid() != 0:
            self.skipTest("network namespaces need root and iproute2")
        namespace = Namespace()
        self.addCleanup(namespace.remove)
        upstream = dnstest.Dnsmasq(["/example/10.7.7.7"])
        self.addCleanup(upstream.stop)
        server = self.new_server()
        port = dnstest.free_dns_port()
        # Bound to this side of the pair only: nothing is offered to a real network.
        dnstest.start_dns_server(server, "www.test. IN A 10.0.0.1\n", port=port, dnsServerIP=Namespace.HOST_SIDE,
                                 dnsRateLimit=10, dnsRateSlip=3,
                                 dnsForwardTo="%s:%d" % (dnstest.HOST, upstream.port))
        result = namespace.run("/usr/bin/python3", "-c", CLIENT, Namespace.HOST_SIDE, str(port))
        self.assertEqual(result.returncode, 0, result.stderr)
        full, truncated, rcode = result.stdout.split()
        # 10 answered in full (the second may start within the burst: up to 20);
        # of the rest every third goes out truncated, the others are dropped.
        self.assertGreaterEqual(int(full), 10)
        self.assertLessEqual(int(full), 20)
        self.assertGreaterEqual(int(truncated), (40 - int(full)) // 3 - 1)
        self.assertLess(int(full) + int(truncated), 40)
        # Not loopback and not listed: the forwarder is not for it.
        self.assertEqual(rcode, "REFUSED")
        # The budget is per second: seconds after the burst, a question from
        # the same network (this side of the pair) is answered again.
        own = dns.query.udp(dns.message.make_query("www.test.", "A"), Namespace.HOST_SIDE, port=port, timeout=5)
        self.assertEqual(len(dnstest.answers(own)), 1)


if __name__ == "__main__":
    unittest.main()
