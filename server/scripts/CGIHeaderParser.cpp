#include "server/scripts/CGIHeaderParser.h"

#include <strings.h>

#include <cstdlib>

#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPResponse.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/text/YFormattedString.h"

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

namespace {

bool isStatusLine(const YString& text)
{
    return text.length() >= 6 && strncasecmp(text, "Status", 6) == 0;
}

// The line's name is "Status" itself, not only its beginning.
bool namesStatus(const YString& text)
{
    const char* rest = static_cast<const char*>(text) + 6;
    while (*rest == ' ' || *rest == '\t')
        ++rest;
    return *rest == ':';
}

bool isFinalStatus(long code)
{
    return code >= 200 && code <= 599;
}

long statusCode(const YString& text)
{
    long colon = text.indexOf(":");
    const char* value = colon >= 0 ? static_cast<const char*>(text) + colon + 1 : "";
    return strtol(value, nullptr, 10);
}

}  // namespace

void CGIHeaderParser::applyLines()
{
    checkStatus();
    for (const YString& text : lines)
        applyLine(text);
    lines.clear();
}

// The status a script may give is a final one: an interim 1xx (101 among
// them) or a number outside 200..599 would go out as the answer's status
// line with a body the client cannot frame. Checked before any line is
// applied, so the 502 carries none of the script's headers.
void CGIHeaderParser::checkStatus()
{
    if (statusTaken || response.getStatusCode() != 200)
        return;
    for (const YString& text : lines) {
        if (!isStatusLine(text))
            continue;
        if (isFinalStatus(statusCode(text)) || !namesStatus(text))
            return;
        if (CorvaneControl* control = response.getControl()) {
            control->log(YFormattedString("Script answered with an invalid status: %.100s",
                                          static_cast<const char*>(text)),
                         LOG_ERROR, response.getSocket() != nullptr ? &response.getSocket()->getConnectionInfo()
                                                                    : nullptr);
        }
        throw HTTPHeaderException("The script answered with an invalid status.", HTTPStatus::BAD_GATEWAY);
    }
}

void CGIHeaderParser::applyLine(const YString& text)
{
    if (!statusTaken && isStatusLine(text)) {
        statusTaken = true;
        long code = statusCode(text);
        if (response.getStatusCode() == 200 && isFinalStatus(code))
            response.setStatus(static_cast<unsigned>(code));
        return;
    }
    response.addHeaderLine(text);
}
