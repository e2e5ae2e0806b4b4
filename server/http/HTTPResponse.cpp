#include "server/http/HTTPResponse.h"
#include "server/http/ResponseHeaderHook.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "server/http/ErrorPageException.h"
#include "server/http/HTMLText.h"
#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPRequest.h"
#include "server/http/RequestBodyReader.h"
#include "server/http/TextBuffer.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/except/YSocketException.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/time/YDate.h"

#include "server/runtime/Product.h"

namespace {

const YString SERVER_LINE = YString("Server: ") + Product::FULL + "\r\n";
const YString MINIMAL_SERVER_LINE = YString("Server: ") + Product::NAME + "\r\n";

// Bytes for one system call: a head and a body up to this size leave together.
constexpr unsigned long COALESCE_LIMIT = 65536 + 1024;
constexpr unsigned long IN_MEMORY_DIRECT = 4096;
constexpr unsigned long DEFLATE_OUT_SIZE = 131070;

enum StoreMode { STORE_SET, STORE_IF_ABSENT, STORE_ADD };

void replaceLineBreaks(YString& text)
{
    unsigned char* bytes = text.getBuf();
    for (unsigned long i = 0; i < text.length(); ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n') bytes[i] = ' ';
    }
}

// Empties a buffer when the scope ends, also when a write in it failed.
class EmptiedOnExit {
public:
    explicit EmptiedOnExit(YString& buffer) : buffer(buffer) {}
    ~EmptiedOnExit() { buffer.truncate(0); }
    EmptiedOnExit(const EmptiedOnExit&) = delete;
    EmptiedOnExit& operator=(const EmptiedOnExit&) = delete;

private:
    YString& buffer;
};

// "Name: value" with every CR and LF replaced by a blank, so that nothing a
// client or script sent can start a header line of its own.
YString makeHeaderLine(const char* name, const char* value)
{
    unsigned long nameLength = std::strlen(name);
    unsigned long valueLength = std::strlen(value);
    YString line(nameLength + 2 + valueLength);
    line.append(name);
    line.append(": ");
    line.append(value);
    replaceLineBreaks(line);
    return line;
}

YString upperCased(const char* text)
{
    YString upper(text);
    upper.toUpperCase();
    return upper;
}

bool startsWithIgnoringCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

HTTPResponse::HTTPResponse(UniversalSocket* socket, CorvaneControl* control) : socket(socket), control(control)
{
}

HTTPResponse::~HTTPResponse() { endDeflate(); }

void HTTPResponse::releaseRequestBody()
{
    endDeflate();
}

void HTTPResponse::recycle(UniversalSocket* newSocket, CorvaneControl* newControl)
{
    // Buffers above these sizes are given back rather than kept.
    constexpr unsigned long KEPT_PENDING = 96 * 1024;
    constexpr unsigned long KEPT_BUFFER = 16 * 1024;
    constexpr unsigned SPARE_HEADERS = 16;
    endDeflate();
    socket = newSocket;
    control = newControl;
    headerHook = nullptr;
    request = nullptr;
    headers.keepSpareNodes(SPARE_HEADERS);
    headers.recycleAll();
    scriptHeaderNames.removeAll();
    status = HTTPStatus::OK;
    headersSent = false;
    compressionOff = false;
    minimalServerHeader = false;
    deflateAccepted = 0;
    deflateAllowed = 0;
    contentLength = 0;
    if (outBuffer.getBufLength() > KEPT_BUFFER) outBuffer.clear();
    outBuffer.truncate(0);
    connectionMode = CONNECTION_UNSET;
    errorDocumentsEnabled = true;
    errorDocuments.removeAll();
    deflating = false;
    bytesSent = 0;
    chunked = false;
    zstream = z_stream{};
    zstreamHeaderDropped = false;
    zstreamFinished = false;
    deflateOut.clear();
    compressedTotal = 0;
    bodySuppressed = false;
    fileCache = nullptr;
    bodyAborted = false;
    if (pending.getBufLength() > KEPT_PENDING) pending.clear();
    pending.truncate(0);
    holdingWrites = false;
}

void HTTPResponse::reset()
{
    status = HTTPStatus::OK;
    connectionMode = CONNECTION_UNSET;
    bytesSent = 0;
    outBuffer.truncate(0);
}

// ---------------------------------------------------------------- headers

bool HTTPResponse::isHeaderName(const char* name)
{
    static const char* const symbols = "!#$%&'*+-.^_`|~";
    if (*name == 0) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        bool alphanumeric = (*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z');
        if (!alphanumeric && std::strchr(symbols, *p) == nullptr) return false;
    }
    return true;
}

void HTTPResponse::setHeader(const char* name, const char* value) { storeHeader(name, value, STORE_SET); }

void HTTPResponse::setHeaderIfAbsent(const char* name, const char* value)
{
    storeHeader(name, value, STORE_IF_ABSENT);
}

void HTTPResponse::addHeader(const char* name, const char* value) { storeHeader(name, value, STORE_ADD); }

void HTTPResponse::storeHeader(const char* name, const char* value, int mode)
{
    // Built in texts kept from one request to the next.
    const unsigned long nameLength = std::strlen(name);
    const unsigned long valueLength = std::strlen(value);
    YString& upperName = scratchName;
    if (upperName.getBufLength() <= nameLength) upperName.resize(nameLength + 16);
    unsigned char* upper = upperName.getBuf();
    for (unsigned long i = 0; i < nameLength; ++i)
        upper[i] = static_cast<unsigned char>(name[i] >= 'a' && name[i] <= 'z' ? name[i] - ('a' - 'A') : name[i]);
    upperName.truncate(nameLength);
    YString* existing = headers.get(upperName);
    if (existing != nullptr && mode == STORE_IF_ABSENT) return;
    YString& line = scratchLine;
    line.assign(name, nameLength);
    TextBuffer::append(line, ": ", 2);
    TextBuffer::append(line, value, valueLength);
    if (std::memchr(line.getBuf(), '\r', line.length()) != nullptr || std::memchr(line.getBuf(), '\n', line.length()) != nullptr)
        replaceLineBreaks(line);
    if (existing != nullptr && mode == STORE_ADD) {
        existing->append("\n");
        existing->append(line);
    } else {
        headers.put(upperName, line);
    }
    inspectHeader(upperName, value);
}

void HTTPResponse::appendHeader(const char* name, const char* value, bool dropEqual)
{
    YString upperName = upperCased(name);
    YString* existing = headers.get(upperName);
    if (existing == nullptr) {
        setHeader(name, value);
        return;
    }
    YString rewritten;
    YString remaining(*existing);
    for (;;) {
        YString line, rest;
        bool more = remaining.split("\n", line, rest, false);
        if (!more) line = remaining;

        YString lineName, oldValue;
        if (!line.split(":", lineName, oldValue, true)) lineName = line;
        YString newValue;
        if (dropEqual) {
            YString tokens(oldValue);
            for (;;) {
                YString token, tail;
                bool moreTokens = tokens.split(",", token, tail, true);
                if (!moreTokens) {
                    token = tokens;
                    token.trim('\t');
                }
                if (token.length() > 0 && !token.equals(value)) {
                    if (newValue.length() > 0) newValue.append(", ");
                    newValue.append(token);
                }
                if (!moreTokens) break;
                tokens = tail;
            }
        } else {
            newValue = oldValue;
        }
        if (newValue.length() > 0) newValue.append(", ");
        newValue.append(value);

        if (rewritten.length() > 0) rewritten.append("\n");
        rewritten.append(makeHeaderLine(lineName, newValue));
        inspectHeader(upperName, newValue);
        if (!more) break;
        remaining = rest;
    }
    *headers.get(upperName) = rewritten;
}

void HTTPResponse::unsetHeader(const char* name) { headers.remove(upperCased(name)); }

void HTTPResponse::addHeaderLine(const char* rawLine, bool replace)
{
    YString line(rawLine);
    YString name, value;
    if (!line.split(":", name, value, true)) return;
    // A line without a usable name would reach the client as a broken or
    // continuation line: it is dropped. Blanks around the name are not
    // passed on either; the line is then written anew.
    if (!isHeaderName(name)) {
        logText(YFormattedString("Header line without a valid name dropped: %s", rawLine), LOG_NOTICE);
        return;
    }
    if (std::strncmp(line, name, name.length()) != 0 || line[name.length()] != ':') {
        line = name;
        line += ": ";
        line += value;
    }
    name.toUpperCase();
    replaceLineBreaks(line);
    YString* existing = headers.get(name);
    // A script's second line of a name is one it asked for (PHP has already
    // replaced what header() replaces): it is added, except for the headers
    // that frame or place the answer. A first line replaces what the server
    // set before the script ran (a default Content-Type, say).
    bool repeated = existing != nullptr && (name == "SET-COOKIE" || scriptHeaderNames.get(name) != nullptr);
    if (repeated && !replace && !isSingleHeader(name)) {
        existing->append("\n");
        existing->append(line);
    } else {
        headers.put(name, line);
    }
    scriptHeaderNames.put(name, "");
    inspectHeader(name, value);
}

bool HTTPResponse::isSingleHeader(const YString& upperName)
{
    return upperName == "CONTENT-TYPE" || upperName == "CONTENT-LENGTH" || upperName == "LOCATION" ||
           upperName == "STATUS" || upperName == "CONNECTION" || upperName == "TRANSFER-ENCODING" ||
           upperName == "KEEP-ALIVE";
}

bool HTTPResponse::hasHeader(const char* name) { return headers.get(upperCased(name)) != nullptr; }

const YString* HTTPResponse::getHeaderLines(const char* name) { return headers.get(upperCased(name)); }

void HTTPResponse::inspectHeader(const YString& upperName, const char* value)
{
    // Values are compared without regard to case, in place: this runs for
    // every header of every response.
    if (upperName == "CONNECTION") {
        connectionMode = strcasecmp(value, "KEEP-ALIVE") == 0 ? CONNECTION_KEEP_ALIVE : CONNECTION_CLOSE;
        return;
    }
    // Once the head is out, the body's framing can no longer change.
    if (headersSent) return;
    if (!compressionOff) {
        bool textual = strcasestr(value, "text/") != nullptr || strcasestr(value, "multipart/") != nullptr ||
                       strcasestr(value, "application/") != nullptr;
        if (upperName == "CONTENT-ENCODING" || (upperName == "CONTENT-TYPE" && !textual)) {
            compressionOff = true;
            if (deflating) {
                endDeflate();
                deflating = false;
            }
        }
    }
    if (upperName == "CONTENT-LENGTH") {
        contentLength = std::strtoll(value, nullptr, 10);
        if (!compressionOff && (deflateAccepted & 1) != 0 && (deflateAllowed & 1) != 0 &&
            static_cast<uint64_t>(contentLength) >= static_cast<uint64_t>(COMPRESSION_THRESHOLD)) {
            contentLength = 0;
            headers.remove("CONTENT-LENGTH");
            chunked = true;
            deflating = true;
            startDeflate();
        }
    }
}

// ---------------------------------------------------------------- compression

void HTTPResponse::allowCompression(const char* contentEncoding)
{
    if (std::strcmp(contentEncoding, "deflate") == 0) {
        deflateAllowed |= 1;
        compressionOff = false;
    } else {
        compressionOff = true;
    }
}

void HTTPResponse::acceptEncoding(const char* value)
{
    if ((deflateAllowed & 1) != 0 && strcasestr(value, "deflate") != nullptr) deflateAccepted |= 1;
}

void HTTPResponse::startDeflate()
{
    endDeflate();
    zstream = z_stream{};
    if (deflateInit(&zstream, 1) != Z_OK) throw YException("Compression error.", -1);
    zstreamOpen = true;
    zstreamHeaderDropped = false;
    zstreamFinished = false;
    compressedTotal = 0;
}

void HTTPResponse::endDeflate()
{
    if (zstreamOpen) deflateEnd(&zstream);
    zstreamOpen = false;
}

void HTTPResponse::deflateAndSend(const unsigned char* data, unsigned long length, int flushMode)
{
    if (!zstreamOpen || zstreamFinished) return;
    if (deflateOut.getBufLength() < DEFLATE_OUT_SIZE + 1) deflateOut.resize(DEFLATE_OUT_SIZE);
    zstream.next_in = const_cast<unsigned char*>(data);
    zstream.avail_in = static_cast<uInt>(length);
    int result = Z_OK;
    do {
        zstream.next_out = deflateOut.getBuf();
        zstream.avail_out = DEFLATE_OUT_SIZE;
        result = deflate(&zstream, flushMode);
        if (result == Z_STREAM_ERROR) throw YException("Compression error.", -1);
        unsigned long produced = DEFLATE_OUT_SIZE - zstream.avail_out;
        const unsigned char* out = deflateOut.getBuf();
        // The body carries raw deflate data: the two-byte zlib header goes.
        if (compressedTotal == 0 && !zstreamHeaderDropped && produced >= 2) {
            out += 2;
            produced -= 2;
            zstreamHeaderDropped = true;
        }
        if (produced > 0) {
            sendChunk(out, produced);
            compressedTotal += produced;
            bytesSent += produced;
        }
    } while (zstream.avail_out == 0 || (flushMode == Z_FINISH && result != Z_STREAM_END));
    if (flushMode == Z_FINISH) zstreamFinished = true;
}

// ---------------------------------------------------------------- writing

void HTTPResponse::sendHeaders()
{
    if (headersSent) return;
    if (headerHook != nullptr && request != nullptr) headerHook->applyHeaderRules(*this, *request);

    unsigned code = status.getCode();
    bool bodyless = code < 200 || code == 204 || code == 304;
    // A body of unknown length is chunked also when the connection closes
    // after it: only the last chunk shows an HTTP/1.1 client that the body
    // is complete, and not cut off by a failure.
    bool closeDelimitedAllowed = request == nullptr || request->version < 1.1f;
    if (!bodyless && headers.get("CONTENT-LENGTH") == nullptr &&
        (connectionMode == CONNECTION_KEEP_ALIVE || !closeDelimitedAllowed)) {
        chunked = true;
    }
    // An HTTP/1.0 client knows no chunked coding: its body ends with the connection.
    if (chunked && request != nullptr && request->version < 1.1f) {
        chunked = false;
        setKeepAlive(false);
    }
    if (chunked) appendHeader("Transfer-Encoding", "chunked", true);
    // The answer comes before a body the client holds back for "100 Continue":
    // whether it sends that body now is its choice, so the connection ends.
    if (request != nullptr && request->body != nullptr && request->body->startAnswer()) setKeepAlive(false);

    YString& head = headText;
    if (head.getBufLength() < 1025) head.resize(1024);
    char number[24];
    head.assign("HTTP/1.1 ", 9);
    TextBuffer::append(head, formatDecimal(code, number));
    TextBuffer::append(head, " ", 1);
    TextBuffer::append(head, status.getText());
    TextBuffer::append(head, "\r\n", 2);
    head.append(minimalServerHeader ? MINIMAL_SERVER_LINE : SERVER_LINE);
    headers.reset();
    while (headers.hasMoreElements()) {
        const YString& lines = headers.getValue();
        const unsigned char* bytes = lines.getBuf();
        unsigned long start = 0;
        // Several lines of one name are joined by "\n"; each goes out with CR LF.
        for (unsigned long i = 0; i <= lines.length(); ++i) {
            if (i == lines.length() || bytes[i] == '\n') {
                TextBuffer::append(head, bytes + start, i - start);
                TextBuffer::append(head, "\r\n", 2);
                start = i + 1;
            }
        }
    }
    if (deflating) TextBuffer::append(head, "Content-Encoding: deflate\r\n");
    // A body that the settings allow to compress is compressed or not by the
    // client's Accept-Encoding: caches must keep the two apart.
    if (deflating || ((deflateAllowed & 1) != 0 && !compressionOff)) {
        const YString* vary = headers.get("VARY");
        if (vary == nullptr || strcasestr(*vary, "accept-encoding") == nullptr)
            TextBuffer::append(head, "Vary: Accept-Encoding\r\n");
    }
    if (connectionMode == CONNECTION_UNSET) TextBuffer::append(head, "Connection: close\r\n");

    if (control != nullptr) control->log(head, LOG_HEADERS, nullptr);
    TextBuffer::append(head, "\r\n", 2);
    TextBuffer::append(pending, head, head.length());
    headersSent = true;
}

void HTTPResponse::writeBody(const void* data, unsigned long length, bool last, bool direct)
{
    if (!headersSent) sendHeaders();
    if (length == 0 || bodySuppressed) return;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (direct) {
        if (deflating) {
            deflateAndSend(bytes, length, last ? Z_FINISH : Z_PARTIAL_FLUSH);
        } else {
            sendChunk(bytes, length);
            bytesSent += length;
        }
        return;
    }
    // Buffered: collect up to OUT_BUFFER_SIZE bytes, so that many small writes
    // become few chunks.
    if (outBuffer.getBufLength() < OUT_BUFFER_SIZE + 1) outBuffer.resize(OUT_BUFFER_SIZE);
    while (length > 0) {
        unsigned long room = OUT_BUFFER_SIZE - outBuffer.length();
        unsigned long take = length < room ? length : room;
        outBuffer.append(bytes, take);
        bytes += take;
        length -= take;
        if (outBuffer.length() >= OUT_BUFFER_SIZE) flush();
    }
}

void HTTPResponse::flush()
{
    if (outBuffer.length() == 0) return;
    EmptiedOnExit emptied(outBuffer);
    writeBody(outBuffer.getBuf(), outBuffer.length(), false, true);
}

void HTTPResponse::flushToClient()
{
    if (!headersSent) sendHeaders();
    // The buffered bytes and the closing CR LF of their chunk leave in one write.
    holdingWrites = true;
    try {
        flush();
    } catch (...) {
        holdingWrites = false;
        throw;
    }
    holdingWrites = false;
    writePending();
}

void HTTPResponse::sendChunk(const unsigned char* data, unsigned long length)
{
    if (length == 0) return;
    if (chunked) {
        char size[24];
        int count = std::snprintf(size, sizeof(size), "%lX\r\n", length);
        TextBuffer::append(pending, size, static_cast<unsigned long>(count));
        transmit(data, length);
        // The chunk's closing CR LF leaves with the next write.
        TextBuffer::append(pending, "\r\n", 2);
    } else {
        transmit(data, length);
    }
}

void HTTPResponse::transmit(const void* data, unsigned long length)
{
    // A socket in memory saves no system call by coalescing: a large piece
    // goes straight in instead of being copied twice.
    const bool coalesce = !(length >= IN_MEMORY_DIRECT && socket != nullptr && socket->isInMemory());
    if (coalesce && pending.length() + length <= COALESCE_LIMIT) {
        TextBuffer::append(pending, data, length);
        if (!holdingWrites) writePending();
        return;
    }
    writePending();
    socket->write(data, length);
}

void HTTPResponse::writePending()
{
    if (pending.length() == 0) return;
    EmptiedOnExit emptied(pending);
    socket->write(pending.getBuf(), pending.length());
}

void HTTPResponse::writePendingBeforeFile()
{
    if (pending.length() == 0) return;
    EmptiedOnExit emptied(pending);
    socket->writeMore(pending.getBuf(), pending.length());
}

void HTTPResponse::finish()
{
    if (!headersSent) {
        connectionMode = CONNECTION_UNSET;
        return;
    }
    // The rest of the body, the end of a deflate stream and the last chunk
    // (and the head, when it is still unsent) leave in one write where they fit.
    holdingWrites = true;
    try {
        flush();
        if (!bodySuppressed && !bodyAborted) {
            if (deflating) deflateAndSend(nullptr, 0, Z_FINISH);
            if (chunked && status.getCode() != 304) TextBuffer::append(pending, "0\r\n\r\n", 5);
        }
        chunked = false;
        writePending();
    } catch (const YException&) {
        connectionMode = CONNECTION_UNSET;
    }
    holdingWrites = false;
    endDeflate();
}

void HTTPResponse::abortBody()
{
    bodyAborted = true;
    connectionMode = CONNECTION_UNSET;
}

void HTTPResponse::discardScriptOutput()
{
    if (headersSent) return;
    outBuffer.truncate(0);
    scriptHeaderNames.reset();
    while (scriptHeaderNames.hasMoreElements()) headers.remove(scriptHeaderNames.getKey());
    scriptHeaderNames.removeAll();
}

void HTTPResponse::setKeepAlive(bool on)
{
    connectionMode = on ? CONNECTION_KEEP_ALIVE : CONNECTION_UNSET;
    if (!on && !headersSent) {
        headers.remove("CONNECTION");
        headers.remove("KEEP-ALIVE");
    }
}

// ---------------------------------------------------------------- errors

void HTTPResponse::sendError(const HTTPStatus& newStatus, const char* message, bool ignoreSocketErrors)
{
    sendError(newStatus, message, ignoreSocketErrors, false);
}

void HTTPResponse::sendError(const HTTPStatus& newStatus, const char* message, bool ignoreSocketErrors,
                             bool messageIsMarkup)
{
    if (headersSent) return;
    YString customText;
    YString* document = errorDocumentsEnabled ? errorDocuments.get(static_cast<int>(newStatus.getCode())) : nullptr;
    if (document != nullptr) {
        status = newStatus;
        errorDocumentsEnabled = false;
        YString target(*document);
        if (startsWithIgnoringCase(target, "http://") || startsWithIgnoringCase(target, "https://")) {
            redirect(target, 302);
            return;
        }
        if (target.startsWith('/')) throw ErrorPageException(target, newStatus.getCode());
        customText = target;
    }
    status = newStatus;

    YString body(512);
    TextBuffer::append(body, "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n<title>");
    TextBuffer::append(body, YFormattedString("%u %s", status.getCode(), status.getText()));
    TextBuffer::append(body, "</title>\n</head><body>\n<h1>");
    if (customText.length() > 0) {
        TextBuffer::append(body, customText, customText.length());
        TextBuffer::append(body, "</h1>\n</body></html>\n");
    } else {
        TextBuffer::append(body, status.getText());
        TextBuffer::append(body, "</h1>\n<p>");
        if (messageIsMarkup) {
            TextBuffer::append(body, message);
        } else {
            YString escaped;
            HTMLText::escape(message, escaped);
            TextBuffer::append(body, escaped, escaped.length());
        }
        TextBuffer::append(body, "</p>\n</body></html>\n");
    }
    writeErrorPage(body, ignoreSocketErrors);
}

void HTTPResponse::writeErrorPage(const YString& body, bool ignoreSocketErrors)
{
    // A page replaces whatever body framing an earlier header chose.
    if (deflating) {
        endDeflate();
        deflating = false;
    }
    chunked = false;
    headers.remove("TRANSFER-ENCODING");
    try {
        setHeader("Content-Type", "text/html; charset=utf8");
        setHeader("Content-Length", YFormattedString("%lu", body.length()));
        sendHeaders();
        writeBody(body.getBuf(), body.length(), false, true);
    } catch (const YSocketException&) {
        headersSent = true;
        connectionMode = CONNECTION_UNSET;
        if (!ignoreSocketErrors) throw;
    }
    headersSent = true;
}

void HTTPResponse::redirect(const char* url, unsigned code)
{
    if (code < 300 || code > 399) {
        sendError(HTTPStatus::fromCode(code), url, false);
        return;
    }
    setStatus(code);
    // "//host/..." (or "/\\host", which browsers read alike) names another
    // host: a path taken from the request, "/%2fevil.example/" decoded,
    // must stay on this one.
    if (url[0] == '/' && (url[1] == '/' || url[1] == '\\')) {
        while (url[1] == '/' || url[1] == '\\') ++url;
    }
    setHeader("Location", url);
    sendHeaders();
}

const char* HTTPResponse::formatDecimal(uint64_t value, char* text)
{
    char digits[21];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    text[count] = 0;
    return text;
}

void HTTPResponse::formatHTTPDate(uint64_t seconds, YString& out)
{
    YDate::formatHTTPDate(seconds, out);
}

void HTTPResponse::logText(const char* text, int level)
{
    if (control != nullptr) control->log(text, level, socket != nullptr ? &socket->getConnectionInfo() : nullptr);
}
