/*
 * Strips the chunk framing from a request body on demand, without buffering the data. The state
 * machine in read goes from SIZE through DATA and DATA_END back to SIZE, until a chunk of size 0
 * leads over TRAILER to DONE. State and chunkLeft last between calls, so a chunk may be fetched in
 * pieces.
 */
#include "server/http/ChunkedBodyDecoder.h"

#include "server/http/HTTPHeaderException.h"

namespace {

// Chunks beyond this size are no upload anyone sends; refusing them keeps
// the arithmetic away from overflow.
constexpr uint64_t MAX_CHUNK_SIZE = uint64_t(1) << 48;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ChunkedBodyDecoder::parseChunkSize(const char* line, uint64_t& size)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    uint64_t value = 0;
    const char* digits = p;
    for (int digit; (digit = hexDigit(*p)) >= 0; ++p) {
        value = value * 16 + static_cast<uint64_t>(digit);
        // Tested after each digit, so value is at most 2^48 before the next multiplication and
        // cannot wrap in 64 bits.
        if (value > MAX_CHUNK_SIZE) return false;
    }
    if (p == digits) return false;
    while (*p == ' ' || *p == '\t') ++p;
    // "1a;name=x" gives 1 * 16 + 10 = 26, while "1a x" is refused.
    if (*p != 0 && *p != ';') return false;
    size = value;
    return true;
}

void ChunkedBodyDecoder::malformed()
{
    throw HTTPHeaderException("Malformed chunked request body.", HTTPStatus::BAD_REQUEST);
}

bool ChunkedBodyDecoder::nextLine(Source& source, YString& line)
{
    bool overflow = false;
    if (!source.readLine(line, MAX_LINE_LENGTH, overflow)) return false;
    if (overflow) malformed();
    return true;
}

int ChunkedBodyDecoder::read(Source& source, void* buffer, unsigned long size)
{
    YString line;
    for (;;) {
        switch (state) {
        case State::DONE:
            return 0;
        case State::SIZE: {
            // A close here leaves the state short of DONE, which is how isComplete reports a
            // cut-off body.
            if (!nextLine(source, line)) return 0;
            uint64_t chunkSize = 0;
            if (!parseChunkSize(line, chunkSize)) malformed();
            chunkLeft = chunkSize;
            state = chunkSize > 0 ? State::DATA : State::TRAILER;
            break;
        }
        case State::DATA: {
            if (size == 0) return 0;
            // Never reads past the chunk, or its line end would pass as data: with 10 bytes left
            // and size 4, three calls ask for 4, 4 and 2.
            unsigned long want = chunkLeft < size ? static_cast<unsigned long>(chunkLeft) : size;
            int got = source.read(buffer, want);
            if (got <= 0) return 0;
            chunkLeft -= static_cast<uint64_t>(got);
            decoded += static_cast<uint64_t>(got);
            if (chunkLeft == 0) state = State::DATA_END;
            return got;
        }
        case State::DATA_END:
            if (!nextLine(source, line)) return 0;
            if (line.length() != 0) malformed();
            state = State::SIZE;
            break;
        case State::TRAILER:
            for (unsigned count = 0;; ++count) {
                // Lets through 100 trailer lines plus the empty line that ends them.
                if (count > MAX_TRAILER_LINES) malformed();
                if (!nextLine(source, line)) return 0;
                if (line.length() == 0) break;
            }
            state = State::DONE;
            return 0;
        }
    }
}
