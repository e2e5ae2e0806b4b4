#pragma once

#include <cstdint>

#include "server/dns/YDNSRecord.h"
#include "server/dns/YDNSReplyTarget.h"
#include "ybase/text/YString.h"

class YDNSCache;
class YDNSDatabase;

// How a request came and what its sender may have.
struct YDNSRequestContext {
    bool tcp = false;            // answers up to 65535 bytes, no EDNS limit
    bool mayForward = true;      // the sender may use the forwarder (else REFUSED)
    bool forwarding = false;     // a forwarder is configured
    bool useCache = false;
    uint16_t payload = 1232;     // the UDP payload size this server announces
};

// Builds the answer to one request from the local records or the cache,
// or says that a question must go to the forwarder. Shared by the UDP
// threads and the TCP service; it holds no state of its own between requests.
//
// Per question (at most three): class IN only (others get "not implemented",
// 4); A, AAAA, CNAME, PTR, MX and TXT from the local records (A and AAAA with
// wildcards); a name with a local CNAME answers other types with the CNAME
// and what of its target is local; a local name without records of the asked
// type gets an empty success (NODATA); any other name is answered from the
// cache or handed to the forwarder, whose answer becomes the whole reply; a
// sender that may not forward gets REFUSED (5) for it, and without a
// forwarder it gets "name error" (3).
//
// EDNS (RFC 6891): a request with an OPT record gets one back announcing our
// payload size, and its UDP answer may be as large as the smaller of both
// sizes (never below 512); an EDNS version above 0 gets BADVERS. Records that
// do not fit are left out and the reply carries the TC flag, so that the
// client asks again over TCP. With several questions the first response code
// set stays, except that "not implemented" replaces it and the remaining
// questions are skipped.
class YDNSResponder {
public:
    YDNSResponder(const YDNSDatabase& database, YDNSCache& cache);

    // The reply to request in out; its length, or 0 when there is none now:
    // the request is dropped (it does not parse, has more than three
    // questions, or is itself an answer), or needsForwarding() tells that
    // forwardedQuestion() must go to the forwarder.
    unsigned respond(const uint8_t* request, unsigned length, uint8_t* out, unsigned outSize,
                     const YDNSRequestContext& context);
    bool needsForwarding() const { return m_needsForwarding; }
    // The question to forward (its target left empty for the caller).
    const YDNSClientQuestion& forwardedQuestion() const { return m_forwarded; }

    // Turns a forwarder's (or the cache's) answer into the client's: its ID
    // and case of the name, the upstream OPT record replaced by ours, cut to
    // the question with TC when it exceeds what the client takes. The new
    // length (answer has room for limit bytes).
    static unsigned shapeAnswer(const YDNSClientQuestion& client, uint8_t* answer, unsigned length, uint16_t payload);
    // A reply with no records and rcode for the client's question.
    static unsigned failureReply(const YDNSClientQuestion& client, uint16_t rcode, uint16_t payload, uint8_t* out);

private:
    // Appends one record; false when it does not fit (nothing appended).
    // ownerOffset > 0 writes the owner as a pointer to that offset, otherwise
    // ownerName is written out. A record whose value is no valid name is
    // skipped (true, nothing appended).
    bool writeRecord(const YDNSQuestion& question, uint16_t type, unsigned ownerOffset, const char* ownerName,
                     const _SDNSRecord& record);
    bool writeRecords(const YDNSQuestion& question, uint16_t type, unsigned ownerOffset, const char* ownerName,
                      const YDNSRecordList& records);
    // The CNAME of the question's name and, following the chain through the
    // local records, the target's records of the asked type.
    bool writeAlias(const YDNSQuestion& question, const YDNSRecordList& aliases);

    const YDNSDatabase& m_database;
    YDNSCache& m_cache;
    bool m_needsForwarding = false;
    YDNSClientQuestion m_forwarded;

    uint8_t* m_out = nullptr;
    unsigned m_outSize = 0;
    unsigned m_pos = 0;
    unsigned m_answers = 0;
};
