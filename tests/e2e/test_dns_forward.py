"""Forwarding of the DNS service: a dnsmasq upstream, the answer cache
outliving it, server failure for a silent upstream, and forged answers from
a fake upstream ignored."""

import socket
import threading
import time
import unittest

import dns.message
import dns.rcode
import dns.name
import dns.query
import dns.rrset

import dnstest
import harness


class ForwardingTest(harness.CorvaneTestCase):

    def test_forwarded_answers_are_cached_within_their_ttl(self):
        upstream = dnstest.Dnsmasq(["/up.test/10.7.7.7"], ttl=300)
        self.addCleanup(upstream.stop)
        server = self.new_server()
        port = dnstest.start_dns_server(server, "www.test. IN A 10.0.0.1\n",
                                        dnsForwardTo="%s:%d" % (dnstest.HOST, upstream.port))
        self.assertIn("Second NS=127.0.0.1:%d" % upstream.port, server.log("status.log"))

        first = dnstest.query(port, "up.test.")
        self.assertEqual(dnstest.answers(first), [("up.test.", "A", 300, "10.7.7.7")])
        # Local names stay local, also for types they lack (no forwarding).
        self.assertEqual(dnstest.answers(dnstest.query(port, "www.test.")), [("www.test.", "A", 1234, "10.0.0.1")])
        nodata = dnstest.query(port, "www.test.", "AAAA")
        self.assertEqual((nodata.rcode(), nodata.answer), (dns.rcode.NOERROR, []))
        self.assertIn("10.7.7.7", dnstest.dig(port, "+short", "sub.up.test"))

        upstream.stop()
        again = dnstest.query(port, "up.test.")
        self.assertEqual(again.rcode(), dns.rcode.NOERROR)
        self.assertEqual([(n, t, text) for n, t, _, text in dnstest.answers(again)], [("up.test.", "A", "10.7.7.7")])
        self.assertLessEqual(again.answer[0].ttl, 300)
        # Upper case in the question is answered from the same entry, in the asker's case.
        upper = dnstest.query(port, "UP.Test.")
        self.assertEqual(upper.question[0].name.to_text(), "UP.Test.")
        self.assertEqual(len(upper.answer), 1)

        # A name the cache does not know: the silent upstream is a server failure.
        failed = dnstest.query(port, "other.up.test.", timeout=5)
        self.assertEqual(failed.rcode(), dns.rcode.SERVFAIL)
        self.assertIn("status: SERVFAIL", dnstest.dig(port, "+time=4", "more.up.test"))

    def test_without_cache_every_question_is_forwarded_and_tcp_forwards_too(self):
        upstream = dnstest.Dnsmasq(["/up.test/10.7.7.8"], ttl=300)
        self.addCleanup(upstream.stop)
        server = self.new_server()
        port = dnstest.start_dns_server(server, "", enableDNSCache="false", args=["--loglevel=2"],
                                        dnsForwardTo="%s:%d" % (dnstest.HOST, upstream.port))
        self.assertEqual(dnstest.answers(dnstest.query(port, "up.test.")), [("up.test.", "A", 300, "10.7.7.8")])
        self.assertEqual(len(dnstest.query(port, "up.test.", tcp=True).answer), 1)
        upstream.stop()
        self.assertEqual(dnstest.query(port, "up.test.", timeout=5).rcode(), dns.rcode.SERVFAIL)
        server.wait_for_log("stdout", "DNS-Server: No answer from the forwarder 127.0.0.1:%d: Read timeout"
                            % upstream.port)

    def test_forwarding_to_itself_is_refused(self):
        server = self.new_server()
        port = dnstest.free_dns_port()
        dnstest.start_dns_server(server, "", port=port, dnsForwardTo="%s:%d" % (dnstest.HOST, port))
        self.assertIn("is this server itself; nothing is forwarded", server.log("error.log"))
        self.assertEqual(dnstest.query(port, "elsewhere.example.").rcode(), dns.rcode.NXDOMAIN)


class FakeUpstream:
    """Answers each question first with forgeries (from another port, with
    another ID, for another question) and then correctly."""

    def __init__(self, ttl=300):
        self.ttl = ttl
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((dnstest.HOST, 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((dnstest.HOST, 0))
        self.questions = []
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _answer(self, query, address, name=None, id_=None):
        response = dns.message.make_response(query)
        if name is not None:
            response.question = [dns.rrset.RRset(dns.name.from_text(name), 1, 1)]
        response.answer.append(dns.rrset.from_text(name or query.question[0].name, self.ttl, "IN", "A", address))
        if id_ is not None:
            response.id = id_
        return response.to_wire()

    def _serve(self):
        while not self.stopped:
            try:
                data, client = self.socket.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            query = dns.message.from_wire(data)
            self.questions.append(query)
            self.other.sendto(self._answer(query, "6.6.6.1"), client)
            self.socket.sendto(self._answer(query, "6.6.6.2", id_=(query.id + 1) % 65536), client)
            self.socket.sendto(self._answer(query, "6.6.6.3", name="evil.test."), client)
            time.sleep(0.05)
            self.socket.sendto(self._answer(query, "10.1.1.1"), client)

    def stop(self):
        self.stopped = True
        self.thread.join(timeout=5)
        self.socket.close()
        self.other.close()


class ForgedAnswerTest(harness.CorvaneTestCase):

    def test_only_the_matching_answer_from_the_forwarder_counts(self):
        fake = FakeUpstream()
        self.addCleanup(fake.stop)
        server = self.new_server()
        port = dnstest.start_dns_server(server, "", dnsForwardTo="%s:%d" % (dnstest.HOST, fake.port),
                                        enableDNSCache="false")
        query = dns.message.make_query("name.example.", "A")
        query.id = 4242
        response = dns.query.udp(query, dnstest.HOST, port=port, timeout=5)
        self.assertEqual(response.id, 4242)
        self.assertEqual([text for *_, text in dnstest.answers(response)], ["10.1.1.1"])
        # The forwarder saw one question of its own.
        self.assertEqual(len(fake.questions), 1)
        # Its letters in random case, checked on the answer; the client sees its own case.
        self.assertEqual(fake.questions[0].question[0].name.to_text().lower(), "name.example.")
        self.assertEqual(response.question[0].name.to_text(), "name.example.")
        # Without cache the next question goes upstream again.
        dnstest.query(port, "name.example.")
        self.assertEqual(len(fake.questions), 2)

    def test_an_expired_cache_entry_is_asked_again(self):
        fake = FakeUpstream(ttl=4)
        self.addCleanup(fake.stop)
        server = self.new_server()
        port = dnstest.start_dns_server(server, "", dnsForwardTo="%s:%d" % (dnstest.HOST, fake.port))
        dnstest.query(port, "short.example.")
        second = dnstest.query(port, "short.example.")
        # The second came from the cache (with its own ID, or dnspython would refuse it).
        self.assertEqual(len(fake.questions), 1)
        self.assertEqual(dnstest.answers(second)[0][3], "10.1.1.1")
        self.assertLessEqual(second.answer[0].ttl, 4)
        time.sleep(5)
        third = dnstest.query(port, "short.example.")
        self.assertEqual(len(fake.questions), 2)
        self.assertEqual(dnstest.answers(third)[0][3], "10.1.1.1")


if __name__ == "__main__":
    unittest.main()
