#pragma once

#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

class HTTPRequest;
class HTTPResponse;
class VHostCFG;
struct ServerCFG;

// The access log: one line per answered request in the common log layout
// (optionally with the host name, and with referrer and user agent for
// logFormat 0). Every field that comes from the client is escaped, so a line
// can always be parsed. All workers append to the same files; one process-wide
// lock keeps lines from interleaving.
class AccessLog {
public:
    AccessLog() = delete;

    // Builds the line and appends it to the host's log file (vhost's
    // accessLog, else settings.logFile, else "log/access.log", each a date
    // pattern of the current time). Failures are ignored.
    static void writeAccessLog(HTTPRequest& request, const HTTPResponse& response, const char* user,
                               const VHostCFG* vhost, const ServerCFG& settings);

    // Builds the line without the file (for writeAccessLog and tests).
    static void buildLine(HTTPRequest& request, const HTTPResponse& response, const char* user,
                          const ServerCFG& settings, YString& line);

    // Appends source, escaped, to destination: at most maxBytes source bytes;
    // '\' and '"' get a backslash; bytes below 0x20 or above 'z' become \xhh;
    // with markTruncation a longer source ends in "...[N bytes]"; with
    // quoteWhenSpecial a field holding blanks, colons and similar bytes is
    // put in double quotes.
    static void escapeLogField(const char* source, YString& destination, unsigned long maxBytes,
                               bool markTruncation, bool quoteWhenSpecial);

private:
    static YCriticalSection lock;
};
