/*
 * Builds the answer to a request from the local records or the cache, or marks the question for
 * forwarding. respond tries the exact type first, then an alias, then a name known with other
 * types, and only then the cache and the forwarder. The write methods append records at m_pos
 * within m_outSize and return false when one does not fit, which becomes the TC flag. shapeAnswer
 * and failureReply finish forwarded questions from the saved client question. The state of a
 * request lives in members without a lock, so one object must not serve two requests at once.
 */
#include "server/dns/YDNSResponder.h"

#include <cstring>

#include "server/dns/YDNSCache.h"
#include "server/runtime/Metrics.h"
#include "server/dns/YDNSDatabase.h"
#include "server/dns/YDNSMessage.h"

namespace {

// How many CNAME steps are followed through the local records.
const unsigned MAX_ALIAS_STEPS = 8;
const unsigned MAX_TXT_STRING = 255;
const unsigned RECORD_FIXED_SIZE = 10;  // TYPE, CLASS, TTL, RDLENGTH

} // namespace

// Both are kept for the life of the responder; each request reads the database, and the cache is
// asked only for names that are not local.
YDNSResponder::YDNSResponder(const YDNSDatabase& database, YDNSCache& cache) : m_database(database), m_cache(cache)
{
}

// A result of 0 means either that the request gets no answer or that it must be forwarded;
// m_needsForwarding tells the two apart, which is why it is reset before the first return.
unsigned YDNSResponder::respond(const uint8_t* request, unsigned length, uint8_t* out, unsigned outSize,
                                const YDNSRequestContext& context)
{
    m_needsForwarding = false;
    if (length < YDNSMessage::HEADER_SIZE)
        return 0;
    Metrics::dnsQueries.fetch_add(1, std::memory_order_relaxed);
    const uint16_t requestFlags = YDNSMessage::get16(request + 2);
    // An answer is never answered: two servers would otherwise echo each other.
    if ((requestFlags & YDNSMessage::FLAG_QR) != 0)
        return 0;
    YDNSQuestion questions[YDNSMessage::MAX_QUESTIONS];
    const int count = YDNSMessage::parseQuestions(request, length, questions);
    if (count < 0)
        return 0;
    unsigned questionsEnd = YDNSMessage::HEADER_SIZE;
    if (count > 0) {
        const YDNSQuestion& last = questions[count - 1];
        // parseQuestions does not report where it stopped, so the end is found again from the last
        // question. The result of skipName can be ignored because this name was already read
        // within length.
        unsigned pos = last.offset;
        YDNSMessage::skipName(request, length, pos);
        questionsEnd = pos + 4;
    }
    uint16_t clientPayload = 0;
    uint8_t version = 0;
    const bool edns = YDNSMessage::findOpt(request, length, questionsEnd, clientPayload, version);
    unsigned limit = context.tcp ? YDNSMessage::MAX_TCP_SIZE : YDNSMessage::MAX_UDP_SIZE;
    // A client announcing 4096 bytes with context.payload at 1232 gets 1232, one announcing 1000
    // gets 1000, and one announcing less than 512 still gets 512.
    if (edns && !context.tcp && clientPayload > limit)
        limit = clientPayload < context.payload ? clientPayload : context.payload;
    if (limit < YDNSMessage::MAX_UDP_SIZE)
        limit = YDNSMessage::MAX_UDP_SIZE;
    if (limit > outSize)
        limit = outSize;
    // The bytes of the OPT record are set aside before any record is written, so that a full
    // answer cannot crowd it out: of 1232 bytes, 1221 are left.
    const unsigned room = edns ? limit - YDNSMessage::OPT_RECORD_SIZE : limit;
    if (questionsEnd > room)
        return 0;

    m_out = out;
    m_outSize = room;
    // Header and questions are copied to the same offsets, which keeps question.offset valid as
    // the target of a compression pointer in the answer.
    std::memcpy(out, request, questionsEnd);
    m_pos = questionsEnd;
    m_answers = 0;
    // Only the opcode and RD are taken over from the request; its other flag bits must not show up
    // in the answer.
    uint16_t flags = YDNSMessage::FLAG_QR | (requestFlags & (YDNSMessage::MASK_OPCODE | YDNSMessage::FLAG_RD));
    if (context.forwarding && context.mayForward)
        flags |= YDNSMessage::FLAG_RA;
    uint16_t rcode = 0;
    bool truncated = false;

    if ((requestFlags & YDNSMessage::MASK_OPCODE) != 0)
        rcode = YDNSMessage::RCODE_NOT_IMPLEMENTED;  // only standard queries
    // The loop is skipped for an unknown EDNS version. For a standard query the header code stays
    // 0 and the OPT record carries the upper part 1, together extended code 16.
    const bool badVersion = edns && version > 0;
    for (int i = 0; i < count && !truncated && !badVersion; ++i) {
        const YDNSQuestion& question = questions[i];
        if (question.qclass != YDNSMessage::CLASS_IN)
            rcode = YDNSMessage::RCODE_NOT_IMPLEMENTED;
        // The code sticks: once it is set, by the opcode or by a question of another class, the
        // questions after it get no records either.
        if (rcode == YDNSMessage::RCODE_NOT_IMPLEMENTED)
            continue;
        const char* name = question.name;
        if (const YDNSRecordList* records = m_database.find(question.type, name)) {
            truncated = !writeRecords(question, question.type, question.offset, nullptr, *records);
        } else if (const YDNSRecordList* aliases = question.type != YDNSMessage::TYPE_CNAME
                                                        ? m_database.findCNAME(name)
                                                        : nullptr) {
            truncated = !writeAlias(question, *aliases);
        } else if (m_database.hasName(name)) {
            // NODATA: the name exists here, only not with this type.
        } else if (context.forwarding && context.mayForward) {
            // Filled before the cache is asked, since a cached answer goes through shapeAnswer
            // with it just as an upstream one does.
            std::memcpy(m_forwarded.header, request, YDNSMessage::HEADER_SIZE);
            m_forwarded.question = question;
            m_forwarded.edns = edns;
            m_forwarded.limit = limit;
            unsigned cached = 0;
            if (context.useCache) {
                Metrics::dnsCacheLookups.fetch_add(1, std::memory_order_relaxed);
                if (m_cache.lookup(question, out, outSize, cached))
                    return shapeAnswer(m_forwarded, out, cached, context.payload);
                Metrics::dnsCacheMisses.fetch_add(1, std::memory_order_relaxed);
            }
            m_needsForwarding = true;
            return 0;
        } else if (rcode == 0) {
            // Not ours, and nobody to ask for this sender: no open resolver.
            rcode = context.forwarding ? YDNSMessage::RCODE_REFUSED : YDNSMessage::RCODE_NAME_ERROR;
        }
    }

    if (truncated)
        flags |= YDNSMessage::FLAG_TC;
    // The counts are cleared before appendOpt, which adds 1 to the ARCOUNT it finds; the copied
    // header still holds the request's own count there.
    YDNSMessage::put16(out + 2, static_cast<uint16_t>(flags | rcode));
    YDNSMessage::put16(out + 6, static_cast<uint16_t>(m_answers));
    YDNSMessage::put16(out + 8, 0);
    YDNSMessage::put16(out + 10, 0);
    // Gets limit and not room, so that it can use the bytes set aside for it.
    if (edns)
        m_pos = YDNSMessage::appendOpt(out, m_pos, limit, context.payload,
                                       badVersion ? YDNSMessage::EXTENDED_RCODE_BADVERS : 0);
    return m_pos;
}

