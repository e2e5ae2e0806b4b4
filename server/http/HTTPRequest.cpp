/*
 * Turns the head of a request into fields and a URI into the paths that locate a file. readHead
 * collects the raw lines, parseHead reads the first as the request line and the others as headers,
 * and setURI derives script name, query, path info and file path. They depend on that order:
 * headers are judged by the version from the request line, and setURI by the method, vhost and
 * documentRoot. Refusals leave as HTTPHeaderException; where the position of the next request on
 * the connection is in doubt, closeConnection is set first. recycle clears one request's state
 * before the next.
 */
#include "server/http/HTTPRequest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>
#include <vector>

#include "server/http/HTTPHeaderException.h"
#include "server/http/HTTPResponse.h"
#include "server/http/TextBuffer.h"
#include "server/http/VHostCFG.h"
#include "server/runtime/ServerCFG.h"
#include "server/runtime/UniversalSocket.h"
#include "ybase/except/YSocketException.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"
#include "ybase/text/YUtf8.h"

namespace {

// The number after "HTTP/" as sscanf's %f reads it; the two versions clients
// send are recognised without the scanner.
bool parseVersion(const char* protocol, float& version)
{
    if (std::strcmp(protocol, "HTTP/1.1") == 0) {
        version = 1.1f;
        return true;
    }
    if (std::strcmp(protocol, "HTTP/1.0") == 0) {
        version = 1.0f;
        return true;
    }
    return std::sscanf(protocol, "HTTP/%f", &version) == 1;
}

// The position in this table becomes methodIndex, so the order matters: setURI takes each index
// above METHOD_OPTIONS for a WebDAV method. That covers all entries from PROPFIND on, PUT and
// DELETE included.
const char* const METHOD_TABLE[] = {
    "GET", "HEAD", "POST", "TRACE", "CONNECT", "OPTIONS", "PROPFIND", "PROPPATCH", "MKCOL", "PUT",
    "DELETE", "MOVE", "COPY", "LOCK", "UNLOCK",
};

// The comparison is exact, so the caller converts the method to upper case first. An unknown
// method gives -1.
int lookUpMethod(const char* method)
{
    for (unsigned i = 0; i < sizeof(METHOD_TABLE) / sizeof(METHOD_TABLE[0]); ++i) {
        if (std::strcmp(METHOD_TABLE[i], method) == 0) return static_cast<int>(i);
    }
    return -1;
}

int hexValue(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A Content-Length value: decimal digits only, no sign, no overflow.
bool parseContentLength(const char* text, int64_t& value)
{
    if (*text == 0) return false;
    int64_t result = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Tests before multiplying, since signed overflow is undefined. After 922337203685477580 a
        // further 7 still fits and gives INT64_MAX, while for an 8 the limit drops to
        // 922337203685477579 and the value is refused.
        if (result > (INT64_MAX - (*p - '0')) / 10) return false;
        result = result * 10 + (*p - '0');
    }
    // The result is stored only on success; a refused text leaves the caller's value as it was.
    value = result;
    return true;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The characters of a token (a header name): letters, digits and
// "!#$%&'*+-.^_`|~".
bool isTokenText(const char* text, unsigned long length)
{
    for (unsigned long i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) continue;
        // strchr would also match the terminator of the list, so a zero byte is refused
        // explicitly.
        if (c == 0 || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
    }
    return true;
}

// The id of YSocketException when the peer has closed the connection.
constexpr int CONNECTION_CLOSED_ID = -6;

}  // namespace

namespace {

// Header lines and nodes a recycled request keeps for the next one.
constexpr unsigned SPARE_HEADERS = 32;

}  // namespace

HTTPRequest::HTTPRequest(HTTPResponse* response, CorvaneControl* control)
    : response(response), control(control)
{
}

void HTTPRequest::recycle()
{
    lines.keepSpareEntries(SPARE_HEADERS);
    lines.recycleAll();
    headers.keepSpareNodes(SPARE_HEADERS);
    headers.recycleAll();
    // A text that belongs to one request has to be in this list, or it would show up in the next
    // one. For uri it matters doubly: setURI takes a non-empty uri as the sign of a rewrite.
    for (YString* text : {&protocol, &method, &uri, &originalUri, &queryString, &decodedQuery, &hostName, &hostHeader,
                          &userAgent, &mediaType, &boundary, &contentType, &scriptName, &localPath, &filePath,
                          &pathInfo, &fileName, &scriptExtension, &mimeType, &serverAddr, &serverPort, &serverName,
                          &remoteAddr, &remotePort, &remoteHost, &remoteUser, &documentRoot, &phpIni, &requestURI,
                          &targetHost}) {
        if (text->length() != 0) text->truncate(0);
    }
    // These are the values a request has before its head is parsed. The cached keep-alive text and
    // its two numbers are left alone, as they depend on the settings and not on the request.
    version = 1.1f;
    isSSL = false;
    isWebDAV = false;
    methodIndex = -1;
    rewritten = 0;
    hostPort = 0;
    contentLength = 0;
    vdir = nullptr;
    vhost = nullptr;
    closeConnection = false;
    chunkedBody = false;
    expectContinue = false;
    processWaitOver = false;
    hostSeen = false;
    connectionKeepAlive = false;
    connectionClose = false;
    contentLengthSeen = false;
}

// Reads lines until the empty one that ends the head, keeping them in lines for parseHead and a
// copy with plain LF line ends in rawHead. If the peer closes before sending anything, it returns
// normally with lines empty, so the caller has to check for that.
void HTTPRequest::readHead(UniversalSocket& socket, YString& rawHead)
{
    lines.recycleAll();
    rawHead.truncate(0);
    if (rawHead.getBufLength() < 1025) rawHead.resize(1024);
    unsigned long headSize = 0;
    YString& line = headLine;
    if (line.getBufLength() < 1025) line.resize(1024);
    for (;;) {
        bool overflow = false;
        bool bareCR = false;
        bool more = readHeadLine(socket, line, overflow, bareCR);
        if (overflow) {
            // The rest of the line is still unread on the socket and would be taken for the start
            // of a next request if the connection stayed open.
            closeConnection = true;
            throw HTTPHeaderException("Request header line too long.", HTTPStatus::BAD_REQUEST);
        }
        // The extra one stands for the line end. Skipped empty lines count too, so a peer that
        // sends nothing but line ends also reaches the limit.
        headSize += line.length() + 1;
        if (headSize > MAX_HEAD_SIZE) {
            closeConnection = true;
            throw HTTPHeaderException("Request header too large.", HTTPStatus::BAD_REQUEST);
        }
        // A CR that does not end its line would be read as a line end by
        // some peers and not by others: such a head is refused.
        if (bareCR) {
            closeConnection = true;
            throw HTTPHeaderException("CR without LF in the request header.", HTTPStatus::BAD_REQUEST);
        }
        if (line.length() == 0) {
            // Empty lines before a request line (left over after a body) are skipped.
            if (lines.size() == 0 && more) continue;
            return;
        }
        // Checked before the line is added, so the list can hold MAX_HEADER_LINES headers plus the
        // request line.
        if (lines.size() > MAX_HEADER_LINES) {
            closeConnection = true;
            throw HTTPHeaderException("Too many request header lines.", HTTPStatus::BAD_REQUEST);
        }
        lines.add(line);
        TextBuffer::append(rawHead, line, line.length());
        TextBuffer::append(rawHead, "\n", 1);
        // The peer closed in the middle of a line: the partial line has been kept and the head
        // ends here.
        if (!more) return;
    }
}

// One line of the head up to its LF, which is dropped together with a CR
// right before it. Bytes after the LF stay unread on the socket. bareCR
// tells whether any other CR was seen. False when the peer closed before
// the LF (the bytes read so far stay in line).
bool HTTPRequest::readHeadLine(UniversalSocket& socket, YString& line, bool& overflow, bool& bareCR)
{
    line.truncate(0);
    overflow = false;
    bareCR = false;
    bool crPending = false;
    unsigned char piece[2048];
    for (;;) {
        int available = 0;
        try {
            // With true the bytes are only looked at. Once the LF is located, the second read
            // takes exactly the bytes of this line, which leaves a body or a following request on
            // the socket.
            available = socket.read(piece, sizeof piece, true);
        } catch (const YSocketException& e) {
            // A closed connection is an ordinary end of input here; other socket errors go on to
            // the caller.
            if (e.getId() == CONNECTION_CLOSED_ID) return false;
            throw;
        }
        if (available <= 0) return false;
        const void* lineFeed = std::memchr(piece, '\n', static_cast<size_t>(available));
        // take includes the LF and textLength does not. For "GET / HTTP/1.1" with CR LF, the LF is
        // at index 15, so take is 16, textLength is 15 and the CR at index 14 is the last text
        // byte.
        unsigned long take = lineFeed != nullptr
                                 ? static_cast<unsigned long>(static_cast<const unsigned char*>(lineFeed) - piece) + 1
                                 : static_cast<unsigned long>(available);
        socket.read(piece, take, false);
        unsigned long textLength = lineFeed != nullptr ? take - 1 : take;
        // The usual line: no CR but the one before its LF, and within bounds.
        const void* cr = std::memchr(piece, '\r', textLength);
        // memchr finds the first CR, so if that is the last text byte there is no other. A CR left
        // over from the previous piece has to go through the loop below, which judges it by the
        // byte that follows.
        if (!crPending && lineFeed != nullptr && (cr == nullptr || cr == piece + textLength - 1)) {
            const unsigned long length = cr != nullptr ? textLength - 1 : textLength;
            // A line of exactly MAX_LINE_LENGTH bytes fails this test but still passes the loop
            // below, which reports overflow only when one more byte arrives.
            if (line.length() + length < MAX_LINE_LENGTH) {
                TextBuffer::append(line, piece, length);
                return true;
            }
        }
        // Runs of bytes without CR are appended whole.
        unsigned long runStart = 0;
        // Each CR is left out of the line and counts as bare only when another text byte follows.
        // "a", CR, "b" gives "ab" with bareCR set; a CR at the end of one piece and the LF at the
        // start of the next give a normal line end, because the loop then has nothing to run over.
        for (unsigned long i = 0; i < textLength; ++i) {
            if (crPending) bareCR = true;
            crPending = piece[i] == '\r';
            if (crPending || line.length() + (i - runStart) >= MAX_LINE_LENGTH) {
                line.append(piece + runStart, i - runStart);
                runStart = i + 1;
                if (crPending) continue;
                overflow = true;
                return true;
            }
        }
        line.append(piece + runStart, textLength - runStart);
        if (lineFeed != nullptr) return true;
    }
}

// Interprets the lines that readHead stored. The checks after the loop need the whole head:
// headers may come in any order, so neither the conflict between the two body framings nor a
// missing Host can be decided earlier. The keep-alive decision comes last and is not reached when
// the head is refused.
void HTTPRequest::parseHead(const ServerCFG& settings, unsigned requestsServed)
{
    hostSeen = false;
    bool first = true;
    for (auto* entry = lines.getFirst(); entry != nullptr; entry = entry->getNext()) {
        const YString& line = entry->getValue();
        if (first) {
            first = false;
            parseRequestLine(line);
        } else {
            parseHeaderLine(line, settings, requestsServed);
        }
    }
    if (chunkedBody && contentLengthSeen) {
        // Two framings of one body would let a peer smuggle a request past us.
        closeConnection = true;
        throw HTTPHeaderException("Content-Length and Transfer-Encoding together.", HTTPStatus::BAD_REQUEST);
    }
    if (targetHost.length() > 0) {
        // A request target in absolute form names the host; a Host header yields to it.
        hostSeen = true;
        hostHeader = targetHost;
        hostName = targetHost;
        hostPort = portOfHost(targetHost, settings);
    }
    if (version >= 1.1f && !hostSeen) {
        throw HTTPHeaderException("Host-Header for HTTP/1.1 and higher required.", HTTPStatus::BAD_REQUEST);
    }
    // Zero means that no usable port was given: without a Host header, or with a host such as
    // "example.com:", where atoi finds no digits.
    if (hostPort == 0) hostPort = static_cast<int>(settings.httpPort);
    decideKeepAlive(settings, requestsServed);
}

// Keep-alive when the setting allows it and the client asked for it: with
// the token "keep-alive", or as an HTTP/1.1 client that did not say "close".
void HTTPRequest::decideKeepAlive(const ServerCFG& settings, unsigned requestsServed)
{
    // A "close" token wins even when "keep-alive" was sent as well.
    bool wanted = !connectionClose && (connectionKeepAlive || version >= 1.1f);
    if (!settings.keepAlive || !wanted) return;
    // With a maximum of 100, a requestsServed of 98 still gives keep-alive and 99 gives close. The
    // sum is made in 64 bits so that it cannot wrap round.
    if (static_cast<int64_t>(requestsServed) + 1 < settings.keepAliveMaxRequests) {
        response->setHeader("Connection", "keep-alive");
        // The same text for every request until the settings change.
        const unsigned timeout =
            static_cast<unsigned>(settings.keepAliveTimeout > 0 ? settings.keepAliveTimeout / 1000 : 0);
        const unsigned maximum = static_cast<unsigned>(settings.keepAliveMaxRequests);
        // The text is formatted again only when one of its two numbers has changed. The timeout
        // setting is divided by 1000 above because the header counts in seconds: 15000 becomes 15.
        if (keepAliveText.length() == 0 || timeout != keepAliveTimeout || maximum != keepAliveMaximum) {
            char keepAlive[64];
            std::snprintf(keepAlive, sizeof(keepAlive), "timeout=%u, max=%u", timeout, maximum);
            keepAliveText = keepAlive;
            keepAliveTimeout = timeout;
            keepAliveMaximum = maximum;
        }
        response->setHeader("Keep-Alive", keepAliveText);
    } else {
        response->setHeader("Connection", "close");
    }
}

int HTTPRequest::portOfHost(const YString& host, const ServerCFG& settings)
{
    // In "[::1]:8080" the last colon is at 5, behind the bracket at 4, so the port is 8080. In
    // "[::1]" it is at 2, before the bracket, and the configured port is used.
    long colon = host.lastIndexOf(':');
    // An IPv6 literal ("[::1]:8080") has colons inside its brackets.
    if (colon >= 0 && host.indexOf("]") < colon) return std::atoi(static_cast<const char*>(host) + colon + 1);
    return static_cast<int>(settings.httpPort);
}

// Splits the line at its first two blanks into method, target and protocol. The two scratch
// strings are shared with parseHeaderLine and mapVirtualDirectory, so their contents hold only
// until one of those runs.
void HTTPRequest::parseRequestLine(const YString& line)
{
    YString& rest = scratchValue;
    rest.truncate(0);
    // Without a blank the whole line is taken as the method and rest stays empty.
    if (!line.split(" ", method, rest, true)) {
        method = line;
        method.trim('\t');
    }
    // Upper case makes "get" match the method table, which is compared exactly.
    method.toUpperCase();
    methodIndex = lookUpMethod(method);
    if (methodIndex < 0) {
        throw HTTPHeaderException(YFormattedString("Unknown HTTP method %s.", static_cast<const char*>(method)),
                                  HTTPStatus::BAD_REQUEST);
    }

    YString& protocolToken = scratchName;
    protocolToken.truncate(0);
    if (!rest.split(" ", requestURI, protocolToken, true)) {
        requestURI = rest;
        protocol = rest;
    } else {
        protocol = protocolToken;
    }
    protocol.toUpperCase();

    // protocolToken is empty when the target was not followed by a blank and a version. It is
    // tested instead of protocol, because protocol then holds a copy of the target.
    if (protocolToken.length() == 0) {
        throw HTTPHeaderException("No HTTP version number sent.", HTTPStatus::HTTP_VERSION_NOT_SUPPORTED);
    }
    float parsed = 0;
    if (parseVersion(protocol, parsed)) {
        if (parsed < 0.8f) {
            throw HTTPHeaderException("HTTP version number must be >=0.9",
                                      HTTPStatus::HTTP_VERSION_NOT_SUPPORTED);
        }
        // HTTP/2 and later are other protocols: their requests are no text heads.
        if (parsed >= 2.0f) {
            throw HTTPHeaderException(YFormattedString("HTTP version %s is not supported.",
                                                       static_cast<const char*>(protocol)),
                                      HTTPStatus::HTTP_VERSION_NOT_SUPPORTED);
        }
        version = parsed;
    }
    if (requestURI.length() > MAX_URI_LENGTH) {
        throw HTTPHeaderException("4096 Bytes allowed.", HTTPStatus::REQUEST_URI_TOO_LONG);
    }
    // Runs after the length check, so the limit applies to the target as sent, scheme and host
    // included.
    splitAbsoluteTarget();
}

// "http://host:port/path?query" becomes "/path?query", and the host is kept
// for the end of the head.
void HTTPRequest::splitAbsoluteTarget()
{
    const char* target = requestURI;
    unsigned long schemeLength = 0;
    if (strncasecmp(target, "http://", 7) == 0) schemeLength = 7;
    else if (strncasecmp(target, "https://", 8) == 0) schemeLength = 8;
    if (schemeLength == 0) return;
    const char* authority = target + schemeLength;
    unsigned long authorityLength = std::strcspn(authority, "/?#");
    YString host(authority, authorityLength);
    // Anything up to the last '@' is user information and no part of the host.
    long at = host.lastIndexOf('@');
    if (at >= 0) {
        YString withoutUser;
        host.substring(static_cast<unsigned long>(at) + 1, withoutUser);
        host = withoutUser;
    }
    if (host.length() == 0) {
        throw HTTPHeaderException("No host in the request target.", HTTPStatus::BAD_REQUEST);
    }
    host.toLowerCase();
    targetHost = host;
    YString path;
    const char* rest = authority + authorityLength;
    if (*rest != '/') path = "/";
    path.append(rest);
    requestURI = path;
}

void HTTPRequest::parseHeaderLine(const YString& line, const ServerCFG& settings, unsigned requestsServed)
{
    if (line[0] == ' ' || line[0] == '\t') {
        throw HTTPHeaderException("Folded header lines are not supported.", HTTPStatus::BAD_REQUEST);
    }
    YString& name = scratchName;
    YString& value = scratchValue;
    if (!line.split(":", name, value, true)) {
        throw HTTPHeaderException("Header delimiter ':' not found.", HTTPStatus::BAD_REQUEST);
    }
    // "Transfer-Encoding : chunked" is a header that some peers on the way
    // read and others ignore: a name is one token, right up to the colon.
    long colon = line.indexOf(":");
    if (colon <= 0 || !isTokenText(line, static_cast<unsigned long>(colon))) {
        closeConnection = true;
        throw HTTPHeaderException("Invalid header name.", HTTPStatus::BAD_REQUEST);
    }
    name.toUpperCase();
    // Names are stored in upper case, which is the form getHeader and applyHeader compare with.
    headers.put(name, value);
    applyHeader(name, value, settings, requestsServed);
}

// Copies the headers the server itself acts on into fields; the others are only kept in headers.
// It runs after parseRequestLine because Expect is honoured only from HTTP/1.1 on.
void HTTPRequest::applyHeader(const YString& name, YString& value, const ServerCFG& settings,
                              unsigned requestsServed)
{
    if (name == "HOST") {
        // Lower case comes before the comparison, so a repeated Host that differs only in case is
        // accepted.
        value.toLowerCase();
        // Two different hosts would let a peer pass one check and be served by another host.
        if (hostSeen && !value.equals(hostHeader)) {
            throw HTTPHeaderException("Two different Host headers.", HTTPStatus::BAD_REQUEST);
        }
        hostSeen = true;
        hostHeader = value;
        hostName = value;
        hostPort = portOfHost(value, settings);
    } else if (name == "CONNECTION") {
        readConnectionTokens(value);
    } else if (name == "EXPECT") {
        expectContinue = version >= 1.1f && strcasecmp(value, "100-continue") == 0;
    } else if (name == "USER-AGENT") {
        userAgent = value;
    } else if (name == "ACCEPT-ENCODING") {
        response->acceptEncoding(value);
    } else if (name == "CONTENT-LENGTH") {
        int64_t length = 0;
        // Two different lengths would let a peer smuggle a request past us.
        if (!parseContentLength(value, length) || (contentLengthSeen && length != contentLength)) {
            closeConnection = true;
            throw HTTPHeaderException("Invalid Content-Length.", HTTPStatus::BAD_REQUEST);
        }
        contentLengthSeen = true;
        contentLength = length;
    } else if (name == "TRANSFER-ENCODING") {
        // Only a chunked body is decoded (ConnectionBodySource); with
        // any other coding the body's end cannot be found: never read it as
        // a next request.
        if (strcasecmp(value, "chunked") != 0) {
            closeConnection = true;
            throw HTTPHeaderException("Transfer-Encoding is not supported.", HTTPStatus::NOT_IMPLEMENTED);
        }
        chunkedBody = true;
    } else if (name == "CONTENT-TYPE") {
        contentType = value;
        YString parameter;
        // With "multipart/form-data; boundary=xyz" the mediaType is the part before the ';' and
        // boundary becomes "xyz". Without a ';' the whole value is the media type.
        if (value.split(";", mediaType, parameter, true)) {
            YString parameterName, parameterValue;
            if (parameter.split("=", parameterName, parameterValue, true)) {
                parameterName.toUpperCase();
                if (parameterName == "BOUNDARY") boundary = parameterValue;
            }
        } else {
            mediaType = value;
        }
    }
}

// The comma-separated tokens of a Connection header, without regard to case.
void HTTPRequest::readConnectionTokens(const YString& value)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    // Each round handles the text up to the next comma, trimmed on both sides. Lengths are
    // compared first so that only whole tokens match: "closed" is not "close". Unknown tokens are
    // passed over, and both flags may end up set; decideKeepAlive settles that case.
    for (const char* p = value; *p != 0;) {
        const char* end = std::strchr(p, ',');
        if (end == nullptr) end = p + std::strlen(p);
        const char* first = p;
        const char* last = end;
        while (first < last && blank(*first)) ++first;
        while (last > first && blank(last[-1])) --last;
        const size_t length = static_cast<size_t>(last - first);
        if (length == 10 && strncasecmp(first, "keep-alive", 10) == 0) connectionKeepAlive = true;
        else if (length == 5 && strncasecmp(first, "close", 5) == 0) connectionClose = true;
        p = *end == ',' ? end + 1 : end;
    }
}

