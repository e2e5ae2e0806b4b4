// A DNS request as the UDP and TCP servers receive it, answered from a small
// record file (no forwarder): the first byte picks the room for the answer
// (UDP or TCP size) and whether the cache is used, the rest is the message.
// An answer must fit its room and carry the request's ID and the response
// bit. The question parser and the name writer are driven on their own too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "server/dns/YDNSCache.h"
#include "server/dns/YDNSDatabase.h"
#include "server/dns/YDNSMessage.h"
#include "server/dns/YDNSResponder.h"
#include "ybase/except/YException.h"

namespace {

const char* const RECORDS =
    "$ORIGIN example.test.\n"
    "www IN A 192.0.2.10\n"
    "www IN AAAA 2001:db8::10\n"
    "*.wild IN A 192.0.2.20\n"
    "alias IN CNAME www\n"
    "loop IN CNAME loop2\n"
    "loop2 IN CNAME loop\n"
    "@ IN MX 10 mail\n"
    "mail IN A 192.0.2.25\n"
    "txt IN TXT \"hello world\"\n"
    "10.2.0.192.in-addr.arpa. IN PTR www\n";

YDNSDatabase& database()
{
    static YDNSDatabase db;
    static bool loaded = false;
    if (!loaded) {
        std::string path = fuzz::scratchFolder() + "/dnsrecord.txt";
        fuzz::writeFile(path, RECORDS);
        YDNSDatabase::HostFacts facts;
        facts.computerName = "box";
        facts.localAddress = "192.0.2.1";
        db.load(facts, "false", 60, path.c_str());
        loaded = true;
    }
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > YDNSMessage::MAX_TCP_SIZE) return 0;
    const uint8_t* message = data + 1;
    unsigned length = static_cast<unsigned>(size - 1);
    YDNSRequestContext context;
    context.tcp = (data[0] & 1) != 0;
    context.useCache = (data[0] & 2) != 0;
    context.mayForward = (data[0] & 4) != 0;
    context.forwarding = (data[0] & 8) != 0;
    const unsigned room = context.tcp ? YDNSMessage::MAX_TCP_SIZE : YDNSMessage::MAX_EDNS_SIZE;

    // The request in a buffer of its own size, so reading past it is seen.
    std::vector<uint8_t> request(message, message + length);
    std::vector<uint8_t> out(room);
    YDNSCache cache;
    YDNSResponder responder(database(), cache);
    unsigned answered = responder.respond(request.data(), length, out.data(), room, context);
    // Over UDP an answer never passes our announced payload size.
    if (!context.tcp && answered > context.payload)
        fuzz::fail("UDP answer larger than the announced payload", std::to_string(answered));
    if (answered > room) fuzz::fail("answer longer than its room", std::to_string(answered));
    if (answered > 0) {
        if (answered < 12) fuzz::fail("answer shorter than a header", std::to_string(answered));
        if (length < 2 || out[0] != request[0] || out[1] != request[1]) fuzz::fail("answer with another ID", "");
        if ((out[2] & 0x80) == 0) fuzz::fail("answer without the response bit", "");
    }

    // The input as a forwarder's answer: the cache's walkers, on a copy of
    // its own size.
    std::vector<uint8_t> answer(message, message + length);
    uint16_t lastType = 0;
    uint32_t smallestTTL = 0;
    YDNSCache::inspect(answer.data(), length, lastType, smallestTTL);
    YDNSCache::ownersFollowQuestion(answer.data(), length, "a.test.");
    YDNSCache::capTTLs(answer.data(), length, 86400);
    YDNSCache::ageTTLs(answer.data(), length, 5);

    YDNSQuestion questions[YDNSMessage::MAX_QUESTIONS];
    YDNSMessage::parseQuestions(request.data(), length, questions);
    unsigned pos = 0;
    YDNSQuestion question;
    YDNSMessage::readName(request.data(), length, pos, question);
    if (pos > length) fuzz::fail("name reader went past the message", "");

    std::string dotted = fuzz::asText(message, length);
    uint8_t wire[YDNSQuestion::MAX_WIRE_NAME];
    unsigned written = YDNSMessage::writeName(dotted.c_str(), wire, sizeof wire);
    if (written > sizeof wire) fuzz::fail("name writer went past its room", dotted);
    return 0;
}
