#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

// One question of a DNS message: the name both as dotted lower-case text
// ("www.example.test.", the root is ".") and as uncompressed wire labels,
// its type and class, and where it stands in the message it came from.
struct YDNSQuestion {
    static constexpr unsigned MAX_WIRE_NAME = 255;

    YString name;
    uint8_t wireName[MAX_WIRE_NAME] = {};
    unsigned wireNameLength = 0;
    uint16_t type = 0;
    uint16_t qclass = 0;
    unsigned offset = 0;  // first byte of the question in the message
};

// Reading and writing the wire form of DNS messages (RFC 1035): a 12-byte
// header, questions, resource records; names as length-prefixed labels,
// possibly compressed by pointers.
//
// Everything here reads attacker data: no read ever goes beyond the given
// length, counts are checked against what is really there, and compression
// pointers must point backwards and may be followed only a few times, so a
// pointer loop ends the read as a failure.
class YDNSMessage {
public:
    YDNSMessage() = delete;

    static constexpr unsigned HEADER_SIZE = 12;
    static constexpr unsigned MAX_UDP_SIZE = 512;
    static constexpr unsigned MAX_TCP_SIZE = 65535;
    // The largest UDP message taken or sent with EDNS.
    static constexpr unsigned MAX_EDNS_SIZE = 4096;
    static constexpr unsigned MAX_QUESTIONS = 3;

    static constexpr uint16_t TYPE_A = 1;
    static constexpr uint16_t TYPE_NS = 2;
    static constexpr uint16_t TYPE_CNAME = 5;
    static constexpr uint16_t TYPE_SOA = 6;
    static constexpr uint16_t TYPE_PTR = 12;
    static constexpr uint16_t TYPE_MX = 15;
    static constexpr uint16_t TYPE_TXT = 16;
    static constexpr uint16_t TYPE_AAAA = 28;
    static constexpr uint16_t TYPE_OPT = 41;
    static constexpr uint16_t CLASS_IN = 1;

    // Header flag bits (of the 16-bit flags word).
    static constexpr uint16_t FLAG_QR = 0x8000;
    static constexpr uint16_t MASK_OPCODE = 0x7800;
    static constexpr uint16_t FLAG_AA = 0x0400;
    static constexpr uint16_t FLAG_TC = 0x0200;
    static constexpr uint16_t FLAG_RD = 0x0100;
    static constexpr uint16_t FLAG_RA = 0x0080;
    static constexpr uint16_t MASK_RCODE = 0x000F;

    static constexpr uint16_t RCODE_FORMAT_ERROR = 1;
    static constexpr uint16_t RCODE_SERVER_FAILURE = 2;
    static constexpr uint16_t RCODE_NAME_ERROR = 3;
    static constexpr uint16_t RCODE_NOT_IMPLEMENTED = 4;
    static constexpr uint16_t RCODE_REFUSED = 5;
    // Extended response code of the OPT record: an EDNS version we do not speak.
    static constexpr uint8_t EXTENDED_RCODE_BADVERS = 1;
    static constexpr unsigned OPT_RECORD_SIZE = 11;

    static uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
    static uint32_t get32(const uint8_t* p)
    {
        return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | p[3];
    }
    static void put16(uint8_t* p, uint16_t v)
    {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }
    static void put32(uint8_t* p, uint32_t v)
    {
        put16(p, static_cast<uint16_t>(v >> 16));
        put16(p + 2, static_cast<uint16_t>(v));
    }

    // Reads the name at pos. On success pos is behind the name as written
    // there (behind the first pointer when it is compressed), question gets
    // the name's wire form and dotted lower-case text, and the result is true.
    // False for a name that runs past length, a label of the reserved kinds,
    // a pointer that does not point backwards, too many pointers, or a name
    // longer than 255 bytes.
    static bool readName(const uint8_t* message, unsigned length, unsigned& pos, YDNSQuestion& question);
    // Moves pos behind the name at pos without decoding it; false when the
    // name is malformed or runs past length.
    static bool skipName(const uint8_t* message, unsigned length, unsigned& pos);

    // Parses the questions of a request: at most MAX_QUESTIONS (more fail),
    // each complete within length. Returns their number, or -1 when the
    // message does not parse (it is then dropped without an answer).
    static int parseQuestions(const uint8_t* message, unsigned length, YDNSQuestion* questions);

    // Writes a dotted name ("mail.example.test" or "mail.example.test.") as
    // labels with the closing zero byte at out (room bytes at most). Returns
    // the bytes written, 0 when it does not fit or is no valid name (an empty
    // label inside, a label over 63 bytes, more than 255 bytes).
    static unsigned writeName(const char* dotted, uint8_t* out, unsigned room);

    // Looks for an OPT record (RFC 6891) among the records behind the
    // questions, which end at pos. True when one is there; payload gets its
    // UDP payload size and version its EDNS version. False also when the
    // records do not parse (the message is then taken as without EDNS).
    static bool findOpt(const uint8_t* message, unsigned length, unsigned pos, uint16_t& payload, uint8_t& version);
    // Appends an OPT record announcing payload at pos and counts it in
    // ARCOUNT; the new length, or pos when it does not fit in room.
    static unsigned appendOpt(uint8_t* message, unsigned pos, unsigned room, uint16_t payload, uint8_t extendedRcode);
    // Removes an OPT record that is the last record of the message (where
    // every sender puts it); the new length. Anything else stays.
    static unsigned stripLastOpt(uint8_t* message, unsigned length);
    // Cuts the message behind its questions (pos), with every count but
    // QDCOUNT at 0 and the TC flag set: the answer that sends a client to TCP.
    static unsigned truncateAfterQuestions(uint8_t* message, unsigned questionsEnd);
    // Walks count records from pos; pos ends behind them. Calls visit with the
    // offset of each record's TYPE field. False when one runs past length.
    template <typename Visit>
    static bool walkRecords(const uint8_t* message, unsigned length, unsigned& pos, unsigned count, Visit visit)
    {
        for (unsigned i = 0; i < count; ++i) {
            if (!skipName(message, length, pos) || pos + 10 > length)
                return false;
            const unsigned rdlength = get16(message + pos + 8);
            if (pos + 10 + rdlength > length)
                return false;
            visit(pos);
            pos += 10 + rdlength;
        }
        return true;
    }
};