// upperName must be in upper case, or the header is not found. The result belongs to the stored
// header, so it must not be used after the request is recycled; def is returned as it is when the
// header is absent.
const char* HTTPRequest::getHeader(const char* upperName, const char* def)
{
    const YString* value = headers.get(upperName);
    return value != nullptr ? static_cast<const char*>(*value) : def;
}

// Derives the paths from a URI in a fixed order. The query is cut off before decoding, so an
// encoded '?' stays in the path; decoding comes before the dot segments are removed, so "%2e%2e"
// is recognised as "..". vhost, documentRoot and methodIndex must be set beforehand. newUri must
// not point into uri, which is emptied before the copy.
void HTTPRequest::setURI(const char* newUri, int flags)
{
    // A further call within one request is a rewrite. Only the first one saves the URI in
    // originalUri, along with the length of the script name at that time; later rewrites leave
    // both alone.
    if (uri.length() != 0) {
        if (originalUri.length() == 0) {
            originalUri = uri;
            rewritten = static_cast<int>(scriptName.length());
        }
        uri.clear();
    }
    bool hasPercent = false;
    normaliseURI(newUri, hasPercent);

    long question = uri.indexOf("?");
    if (question >= 0) {
        uri.substring(0, static_cast<unsigned long>(question), scriptName);
        unsigned long queryStart = static_cast<unsigned long>(question) + 1;
        // For "/a?x=1?y=2" the query is normally "x=1?y=2"; with URI_LAST_QUERY it is "y=2". The
        // script name ends at the first '?' in both cases.
        if ((flags & URI_LAST_QUERY) != 0) queryStart = static_cast<unsigned long>(uri.lastIndexOf('?')) + 1;
        uri.substring(queryStart, queryString);
    } else {
        scriptName = uri;
        queryString.clear();
    }
    decodedQuery.clear();

    if (hasPercent) {
        YString decoded(scriptName.length());
        percentDecode(scriptName, scriptName.length(), decoded, false);
        // The file system would cut the path at a NUL byte.
        if (std::memchr(decoded.getBuf(), 0, decoded.length()) != nullptr) {
            throw HTTPHeaderException("Wrong URI encoding", HTTPStatus::BAD_REQUEST);
        }
        scriptName = decoded;
    }
    // A path that is no valid UTF-8 (an overlong "%c0%ae" among them) names
    // no file: the client's error, refused before any file-system call.
    if (YUtf8::utf16Length(scriptName.getBuf(), scriptName.length()) < 0) {
        throw HTTPHeaderException("Wrong URI encoding", HTTPStatus::BAD_REQUEST);
    }

    removeDotSegments(scriptName);
    // A WebDAV method names a file or folder by its whole path: a folder
    // called "x.php" is no script with a path info behind it.
    if (methodIndex > METHOD_OPTIONS) {
        pathInfo.clear();
        scriptExtension.clear();
    } else {
        splitPathInfo();
    }
    localPath = scriptName;
    // Has to be set before mapVirtualDirectory, which reads it to decide whether a directory may
    // be used and then replaces it with that directory's own flag.
    isWebDAV = methodIndex > METHOD_OPTIONS;
    if ((flags & URI_VIRTUAL_DIRECTORIES) != 0) mapVirtualDirectory();
    if ((flags & URI_CHECK_CONTAINMENT) != 0) checkContainment();

    long slash = scriptName.lastIndexOf('/');
    scriptName.substring(static_cast<unsigned long>(slash + 1), fileName);
    filePath = documentRoot;
    // A root or target ending in '/' must not double the separator.
    if (filePath.length() > 0 && filePath[filePath.length() - 1] == '/' && localPath.startsWith('/')) {
        // With the root "/srv/www/" and the local path "/a.txt" this leads to "/srv/www/a.txt".
        filePath.truncate(filePath.length() - 1);
    }
    filePath += localPath;
}

