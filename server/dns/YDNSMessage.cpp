/*
 * Decodes and edits DNS messages as raw bytes, with offsets counted from the start of the message;
 * nothing is kept between calls. For a request, parseQuestions reads each name through readName,
 * and findOpt walks the records behind the questions, passing over their names with skipName. The
 * helpers that add or remove an OPT record or truncate change the header counts to match the
 * length they return, so a caller must go on with that length and not its old one.
 */
#include "server/dns/YDNSMessage.h"

#include <cstring>

namespace {

// Enough for any name of at most 255 bytes that a sane writer compresses;
// more is taken as a loop.
const unsigned MAX_POINTER_HOPS = 16;
// The top two bits of a length byte tell its kind: 00 is a label, 11 a pointer, and the other two
// are refused. A label length is therefore 0 to 63 and is used below without masking.
const uint8_t LABEL_KIND_MASK = 0xC0;
const uint8_t LABEL_POINTER = 0xC0;

uint8_t toLower(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

} // namespace

// After false, pos may already have moved, because it is set at the first pointer before the
// target is checked; a caller must not read on from it.
bool YDNSMessage::readName(const uint8_t* message, unsigned length, unsigned& pos, YDNSQuestion& question)
{
    question.name.clear();
    question.wireNameLength = 0;
    unsigned p = pos;
    unsigned hops = 0;
    bool jumped = false;
    for (;;) {
        if (p >= length)
            return false;
        const uint8_t byte = message[p];
        if (byte == 0) {
            question.wireName[question.wireNameLength++] = 0;
            if (!jumped)
                pos = p + 1;
            if (question.name.length() == 0)
                question.name = ".";
            return true;
        }
        if ((byte & LABEL_KIND_MASK) == LABEL_POINTER) {
            if (p + 1 >= length)
                return false;
            const unsigned target = (static_cast<unsigned>(byte & 0x3F) << 8) | message[p + 1];
            if (!jumped)
                pos = p + 2;
            jumped = true;
            // Pointing backwards is not enough to rule out a loop: a label at 12 followed at 14 by
            // a pointer to 12 passes this test each time round, since the label moves p forward
            // again. The hop count ends it.
            if (target >= p || ++hops > MAX_POINTER_HOPS)
                return false;
            p = target;
            continue;
        }
        if ((byte & LABEL_KIND_MASK) != 0)
            return false;
        // The label, its length byte and at least the closing zero byte must fit.
        if (p + 1 + byte > length || question.wireNameLength + 1 + byte + 1 > YDNSQuestion::MAX_WIRE_NAME)
            return false;
        // The check above keeps a byte free for the closing zero: with 190 bytes written, a
        // 63-byte label just passes (190 + 1 + 63 + 1 = 255).
        question.wireName[question.wireNameLength++] = byte;
        for (unsigned i = 0; i < byte; ++i) {
            const uint8_t c = message[p + 1 + i];
            question.wireName[question.wireNameLength++] = c;
            question.name.append(toLower(c));
        }
        question.name.append('.');
        p += 1 + byte;
    }
}

bool YDNSMessage::skipName(const uint8_t* message, unsigned length, unsigned& pos)
{
    unsigned p = pos;
    unsigned total = 0;
    for (;;) {
        if (p >= length)
            return false;
        const uint8_t byte = message[p];
        if (byte == 0) {
            pos = p + 1;
            return true;
        }
        if ((byte & LABEL_KIND_MASK) == LABEL_POINTER) {
            if (p + 1 >= length)
                return false;
            // A pointer ends the name where it stands. Its target is not looked at, so no loop can
            // arise here.
            pos = p + 2;
            return true;
        }
        if ((byte & LABEL_KIND_MASK) != 0)
            return false;
        total += 1 + byte;
        if (p + 1 + byte > length || total > YDNSQuestion::MAX_WIRE_NAME)
            return false;
        p += 1 + byte;
    }
}

int YDNSMessage::parseQuestions(const uint8_t* message, unsigned length, YDNSQuestion* questions)
{
    if (length < HEADER_SIZE)
        return -1;
    const unsigned count = get16(message + 4);
    if (count > MAX_QUESTIONS)
        return -1;
    unsigned pos = HEADER_SIZE;
    for (unsigned i = 0; i < count; ++i) {
        YDNSQuestion& question = questions[i];
        // Kept so that an answer which repeats the questions at the same offsets can name its
        // records by a pointer to this one.
        question.offset = pos;
        if (!readName(message, length, pos, question))
            return -1;
        if (pos + 4 > length)
            return -1;
        question.type = get16(message + pos);
        question.qclass = get16(message + pos + 2);
        pos += 4;
    }
    return static_cast<int>(count);
}

unsigned YDNSMessage::writeName(const char* dotted, uint8_t* out, unsigned room)
{
    const size_t length = std::strlen(dotted);
    unsigned written = 0;
    size_t start = 0;
    // The root: only the closing zero byte.
    if (length == 0 || (length == 1 && dotted[0] == '.'))
        start = length;
    while (start < length) {
        size_t end = start;
        while (end < length && dotted[end] != '.')
            ++end;
        const size_t label = end - start;
        // Both limits count the closing zero byte too. "ab.c" takes 2 a b 1 c 0, six bytes; "a..b"
        // fails on its empty label. After a failure out may hold part of the name.
        if (label == 0 || label > 63 || written + 1 + label + 1 > room || written + 1 + label + 1 > YDNSQuestion::MAX_WIRE_NAME)
            return 0;
        out[written++] = static_cast<uint8_t>(label);
        std::memcpy(out + written, dotted + start, label);
        written += static_cast<unsigned>(label);
        start = end + 1;
    }
    // Only the root can fail here, with room 0; for other names the loop has already kept this
    // byte free.
    if (written + 1 > room)
        return 0;
    out[written++] = 0;
    return written;
}

bool YDNSMessage::findOpt(const uint8_t* message, unsigned length, unsigned pos, uint16_t& payload, uint8_t& version)
{
    if (length < HEADER_SIZE)
        return false;
    const unsigned count = static_cast<unsigned>(get16(message + 6)) + get16(message + 8) + get16(message + 10);
    bool found = false;
    // The first OPT record wins, but the walk goes on to the end so that a broken record behind it
    // still gives false. Payload and version may be set by then, so they count only with a true
    // result. In OPT the CLASS field holds the payload size and the second TTL byte the version.
    const bool walked = walkRecords(message, length, pos, count, [&](unsigned typeAt) {
        if (found || get16(message + typeAt) != TYPE_OPT)
            return;
        found = true;
        payload = get16(message + typeAt + 2);
        version = message[typeAt + 5];
    });
    return walked && found;
}

unsigned YDNSMessage::appendOpt(uint8_t* message, unsigned pos, unsigned room, uint16_t payload, uint8_t extendedRcode)
{
    // room is the limit for the whole message, not what is left behind pos.
    if (pos + OPT_RECORD_SIZE > room)
        return pos;
    uint8_t* p = message + pos;
    p[0] = 0;  // the root as owner
    put16(p + 1, TYPE_OPT);
    put16(p + 3, payload);
    p[5] = extendedRcode;
    p[6] = 0;           // version 0
    put16(p + 7, 0);    // no flags: DNSSEC records are never given
    put16(p + 9, 0);    // no options
    put16(message + 10, static_cast<uint16_t>(get16(message + 10) + 1));
    return pos + OPT_RECORD_SIZE;
}

unsigned YDNSMessage::stripLastOpt(uint8_t* message, unsigned length)
{
    // With ARCOUNT at least 1, the last record of the walk belongs to the additional section, so
    // that is the count to lower at the end.
    if (length < HEADER_SIZE || get16(message + 10) == 0)
        return length;
    unsigned pos = HEADER_SIZE;
    for (unsigned i = get16(message + 4); i > 0; --i) {
        if (!skipName(message, length, pos) || pos + 4 > length)
            return length;
        pos += 4;
    }
    const unsigned count = static_cast<unsigned>(get16(message + 6)) + get16(message + 8) + get16(message + 10);
    unsigned lastStart = 0;
    uint16_t lastType = 0;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned start = pos;
        unsigned one = pos;
        if (!walkRecords(message, length, one, 1, [&](unsigned typeAt) { lastType = get16(message + typeAt); }))
            return length;
        lastStart = start;
        pos = one;
    }
    // Bytes behind the last record mean that the counts do not describe the whole message, and it
    // is then left as it is.
    if (lastType != TYPE_OPT || pos != length)
        return length;
    put16(message + 10, static_cast<uint16_t>(get16(message + 10) - 1));
    return lastStart;
}

unsigned YDNSMessage::truncateAfterQuestions(uint8_t* message, unsigned questionsEnd)
{
    // Only the header changes. The old records stay in the buffer behind the returned length.
    put16(message + 2, static_cast<uint16_t>(get16(message + 2) | FLAG_TC));
    put16(message + 6, 0);
    put16(message + 8, 0);
    put16(message + 10, 0);
    return questionsEnd;
}
