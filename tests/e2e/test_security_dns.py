"""The DNS cache against a dishonest upstream: records for names other than
the question's (and its CNAME chain) are never cached, and TTLs are capped at
a day. The upstream is a small fake name server on loopback (dnspython)."""

import collections
import unittest

import dns.message
import dns.rrset

import dnstest
import harness

# name -> records of the upstream's answer: (owner, TTL, type, data)
ZONE = {
    "mismatch.test.": [("victim2.test.", 300, "A", "6.6.6.6")],
    "victim2.test.": [("victim2.test.", 300, "A", "10.2.2.2")],
    "forever.test.": [("forever.test.", 2 ** 31 - 1, "A", "10.3.3.3")],
    "alias.test.": [("alias.test.", 300, "CNAME", "target.test."), ("target.test.", 300, "A", "10.4.4.4")],
}


class ZoneUpstream(dnstest.ScriptedUpstream):
    """Answers each question from ZONE and counts the questions per name."""

    def __init__(self):
        self.asked = collections.Counter()
        super().__init__()

    def answer(self, query):
        name = query.question[0].name.to_text().lower()
        self.asked[name] += 1
        response = dns.message.make_response(query)
        for owner, ttl, rdtype, text in ZONE.get(name, []):
            response.answer.append(dns.rrset.from_text(owner, ttl, "IN", rdtype, text))
        return response


class DishonestUpstream(harness.CorvaneTestCase):
    def setUp(self):
        self.upstream = ZoneUpstream()
        self.addCleanup(self.upstream.stop)
        self.port = dnstest.start_dns_server(self.new_server(), "",
                                             dnsForwardTo="%s:%d" % (dnstest.HOST, self.upstream.port))

    def ask_twice(self, name):
        first = dnstest.query(self.port, name)
        second = dnstest.query(self.port, name)
        return first, second, self.upstream.asked[name]

    def test_records_for_other_names_are_not_cached(self):
        first, _, asked = self.ask_twice("mismatch.test.")
        # Passed on as it came, but not kept: each question goes upstream.
        self.assertEqual(dnstest.answers(first), [("victim2.test.", "A", 300, "6.6.6.6")])
        self.assertEqual(asked, 2)
        # The name the forged record was for is asked upstream and answered truthfully.
        self.assertEqual([r[3] for r in dnstest.answers(dnstest.query(self.port, "victim2.test."))], ["10.2.2.2"])
        self.assertEqual(self.upstream.asked["victim2.test."], 1)
        # A CNAME chain from the question is the question's own and is kept.
        _, second, asked = self.ask_twice("alias.test.")
        self.assertEqual(asked, 1)
        self.assertEqual([r[3] for r in dnstest.answers(second)], ["target.test.", "10.4.4.4"])

    def test_ttls_are_capped_at_a_day(self):
        first, second, asked = self.ask_twice("forever.test.")
        self.assertEqual(asked, 1)
        self.assertEqual(dnstest.answers(first), [("forever.test.", "A", 86400, "10.3.3.3")])
        self.assertLessEqual(second.answer[0].ttl, 86400)


if __name__ == "__main__":
    unittest.main()