// Copies the URI with '\' turned into '/' and runs of '/' collapsed in its
// path; the query after the first '?' is copied byte for byte (a parameter
// may hold a URL with "//" in it).
void HTTPRequest::normaliseURI(const char* newUri, bool& hasPercent)
{
    unsigned long length = std::strlen(newUri);
    // The loops below write through a raw pointer without checking bounds, so the room is made
    // first: the result is at most one byte longer than newUri, for the '/' that may be put in
    // front.
    if (uri.getBufLength() < length + 2 || uri.getBufLength() < 1025) {
        uri.resize(length + 1 > 1024 ? length + 1 : 1024);
    }
    unsigned char* out = uri.getBuf();
    unsigned long count = 0;
    if (*newUri != '/' && *newUri != '\\') out[count++] = '/';
    const char* p = newUri;
    // "a\b//c?u=x//y" becomes "/a/b/c?u=x//y". hasPercent reports only a '%' in the path; one in
    // the query does not start any decoding.
    for (; *p != 0 && *p != '?'; ++p) {
        char c = *p == '\\' ? '/' : *p;
        if (c == '%') hasPercent = true;
        if (c == '/' && count > 0 && out[count - 1] == '/') continue;
        out[count++] = static_cast<unsigned char>(c);
    }
    for (; *p != 0; ++p) out[count++] = static_cast<unsigned char>(*p);
    uri.truncate(count);
}