// Works in place, so answer must have space for client.limit bytes even when length is smaller, as
// an OPT record may be added.
unsigned YDNSResponder::shapeAnswer(const YDNSClientQuestion& client, uint8_t* answer, unsigned length,
                                    uint16_t payload)
{
    std::memcpy(answer, client.header, 2);
    const unsigned questionsEnd = YDNSMessage::HEADER_SIZE + client.question.wireNameLength + 4;
    // The name as this client wrote it: the forwarder asked in random case.
    if (questionsEnd <= length && YDNSMessage::get16(answer + 4) == 1)
        std::memcpy(answer + YDNSMessage::HEADER_SIZE, client.question.wireName, client.question.wireNameLength);
    // OPT describes a single hop, so the upstream one is taken off before the size is checked and
    // the client gets one of ours, if it sent one itself.
    length = YDNSMessage::stripLastOpt(answer, length);
    const unsigned room = client.edns ? client.limit - YDNSMessage::OPT_RECORD_SIZE : client.limit;
    if (length > room && questionsEnd <= length)
        length = YDNSMessage::truncateAfterQuestions(answer, questionsEnd);
    uint16_t upstreamPayload = 0;
    uint8_t version = 0;
    // An OPT record that was not the last one is still there, and a message may carry only one.
    if (client.edns && !YDNSMessage::findOpt(answer, length, questionsEnd, upstreamPayload, version))
        length = YDNSMessage::appendOpt(answer, length, client.limit, payload, 0);
    return length;
}

