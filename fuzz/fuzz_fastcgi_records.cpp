// A FastCGI server's answer as the client receives it: records in pieces of
// any size (the first byte picks the piece size), the output stream handed
// to the CGI header parser and the response as the gateway does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPResponse.h"
#include "server/scripts/CGIHeaderParser.h"
#include "server/scripts/FCGIRecordReader.h"
#include "ybase/except/YException.h"

namespace {

// Joins the two halves of a CGI answer: output goes to the header parser until the head is
// complete, and from there to the response as body. Parser and sink work on the same response.
class HeaderThenBody : public FCGIRecordReader::OutputSink {
public:
    HeaderThenBody(HTTPResponse& response) : response(response), parser(response) {}

    void onOutput(const char* data, unsigned long length) override
    {
        // One call can hold both halves: of 100 bytes the parser may take 60, and the remaining 40
        // go on as body below.
        if (!parser.isComplete()) {
            unsigned long used = parser.parse(data, length);
            if (used > length) fuzz::fail("header parser took more bytes than it got", "");
            data += used;
            length -= used;
        }
        if (parser.isComplete() && length > 0) response.writeBody(data, length, false, true);
    }
    void onErrorOutput(const char* data, unsigned long length) override { errorBytes += length; }
    void finish()
    {
        parser.finish();
        response.finish();
    }

    HTTPResponse& response;
    CGIHeaderParser parser;
    unsigned long errorBytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // A first byte of 0 means a single piece, since size exceeds length by one. With 4 and ten
    // record bytes the pieces are 4, 4 and 2.
    unsigned long piece = data[0] == 0 ? size : data[0];
    const unsigned char* bytes = data + 1;
    unsigned long length = size - 1;

    fuzz::WirePair wire;
    HTTPResponse response(&wire.server(), nullptr);
    HeaderThenBody sink(response);
    FCGIRecordReader reader(sink);
    try {
        unsigned long offset = 0;
        while (offset < length && !reader.isFinished()) {
            unsigned long chunk = std::min(piece, length - offset);
            unsigned long used = reader.feed(bytes + offset, chunk);
            if (used > chunk) fuzz::fail("record reader took more bytes than it got", "");
            // An unfinished reader must take the whole piece, which also guarantees that the loop
            // advances.
            if (used < chunk && !reader.isFinished()) fuzz::fail("record reader left bytes before the end", "");
            offset += used;
        }
        // Once finished, the reader must refuse whatever follows by returning 0.
        if (reader.isFinished() && offset < length && reader.feed(bytes + offset, length - offset) != 0) {
            fuzz::fail("record reader took bytes after the end", "");
        }
        sink.finish();
    } catch (const HTTPHeaderException&) {
    } catch (const YException&) {
    }
    // Reached after a caught exception as well, so whatever was sent before it is still checked.
    fuzz::checkAnswerHead(wire.received());
    return 0;
}
