#pragma once

#include <cstdint>

#include "server/dns/YDNSRecord.h"
#include "ybase/text/YString.h"

class YDNSCache;
class YDNSDatabase;
class YDNSForwarder;
struct YDNSQuestion;

// Builds the answer to one request, from the local records, the cache or the
// forwarder. Shared by the UDP workers and the TCP service; it holds no
// state of its own between requests.
//
// Per question (at most three): class IN only (others get "not implemented",
// 4); A, AAAA, CNAME, PTR, MX and TXT from the local records (A and AAAA with
// wildcards); a name with a local CNAME answers other types with the CNAME
// and what of its target is local; a local name without records of the asked
// type gets an empty success (NODATA); any other name goes to the forwarder,
// whose answer becomes the whole reply ("server failure", 2, when it does not
// answer), or gets "name error" (3) without a forwarder.
//
// Records that do not fit in outSize are left out and the reply carries the
// TC flag, so that the client asks again over TCP. With several questions
// the first response code set stays, except that "not implemented" (for a
// class other than IN, or an opcode other than a standard query) replaces it
// and the remaining questions are skipped.
class YDNSResponder {
public:
    // forwarder none: no forwarding.
    YDNSResponder(const YDNSDatabase& database, YDNSCache& cache, const YDNSForwarder* forwarder, bool useCache);

    // The reply to request in out; its length, or 0 when the request is
    // dropped (it does not parse, has more than three questions, or is itself
    // an answer).
    unsigned respond(const uint8_t* request, unsigned length, uint8_t* out, unsigned outSize);
    // Why the forwarder gave no answer to the last request (empty when it
    // did or was not asked), for a notice in the log.
    const YString& getForwardError() const { return m_forwardError; }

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
    const YDNSForwarder* m_forwarder;
    bool m_useCache;

    uint8_t* m_out = nullptr;
    unsigned m_outSize = 0;
    unsigned m_pos = 0;
    unsigned m_answers = 0;
    YString m_forwardError;
};