// Writes at most 12 + 255 + 4 + 11 = 282 bytes, which out must hold. The opcode is not copied
// because respond forwards only standard queries.
unsigned YDNSResponder::failureReply(const YDNSClientQuestion& client, uint16_t rcode, uint16_t payload, uint8_t* out)
{
    const uint16_t requestFlags = YDNSMessage::get16(client.header + 2);
    std::memset(out, 0, YDNSMessage::HEADER_SIZE);
    std::memcpy(out, client.header, 2);
    YDNSMessage::put16(out + 2, static_cast<uint16_t>(YDNSMessage::FLAG_QR | YDNSMessage::FLAG_RA |
                                                      (requestFlags & YDNSMessage::FLAG_RD) | rcode));
    YDNSMessage::put16(out + 4, 1);
    unsigned length = YDNSMessage::HEADER_SIZE;
    std::memcpy(out + length, client.question.wireName, client.question.wireNameLength);
    length += client.question.wireNameLength;
    YDNSMessage::put16(out + length, client.question.type);
    YDNSMessage::put16(out + length + 2, client.question.qclass);
    length += 4;
    // The room is exactly the length plus one OPT record, so it fits whatever the client's limit
    // is.
    if (client.edns)
        length = YDNSMessage::appendOpt(out, length, length + YDNSMessage::OPT_RECORD_SIZE, payload, 0);
    return length;
}

// Records written before the one that does not fit stay in the answer and are counted; the false
// result only adds the TC flag.
bool YDNSResponder::writeRecords(const YDNSQuestion& question, uint16_t type, unsigned ownerOffset,
                                 const char* ownerName, const YDNSRecordList& records)
{
    for (auto* entry = records.getFirst(); entry != nullptr; entry = entry->getNext()) {
        if (!writeRecord(question, type, ownerOffset, ownerName, entry->getValue()))
            return false;
    }
    return true;
}

// Follows the first CNAME of each name, so the lists must not be empty. For www to web with a
// local address for web, the answer gets the CNAME and then the address owned by web.
bool YDNSResponder::writeAlias(const YDNSQuestion& question, const YDNSRecordList& aliases)
{
    const _SDNSRecord& alias = aliases.getFirst()->getValue();
    if (!writeRecord(question, YDNSMessage::TYPE_CNAME, question.offset, nullptr, alias))
        return false;
    YString target(alias.value);
    // Owner names in the tables end with a dot, so one is added to the value before it can serve
    // as a key.
    target.append('.');
    // The bound ends aliases that point at each other: the first CNAME and at most eight more are
    // written, and the client gets that chain.
    for (unsigned step = 0; step < MAX_ALIAS_STEPS; ++step) {
        // Offset 0 makes writeRecord spell out the owner, as the place of the target in the
        // message is not tracked.
        if (const YDNSRecordList* records = m_database.find(question.type, target))
            return writeRecords(question, question.type, 0, target, *records);
        const YDNSRecordList* next = m_database.findCNAME(target);
        if (next == nullptr)
            return true;  // the client asks on for a target that is not ours
        const _SDNSRecord& hop = next->getFirst()->getValue();
        if (!writeRecord(question, YDNSMessage::TYPE_CNAME, 0, target, hop))
            return false;
        // Only after the write, which still uses the old target as the owner name.
        target = hop.value;
        target.append('.');
    }
    return true;
}