// Returns the index just behind the first extension that closes a path segment, or -1. For
// "/a.php/b" and ".php" that is 6. The search starts at from and respects case; an empty
// extension, which strstr would find everywhere, never matches.
long HTTPRequest::findExtensionEnd(const YString& path, const char* extension, unsigned long from)
{
    unsigned long extensionLength = std::strlen(extension);
    if (extensionLength == 0 || from > path.length()) return -1;
    const char* text = path;
    for (const char* found = std::strstr(text + from, extension); found != nullptr;
         found = std::strstr(found + 1, extension)) {
        const char* end = found + extensionLength;
        // "/dir.phpx/info.txt" holds ".php", but no segment ends with it.
        if (*end == 0 || *end == '/') return static_cast<long>(end - text);
    }
    return -1;
}

void HTTPRequest::splitPathInfo()
{
    pathInfo.clear();
    scriptExtension.clear();
    if (vhost == nullptr) return;
    auto& handlers = vhost->handlers;
    handlers.reset();
    // The first handler in the map's order that matches decides. "/app/x.php/more" is split into
    // "/app/x.php" and the path info "/more".
    while (handlers.hasMoreElements()) {
        const char* extension = handlers.getKey();
        long end = findExtensionEnd(scriptName, extension);
        if (end < 0) continue;
        scriptName.substring(static_cast<unsigned long>(end), pathInfo);
        scriptName.truncate(static_cast<unsigned long>(end));
        scriptExtension = extension;
        // The map holds its own iteration position, so it is set back when the loop is left early.
        handlers.reset();
        break;
    }
}

