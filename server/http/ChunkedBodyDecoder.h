#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

// Decodes a request body sent with "Transfer-Encoding: chunked": chunk-size
// lines in hexadecimal (extensions after ';' ignored), the chunk's bytes and
// their line end, up to the last chunk of size 0 and its trailer lines, which
// are read and dropped. The raw bytes come from a Source (the connection).
//
// A body that breaks the format throws HTTPHeaderException 400 "Malformed
// chunked request body.": after it nothing tells where the next request
// starts, so the caller closes the connection. One request, one thread.
class ChunkedBodyDecoder {
public:
    static constexpr unsigned long MAX_LINE_LENGTH = 4096;
    static constexpr unsigned MAX_TRAILER_LINES = 100;

    // Where the encoded bytes come from.
    class Source {
    public:
        virtual ~Source() = default;
        // At most size bytes; 0 when the peer closed.
        virtual int read(void* buffer, unsigned long size) = 0;
        // A line up to LF without CR and LF, at most maxLength bytes (overflow
        // set when longer); false when the peer closed.
        virtual bool readLine(YString& line, unsigned long maxLength, bool& overflow) = 0;
    };

    // Up to size decoded bytes. 0 at the end of the body, or when the peer
    // closed before it (isComplete tells which).
    int read(Source& source, void* buffer, unsigned long size);
    // The last chunk and the trailer have been read.
    bool isComplete() const { return state == State::DONE; }
    uint64_t getDecodedLength() const { return decoded; }

    // A chunk-size line's number; false when the line holds none or it is too
    // large. Public for the tests.
    static bool parseChunkSize(const char* line, uint64_t& size);

private:
    enum class State { SIZE, DATA, DATA_END, TRAILER, DONE };

    // Reads the next line; false when the peer closed. Throws when too long.
    static bool nextLine(Source& source, YString& line);
    [[noreturn]] static void malformed();

    State state = State::SIZE;
    uint64_t chunkLeft = 0;
    uint64_t decoded = 0;
};