// False means only that the record does not fit. One that cannot be encoded, by its type or an
// invalid name, is skipped with true, so that it does not set the TC flag.
bool YDNSResponder::writeRecord(const YDNSQuestion& question, uint16_t type, unsigned ownerOffset,
                                const char* ownerName, const _SDNSRecord& record)
{
    uint8_t rdata[MAX_TXT_STRING + 1 + YDNSQuestion::MAX_WIRE_NAME + 2 * 2];
    unsigned rdataLength = 0;
    switch (type) {
    case YDNSMessage::TYPE_A:
        // The address is already in network order, so its bytes are copied without put32.
        std::memcpy(rdata, &record.ipv4, 4);
        rdataLength = 4;
        break;
    case YDNSMessage::TYPE_AAAA:
        std::memcpy(rdata, record.ipv6, 16);
        rdataLength = 16;
        break;
    case YDNSMessage::TYPE_CNAME:
    case YDNSMessage::TYPE_PTR:
        rdataLength = YDNSMessage::writeName(record.value, rdata, sizeof rdata);
        if (rdataLength == 0)
            return true;
        break;
    case YDNSMessage::TYPE_MX:
        YDNSMessage::put16(rdata, static_cast<uint16_t>(record.preference));
        rdataLength = YDNSMessage::writeName(record.value, rdata + 2, sizeof rdata - 2);
        if (rdataLength == 0)
            return true;
        rdataLength += 2;
        break;
    case YDNSMessage::TYPE_TXT: {
        // Character strings of at most 255 bytes; an empty text is one empty string.
        const unsigned textLength = static_cast<unsigned>(record.value.length());
        unsigned done = 0;
        do {
            const unsigned piece = textLength - done > MAX_TXT_STRING ? MAX_TXT_STRING : textLength - done;
            rdata[rdataLength++] = static_cast<uint8_t>(piece);
            std::memcpy(rdata + rdataLength, record.value.getBuf() + done, piece);
            rdataLength += piece;
            done += piece;
        } while (done < textLength);
        break;
    }
    default:
        return true;
    }

    uint8_t owner[YDNSQuestion::MAX_WIRE_NAME];
    unsigned ownerLength = 0;
    if (ownerOffset > 0) {
        // Offset 12 gives 0xC00C. Offset 0 lies in the header and can never be a name, so it is
        // free to mean that ownerName is to be written.
        YDNSMessage::put16(owner, static_cast<uint16_t>(0xC000 | ownerOffset));
        ownerLength = 2;
    } else {
        ownerLength = YDNSMessage::writeName(ownerName, owner, sizeof owner);
        if (ownerLength == 0)
            return true;
    }
    // Checked for the whole record before the first byte goes out, so m_out never holds half of
    // one. An A record with a pointer as owner needs 2 + 10 + 4 = 16 bytes.
    if (m_pos + ownerLength + RECORD_FIXED_SIZE + rdataLength > m_outSize)
        return false;
    uint8_t* p = m_out + m_pos;
    std::memcpy(p, owner, ownerLength);
    p += ownerLength;
    YDNSMessage::put16(p, type);
    YDNSMessage::put16(p + 2, question.qclass);
    YDNSMessage::put32(p + 4, record.ttl);
    YDNSMessage::put16(p + 8, static_cast<uint16_t>(rdataLength));
    std::memcpy(p + RECORD_FIXED_SIZE, rdata, rdataLength);
    m_pos += ownerLength + RECORD_FIXED_SIZE + rdataLength;
    ++m_answers;
    return true;
}