// Undoes the last split and looks for a script further down the path. With "/x.php" and the path
// info "/y.php/z", the joined name is "/x.php/y.php/z"; the search starts behind the first segment
// and gives "/x.php/y.php" with the path info "/z".
void HTTPRequest::passScriptFolder()
{
    unsigned long folderEnd = scriptName.length();
    scriptName += pathInfo;
    localPath += pathInfo;
    filePath += pathInfo;
    pathInfo.clear();
    scriptExtension.clear();
    if (vhost != nullptr) {
        auto& handlers = vhost->handlers;
        handlers.reset();
        while (handlers.hasMoreElements()) {
            const char* extension = handlers.getKey();
            long end = findExtensionEnd(scriptName, extension, folderEnd + 1);
            if (end < 0) continue;
            scriptName.substring(static_cast<unsigned long>(end), pathInfo);
            unsigned long cut = pathInfo.length();
            scriptName.truncate(static_cast<unsigned long>(end));
            // localPath and filePath can begin differently from scriptName but share its tail, so
            // they are shortened by the length cut from the end and not to a common position.
            localPath.truncate(localPath.length() - cut);
            filePath.truncate(filePath.length() - cut);
            scriptExtension = extension;
            handlers.reset();
            break;
        }
    }
    long slash = scriptName.lastIndexOf('/');
    scriptName.substring(static_cast<unsigned long>(slash + 1), fileName);
}

