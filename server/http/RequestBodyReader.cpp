/*
 * Hands out a request body either straight from the transport's source or, after collect, from a
 * copy in memory or in a spool file. The collected flag selects between the two for read and
 * available. collect itself pulls the body through read, so a waiting client gets its "100
 * Continue" on that path as well. Calling startAnswer first rules that interim answer out.
 */
#include "server/http/RequestBodyReader.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/RequestBodySource.h"
#include "server/http/TextBuffer.h"

int RequestBodyReader::read(void* buffer, unsigned long size)
{
    // A client that waits for leave to send its body gets it before the first read.
    if (!continueSent && !answerStarted && request.expectContinue) {
        // Set before the call, so a failed send is not tried again by a later read.
        continueSent = true;
        source.sendContinue();
    }
    if (!collected) return readSource(buffer, size);
    int count = 0;
    if (spooledBody) {
        count = static_cast<int>(spooledBody->read(buffer, size));
    } else {
        unsigned long left = collectedBody.length() - collectedOffset;
        unsigned long piece = size < left ? size : left;
        std::memcpy(buffer, collectedBody.getBuf() + collectedOffset, piece);
        collectedOffset += piece;
        count = static_cast<int>(piece);
    }
    bytesRead += count;
    return count;
}

int RequestBodyReader::readSource(void* buffer, unsigned long size)
{
    int count = 0;
    try {
        count = source.read(buffer, size);
    } catch (const HTTPHeaderException&) {
        request.closeConnection = true;
        throw;
    }
    if (count > 0) bytesRead += count;
    return count;
}

unsigned long RequestBodyReader::available() const
{
    if (!collected) return source.available();
    // Relies on collect having set contentLength to the decoded total and bytesRead to 0.
    if (spooledBody) return static_cast<unsigned long>(static_cast<uint64_t>(request.contentLength) - bytesRead);
    return collectedBody.length() - collectedOffset;
}

void RequestBodyReader::collect(int64_t limit)
{
    if (!request.chunkedBody || collected) return;
    YString body(16384);
    // Many uploads at once must not each hold their body in memory: beyond
    // a small size it goes to a spool file.
    std::unique_ptr<YSpoolFile> spool;
    int64_t total = 0;
    unsigned char piece[16384];
    for (;;) {
        int got = read(piece, sizeof(piece));
        if (got <= 0) break;
        // Checked before the piece is stored; a body of exactly limit bytes passes.
        if (total + got > limit) {
            request.closeConnection = true;
            throw HTTPHeaderException("Request body too large.", HTTPStatus::REQUEST_ENTITY_TOO_LARGE);
        }
        total += got;
        // With full pieces of 16384 bytes, eight make exactly 131072 and stay in memory; the ninth
        // moves everything to the spool file.
        if (!spool && body.length() + static_cast<unsigned long>(got) > MAX_BODY_IN_MEMORY) {
            spool = std::make_unique<YSpoolFile>();
            spool->write(body.getBuf(), body.length());
            body = YString();
        }
        if (spool) spool->write(piece, static_cast<unsigned long>(got));
        else TextBuffer::append(body, piece, static_cast<unsigned long>(got));
    }
    // The loop also ends when the peer went away, so only the source can tell a whole body from a
    // broken one.
    if (!source.isComplete()) {
        request.closeConnection = true;
        throw HTTPHeaderException("Incomplete request body.", HTTPStatus::BAD_REQUEST);
    }
    collectedBody = std::move(body);
    collectedOffset = 0;
    if (spool) spool->rewind();
    spooledBody = std::move(spool);
    // Set only after the loop, because until then read has to go to the source.
    collected = true;
    request.contentLength = total;
    // The script sees the body as one of that length, already decoded.
    char length[32];
    std::snprintf(length, sizeof(length), "%lld", static_cast<long long>(total));
    request.headers.put("CONTENT-LENGTH", length);
    request.headers.remove("TRANSFER-ENCODING");
    bytesRead = 0;
}

bool RequestBodyReader::isComplete() const { return collected || source.isComplete(); }

bool RequestBodyReader::isRefused() const { return request.expectContinue && !continueSent && !isComplete(); }

bool RequestBodyReader::startAnswer()
{
    // From here on read sends no "100 Continue", even if the body is read later.
    answerStarted = true;
    return isRefused();
}
