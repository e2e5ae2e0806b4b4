/*
 * Parses the answer as a state machine that moves from header to content to padding and back until
 * it finishes. feed takes as much as the current state needs from the piece at hand, and
 * startRecord picks the next state once a header is whole. The sink gets pointers into the
 * caller's buffer, not copies.
 */
#include "server/scripts/FCGIRecordReader.h"

#include <algorithm>
#include <cstring>

unsigned long FCGIRecordReader::feed(const unsigned char* data, unsigned long length)
{
    unsigned long used = 0;
    while (used < length && state != FINISHED) {
        unsigned long available = length - used;
        switch (state) {
        case HEADER: {
            // A header split 3 + 5 over two pieces is gathered here before it is decoded.
            unsigned long take = std::min(available, FCGIRecord::HEADER_SIZE - headerFill);
            memcpy(header + headerFill, data + used, take);
            headerFill += take;
            used += take;
            if (headerFill == FCGIRecord::HEADER_SIZE)
                startRecord();
            break;
        }
        case CONTENT: {
            unsigned long take = std::min(available, contentLeft);
            if (recordType == FCGIRecord::STDOUT)
                sink.onOutput(reinterpret_cast<const char*>(data + used), take);
            else if (recordType == FCGIRecord::STDERR)
                sink.onErrorOutput(reinterpret_cast<const char*>(data + used), take);
            contentLeft -= take;
            used += take;
            // Going to PADDING with nothing left to skip would wait for a byte that belongs to the
            // next header.
            if (contentLeft == 0)
                state = paddingLeft > 0 ? PADDING : HEADER;
            break;
        }
        case PADDING: {
            unsigned long take = std::min(available, paddingLeft);
            paddingLeft -= take;
            used += take;
            if (paddingLeft == 0)
                state = HEADER;
            break;
        }
        case FINISHED:
            break;
        }
    }
    return used;
}

void FCGIRecordReader::startRecord()
{
    FCGIRecord::Header decoded = FCGIRecord::decodeHeader(header);
    headerFill = 0;
    // The body of an end-request record is not consumed, so its bytes stay outside the count feed
    // returns.
    if (decoded.contentLength == 0 || decoded.type == FCGIRecord::END_REQUEST) {
        state = FINISHED;
        return;
    }
    recordType = decoded.type;
    contentLeft = decoded.contentLength;
    paddingLeft = decoded.paddingLength;
    state = CONTENT;
}
