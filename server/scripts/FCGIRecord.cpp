/*
 * Turns FastCGI record fields and name-value pairs into bytes and back, keeping no state between
 * calls. The head of a request is built by walking the parameter stream: each step asks
 * nextParamsChunk for a cut, which pairSizeAt finds by measuring whole pairs. requestHeadSize
 * repeats that walk without writing, so a buffer can be sized beforehand; the two loops must keep
 * cutting alike or the sizes drift apart.
 */
#include "server/scripts/FCGIRecord.h"

namespace {

void putLength4(unsigned char* out, unsigned long length)
{
    // The top bit marks the four-byte form, leaving 31 bits for the length: 300 becomes 80 00 01
    // 2C.
    out[0] = static_cast<unsigned char>(((length >> 24) & 0x7F) | 0x80);
    out[1] = static_cast<unsigned char>(length >> 16);
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
}

// Reads one length field; 0 bytes consumed when it is incomplete.
unsigned long readLength(const unsigned char* data, unsigned long available, unsigned long& length)
{
    if (available < 1)
        return 0;
    // A clear top bit means the byte is the whole length, 0 to 127.
    if ((data[0] & 0x80) == 0) {
        length = data[0];
        return 1;
    }
    if (available < 4)
        return 0;
    length = (static_cast<unsigned long>(data[0] & 0x7F) << 24) | (static_cast<unsigned long>(data[1]) << 16) |
             (static_cast<unsigned long>(data[2]) << 8) | data[3];
    return 4;
}

}  // namespace

void FCGIRecord::encodeHeader(unsigned char out[HEADER_SIZE], Type type, unsigned contentLength)
{
    out[0] = 1;
    out[1] = type;
    out[2] = 0;
    out[3] = 1;
    // Only the low 16 bits are written, so a length above MAX_CONTENT would announce fewer bytes
    // than follow.
    out[4] = static_cast<unsigned char>(contentLength >> 8);
    out[5] = static_cast<unsigned char>(contentLength);
    out[6] = 0;
    out[7] = 0;
}

FCGIRecord::Header FCGIRecord::decodeHeader(const unsigned char in[HEADER_SIZE])
{
    Header header;
    header.version = in[0];
    header.type = in[1];
    header.requestId = (static_cast<unsigned>(in[2]) << 8) | in[3];
    header.contentLength = (static_cast<unsigned>(in[4]) << 8) | in[5];
    header.paddingLength = in[6];
    return header;
}

void FCGIRecord::encodeBeginRequest(unsigned char out[HEADER_SIZE + 8], bool keepConnection)
{
    encodeHeader(out, BEGIN_REQUEST, 8);
    unsigned char* body = out + HEADER_SIZE;
    body[0] = 0;
    body[1] = 1;  // responder
    body[2] = keepConnection ? KEEP_CONNECTION : 0;
    for (int i = 3; i < 8; ++i)
        body[i] = 0;
}

unsigned long FCGIRecord::nameValueSize(unsigned long nameLength, unsigned long valueLength)
{
    // A name of 11 bytes and a value of 5 take 1 + 4 + 11 + 5 = 21 bytes.
    return (nameLength < 128 ? 1 : 4) + 4 + nameLength + valueLength;
}

void FCGIRecord::appendNameValue(YString& out, const char* name, unsigned long nameLength,
                                 const char* value, unsigned long valueLength)
{
    // Room for the largest case, two four-byte lengths.
    unsigned char lengths[8];
    unsigned long used;
    if (nameLength < 128) {
        lengths[0] = static_cast<unsigned char>(nameLength);
        used = 1;
    } else {
        putLength4(lengths, nameLength);
        used = 4;
    }
    putLength4(lengths + used, valueLength);
    used += 4;
    out.append(lengths, used);
    out.append(reinterpret_cast<const unsigned char*>(name), nameLength);
    out.append(reinterpret_cast<const unsigned char*>(value), valueLength);
}

unsigned long FCGIRecord::pairSizeAt(const unsigned char* data, unsigned long available)
{
    unsigned long nameLength = 0, valueLength = 0;
    unsigned long first = readLength(data, available, nameLength);
    if (first == 0)
        return 0;
    // The value length follows the name length directly; first never exceeds available, so the
    // subtraction cannot wrap.
    unsigned long second = readLength(data + first, available - first, valueLength);
    if (second == 0)
        return 0;
    unsigned long total = first + second + nameLength + valueLength;
    return total <= available ? total : 0;
}

unsigned long FCGIRecord::nextParamsChunk(const YString& params, unsigned long offset, unsigned long maxContent)
{
    // An offset at or past the end leaves nothing, and the result is 0.
    unsigned long remaining = params.length() > offset ? params.length() - offset : 0;
    const unsigned char* data = params.getBuf() + offset;
    unsigned long chunk = 0;
    while (chunk < remaining) {
        unsigned long pair = pairSizeAt(data + chunk, remaining - chunk);
        if (pair == 0)
            pair = remaining - chunk;  // not a well-formed pair: send the rest as it is
        // With pairs of 40000 and 30000 bytes and a limit of 65535, the second would reach 70000,
        // so the cut falls at 40000.
        if (chunk + pair > maxContent)
            break;
        chunk += pair;
    }
    // Nothing fitted whole, so the cut goes through the data. While bytes remain this is above 0
    // for a nonzero maxContent, which keeps the callers' loops moving.
    if (chunk == 0)
        chunk = remaining < maxContent ? remaining : maxContent;
    return chunk;
}

void FCGIRecord::appendRecord(YString& out, Type type, const unsigned char* content, unsigned long length)
{
    unsigned char head[HEADER_SIZE];
    encodeHeader(head, type, static_cast<unsigned>(length));
    out.append(head, HEADER_SIZE);
    // An empty record is the header alone, so content may be null then.
    if (length > 0)
        out.append(content, length);
}

void FCGIRecord::appendRequestHead(YString& out, const YString& params, bool keepConnection)
{
    unsigned char begin[HEADER_SIZE + 8];
    encodeBeginRequest(begin, keepConnection);
    out.append(begin, sizeof begin);
    for (unsigned long offset = 0; offset < params.length();) {
        unsigned long chunk = nextParamsChunk(params, offset);
        appendRecord(out, PARAMS, params.getBuf() + offset, chunk);
        offset += chunk;
    }
    // Written even when params is empty; the head is then 16 + 8 = 24 bytes.
    appendRecord(out, PARAMS, nullptr, 0);
}

unsigned long FCGIRecord::requestHeadSize(const YString& params)
{
    unsigned long size = HEADER_SIZE + 8;
    for (unsigned long offset = 0; offset < params.length();) {
        unsigned long chunk = nextParamsChunk(params, offset);
        size += HEADER_SIZE + chunk;
        offset += chunk;
    }
    // The extra header is the empty parameters record at the end.
    return size + HEADER_SIZE;
}