// Only '/' separates segments here: on this system a '\' is part of a name
// (checkContainment still treats it as a separator, to be safe).
void HTTPRequest::removeDotSegments(YString& path)
{
    if (path.indexOf("/.") < 0) return;
    // The segments point into path, which therefore stays unchanged until the new text is
    // complete.
    std::vector<std::pair<const char*, unsigned long>> segments;
    const char* p = path;
    const char* end = p + path.length();
    bool trailingSlash = false;
    while (p < end) {
        while (p < end && *p == '/') ++p;
        const char* start = p;
        while (p < end && *p != '/') ++p;
        unsigned long length = static_cast<unsigned long>(p - start);
        // Worked out anew for each segment, so the last one decides. A final "." or ".." counts as
        // a folder: "/a/b/.." becomes "/a/", while "/a/./b/../c" becomes "/a/c".
        trailingSlash = p < end || length == 0;
        if (length == 0) continue;
        bool dot = length == 1 && start[0] == '.';
        bool dotDot = length == 2 && start[0] == '.' && start[1] == '.';
        if (dot || dotDot) trailingSlash = true;
        if (dot) continue;
        if (dotDot) {
            // A ".." with nothing left to remove is refused and not silently dropped.
            if (segments.empty()) {
                throw HTTPHeaderException("Path points outside home directory.", HTTPStatus::BAD_REQUEST);
            }
            segments.pop_back();
            continue;
        }
        segments.emplace_back(start, length);
    }
    YString normalised(path.length() + 1);
    for (const auto& segment : segments) {
        normalised.append("/");
        normalised.append(reinterpret_cast<const unsigned char*>(segment.first), segment.second);
    }
    if (trailingSlash || segments.empty()) normalised.append("/");
    path = normalised;
}

