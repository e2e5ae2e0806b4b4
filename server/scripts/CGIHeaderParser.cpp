#include "server/scripts/CGIHeaderParser.h"

#include <strings.h>

#include <cstdlib>

#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPResponse.h"

CGIHeaderParser::CGIHeaderParser(HTTPResponse& response) : response(response), line(256) {}

unsigned long CGIHeaderParser::parse(const char* data, unsigned long length)
{
    unsigned long i = 0;
    while (i < length && !complete) {
        // Take the run of ordinary bytes up to the next line end or CR at once.
        unsigned long run = i;
        while (run < length && data[run] != '\n' && data[run] != '\r' && data[run] != '\0')
            ++run;
        if (consumed + (run - i) > MAX_HEADER_SIZE)
            throw HTTPHeaderException("The program's header block is too large.", HTTPStatus::BAD_GATEWAY);
        if (!lineCut && run > i)
            line.append(reinterpret_cast<const unsigned char*>(data + i), run - i);
        consumed += run - i;
        i = run;
        if (i == length)
            break;
        char c = data[i++];
        if (++consumed > MAX_HEADER_SIZE)
            throw HTTPHeaderException("The program's header block is too large.", HTTPStatus::BAD_GATEWAY);
        if (c != '\n') {
            lineCut = true;  // CR (or NUL) ends the text of the line
            continue;
        }
        // An empty line (nothing before LF but perhaps CR) ends the block.
        if (line.length() == 0) {
            complete = true;
            applyLines();
        } else {
            lines.push_back(line);
        }
        line.truncate(0);
        lineCut = false;
    }
    return i;
}

void CGIHeaderParser::finish()
{
    if (!complete)
        applyLines();
}

void CGIHeaderParser::applyLines()
{
    for (const YString& text : lines)
        applyLine(text);
    lines.clear();
}

void CGIHeaderParser::applyLine(const YString& text)
{
    if (!statusTaken && text.length() >= 6 && strncasecmp(text, "Status", 6) == 0) {
        statusTaken = true;
        if (response.getStatusCode() == 200) {
            long colon = text.indexOf(":");
            const char* value = colon >= 0 ? static_cast<const char*>(text) + colon + 1 : "";
            long code = strtol(value, nullptr, 10);
            if (code > 0 && code < 1000)
                response.setStatus(static_cast<unsigned>(code));
        }
        return;
    }
    response.addHeaderLine(text);
}
