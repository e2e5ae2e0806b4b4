/*
 * Turns an answered request into one line of text and appends it to a log file. writeAccessLog has
 * buildLine compose the line, picks the file name, and takes the lock just for opening and
 * writing. Text sent by the client passes through escapeLogField, directly or by way of
 * appendField, which puts a dash in place of an empty field.
 */
#include "server/http/AccessLog.h"

#include <cstring>

#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/VHostCFG.h"
#include "server/runtime/LogRotation.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YMutexLocker.h"
#include "ybase/time/YDate.h"

YCriticalSection AccessLog::lock;

namespace {

// Decides whether a field needs quotes, not whether a byte is escaped. Letters, digits, '-', '.'
// and '/' are plain, while a blank, ':' or '_' is special. Bytes above 'z' return false here,
// since escapeLogField writes them as \xhh anyway.
bool isSpecial(unsigned char c)
{
    return c < '-' || (c > '9' && c < 'A') || (c > 'Z' && c < 'a');
}

void appendField(YString& line, const char* value, unsigned long maxBytes, bool mark, bool quote)
{
    // Without the dash an empty field would leave nothing between two blanks, and the columns
    // after it would shift.
    if (*value == 0) {
        line.append("-");
        return;
    }
    AccessLog::escapeLogField(value, line, maxBytes, mark, quote);
}

}  // namespace

void AccessLog::escapeLogField(const char* source, YString& destination, unsigned long maxBytes,
                               bool markTruncation, bool quoteWhenSpecial)
{
    unsigned long sourceLength = std::strlen(source);
    unsigned long taken = sourceLength < maxBytes ? sourceLength : maxBytes;
    // A byte grows to at most four characters (\x1f), and the 32 spare ones hold the longest
    // marker: 4 + 20 digits + 7 = 31.
    YString field(taken * 4 + 32);
    bool special = false;
    for (unsigned long i = 0; i < taken; ++i) {
        unsigned char c = static_cast<unsigned char>(source[i]);
        if (isSpecial(c)) special = true;
        if (c == '\\') {
            field.append("\\\\");
        } else if (c == '"') {
            field.append("\\\"");
        } else if (c < 0x20 || c > 'z') {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            field.append(hex);
        } else {
            field.append(c);
        }
    }
    // The marker gives the full source length: 300 bytes with a limit of 260 give the first 260,
    // then "...[300 bytes]". It contains a blank and brackets, so the field now counts as special.
    if (taken < sourceLength && markTruncation) {
        field.append(YFormattedString("...[%lu bytes]", sourceLength));
        special = true;
    }
    bool quoted = special && quoteWhenSpecial;
    if (quoted) destination.append("\"");
    destination.append(field);
    if (quoted) destination.append("\"");
}

void AccessLog::buildLine(HTTPRequest& request, const HTTPResponse& response, const char* user,
                          const ServerCFG& settings, YString& line)
{
    line.resize(512);
    line.append(request.remoteAddr);
    line.append(" - ");
    appendField(line, user, 50, false, true);
    line.append(" ");
    YDate now;
    line.append(now.format("[%d/%M/%Y:%H:%i:%s %O]"));
    if (settings.logWithHostname) {
        line.append(" ");
        appendField(line, request.hostName, 260, true, true);
        line.append(" ");
        line.append(request.serverPort);
    }
    line.append(" \"");
    // Taking the first line moves the position in request.lines, so it is reset before, to start
    // at the request line, and after, for the next reader.
    request.lines.reset();
    const char* requestLine = request.lines.hasMoreElements() ? request.lines.nextValue() : "";
    request.lines.reset();
    // The quotes around this field are already written here, hence no quoteWhenSpecial. A missing
    // request line leaves "" rather than a dash.
    escapeLogField(requestLine, line, 260, true, false);
    line.append("\" ");
    line.append(YFormattedString("%u", response.getStatusCode()));
    line.append(" ");
    if (response.getBytesSent() == 0) {
        line.append("-");
    } else {
        line.append(YFormattedString("%llu", static_cast<unsigned long long>(response.getBytesSent())));
    }
    if (settings.logFormat == 0) {
        line.append(" \"");
        appendField(line, request.getHeader("REFERER"), 260, true, false);
        line.append("\" \"");
        appendField(line, request.getHeader("USER-AGENT"), 260, true, false);
        line.append("\"");
    }
    line.append("\n");
}

void AccessLog::writeAccessLog(HTTPRequest& request, const HTTPResponse& response, const char* user,
                               const VHostCFG* vhost, const ServerCFG& settings)
{
    try {
        YString line;
        buildLine(request, response, user, settings, line);
        const char* pattern = "log/access.log";
        if (vhost != nullptr && vhost->accessLog.length() > 0) pattern = vhost->accessLog;
        else if (settings.logFile.length() > 0) pattern = settings.logFile;
        YDate now;
        YString fileName(now.format(pattern));

        // The line is complete by now, so other workers wait just for the file work. file is
        // declared after locked and therefore destroyed before the lock is released.
        YMutexLocker locked(lock);
        YFile file;
        LogRotation::openForAppend(file, fileName, line.length());
        file.appendWhole(line.getBuf(), line.length());
    } catch (const YException&) {
        // The request is not affected by a log that cannot be written.
    }
}