void HTTPRequest::mapVirtualDirectory()
{
    vdir = nullptr;
    if (vhost == nullptr) return;
    auto& vdirs = vhost->vdirs;
    if (vdirs.size() == 0) return;
    YString& lowerPath = scratchName;
    // Keys are compared with a lower-cased copy, so they have to be in lower case themselves. The
    // local path is cut from scriptName and keeps its spelling.
    lowerPath = scriptName;
    lowerPath.toLowerCase();
    vdirs.reset();
    while (vdirs.hasMoreElements()) {
        const char* key = vdirs.getKey();
        unsigned long baseLength = std::strlen(key);
        // A key "/docs/" is compared as "/docs", so the folder matches with or without its final
        // '/'. The test for a following '/' below keeps "/docs2/a" from matching.
        if (baseLength > 0 && key[baseLength - 1] == '/') --baseLength;
        if (std::strncmp(lowerPath, key, baseLength) != 0) continue;
        if (lowerPath.length() != baseLength && lowerPath[baseLength] != '/') continue;

        VDir& dir = vdirs.getValue();
        // A WebDAV request to a directory that does not allow it is not mapped, and the search
        // still ends here. Otherwise "/docs/a.txt" gets the local path "/a.txt" below the
        // directory's target. vdir points into the vhost's map and is not owned by the request.
        if (!isWebDAV || dir.allowWebDAV) {
            vdir = &dir;
            isWebDAV = dir.allowWebDAV;
            documentRoot = dir.target;
            scriptName.substring(baseLength, localPath);
        }
        vdirs.reset();
        break;
    }
}

