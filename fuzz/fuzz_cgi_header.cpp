// The header block a CGI program writes, arriving in pieces (the first byte
// picks the piece size) and applied to a response whose head then goes out
// on a socket: no CR or LF of the program may split a header line there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPResponse.h"
#include "server/scripts/CGIHeaderParser.h"
#include "ybase/except/YException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    unsigned long piece = data[0] == 0 ? size : data[0];
    const char* output = reinterpret_cast<const char*>(data + 1);
    unsigned long length = size - 1;

    fuzz::WirePair wire;
    HTTPResponse response(&wire.server(), nullptr);
    CGIHeaderParser parser(response);
    try {
        unsigned long offset = 0;
        while (offset < length && !parser.isComplete()) {
            unsigned long chunk = std::min(piece, length - offset);
            unsigned long used = parser.parse(output + offset, chunk);
            if (used > chunk) fuzz::fail("parser took more bytes than it got", "");
            if (used < chunk && !parser.isComplete()) fuzz::fail("bytes left over before the head's end", "");
            offset += used;
            if (used == 0 && !parser.isComplete()) break;
        }
        parser.finish();
        response.writeBody(output + offset, length - offset, false, true);
        response.finish();
    } catch (const HTTPHeaderException&) {
    } catch (const YException&) {
    }
    fuzz::checkAnswerHead(wire.received());
    return 0;
}
