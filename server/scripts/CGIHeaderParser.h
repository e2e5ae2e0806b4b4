#pragma once

#include <vector>

#include "ybase/text/YString.h"

class HTTPResponse;

// Reads the header block that a CGI or FastCGI program writes before its
// body and applies it to the response. Bytes arrive in pieces of any size;
// the parser keeps an unfinished line between pieces, so a line split across
// two reads is applied whole.
//
// Lines end with LF (a CR is taken as the end of the line's text, so CRLF and
// LF are alike); an empty line ends the block. The first line that begins
// with "Status" (any case) sets the status from the number of its value, but
// only while the response status is still 200 and only a final one
// (200..599), and is not passed on; a line named "Status" itself with any
// other value throws HTTPHeaderException 502 and logs an error line, before
// any line is applied. Every other line goes to HTTPResponse::addHeaderLine.
// The lines are applied together once the block is complete (or, when the
// output ends without the empty line, by finish), so an answer refused for
// its size or status leaves nothing of its head on the response. A line still open when the output ends is
// dropped.
//
// One parser serves one response.
class CGIHeaderParser {
public:
    // The largest header block accepted, in bytes.
    static constexpr unsigned long MAX_HEADER_SIZE = 65536;

    explicit CGIHeaderParser(HTTPResponse& response);

    // Consumes header bytes of the piece and returns how many it took; once
    // isComplete(), the remaining length - result bytes of the piece are body.
    // Throws HTTPHeaderException 502 "Bad Gateway" when the header block grows
    // beyond MAX_HEADER_SIZE bytes.
    unsigned long parse(const char* data, unsigned long length);
    bool isComplete() const { return complete; }
    // The output has ended: applies the complete lines of an unfinished block.
    void finish();

private:
    void applyLines();
    void checkStatus();
    void applyLine(const YString& text);

    HTTPResponse& response;
    YString line;
    std::vector<YString> lines;  // complete lines, applied when the block ends
    bool lineCut = false;  // a CR was seen: the rest of the line is not part of its text
    bool statusTaken = false;
    bool complete = false;
    unsigned long consumed = 0;
};