// Counts how deep localPath is at each segment, taking both '/' and '\' as separators. This also
// covers a '\' decoded from "%5C", which normaliseURI could not turn into '/'.
void HTTPRequest::checkContainment()
{
    const char* p = localPath;
    const char* end = p + localPath.length();
    int depth = 0;
    while (p < end) {
        while (p < end && isSeparator(*p)) ++p;
        const char* start = p;
        while (p < end && !isSeparator(*p)) ++p;
        unsigned long length = static_cast<unsigned long>(p - start);
        if (length == 0 || (length == 1 && start[0] == '.')) continue;
        if (length == 2 && start[0] == '.' && start[1] == '.') {
            // The depth is tested at each step because the final count is not enough: "/../a" ends
            // at 0 but leaves the root on the way.
            if (--depth < 0) {
                throw HTTPHeaderException("Path points outside home directory.", HTTPStatus::BAD_REQUEST);
            }
        } else {
            ++depth;
        }
    }
}

void HTTPRequest::percentDecode(const char* text, unsigned long length, YString& out, bool convertLatin1)
{
    out.clear();
    // Decoding never lengthens the text, so length bytes are enough for the raw writes below. text
    // must not point into out, which has just been cleared.
    out.resize(length);
    unsigned char* buffer = out.getBuf();
    unsigned long count = 0;
    bool sawTwoByteSequence = false;
    bool previousWasLead = false;
    for (unsigned long i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            buffer[count++] = c;
            previousWasLead = false;
            continue;
        }
        // An escape cut short by the end of the text stops the decoding; neither it nor the
        // characters after it are written.
        if (i + 2 >= length) break;
        int high = hexValue(static_cast<unsigned char>(text[i + 1]));
        int low = hexValue(static_cast<unsigned char>(text[i + 2]));
        if (high < 0 || low < 0) throw HTTPHeaderException("Wrong URI encoding", HTTPStatus::BAD_REQUEST);
        unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
        // An escaped byte from 0xC2 to 0xDF followed directly by another escape is taken as a sign
        // of UTF-8, as in "%C3%A4", and turns the Latin-1 conversion off for the whole text.
        if (previousWasLead) sawTwoByteSequence = true;
        previousWasLead = decoded >= 0xC2 && decoded <= 0xDF;
        buffer[count++] = decoded;
        i += 2;
    }
    out.truncate(count);
    if (!convertLatin1 || sawTwoByteSequence) return;

    // Bytes from 0x80 up become two, so twice the count is the upper bound. The lone Latin-1 byte
    // 0xE4 becomes 0xC3 and 0x80 | 0x24, that is 0xA4. buffer still points into out, so out is
    // replaced only after the loop.
    YString converted(count * 2);
    for (unsigned long i = 0; i < count; ++i) {
        unsigned char c = buffer[i];
        if (c < 0x80) {
            converted.append(c);
        } else {
            converted.append(c < 0xC0 ? 0xC2 : 0xC3);
            converted.append(0x80 | (c & 0x3F));
        }
    }
    out = converted;
}
