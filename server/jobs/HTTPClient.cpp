#include "server/jobs/HTTPClient.h"

#include <cerrno>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <openssl/err.h>

#include "server/jobs/HTTPClientException.h"
#include "ybase/except/YSocketException.h"
#include "ybase/net/YIPAddress.h"
#include "ybase/net/YSocket.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

const char* const NO_HEADER = "No HTTP-Header available !";
const char* const BAD_CHUNKS = "Invalid chunked HTTP-Body";
const unsigned long PLAIN_PIECE = 512;
const unsigned long TLS_PIECE = 1024;
// A chunk-size line longer than this is not a chunk-size line.
const unsigned long MAX_CHUNK_LINE = 1024;
const int SOCKET_CLOSED = -6;

// The text of the TLS library's last error, or nullptr (which the exception
// turns into "Unknown HTTP-Error") when it has none.
[[noreturn]] void throwTlsFailure()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        throw HTTPClientException(nullptr, -1);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    throw HTTPClientException(text, -1);
}

// Position of the first occurrence of needle in [bytes, bytes + length), or -1.
long findBytes(const unsigned char* bytes, unsigned long length, const char* needle)
{
    const unsigned long n = std::strlen(needle);
    if (n == 0 || length < n)
        return -1;
    const void* found = memmem(bytes, length, needle, n);
    return found != nullptr ? static_cast<long>(static_cast<const unsigned char*>(found) - bytes) : -1;
}

bool isHexDigit(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The last transfer coding of a Transfer-Encoding value is "chunked".
bool endsWithChunked(const YString& value)
{
    YString last(value);
    const long comma = last.lastIndexOf(',');
    if (comma >= 0)
        last.substring(static_cast<unsigned long>(comma) + 1, last);
    last.trim(' ');
    return last.toLowerCase().equals("chunked");
}

// The connection under a TLS session: OpenSSL reads and writes through the
// YSocket, so a connection closed by abort on another thread is seen as
// closed (the descriptor is never used again after it was closed).
struct TlsTransport {
    YSocket* socket;
    std::exception_ptr failure;
};

int transportWrite(BIO* bio, const char* data, int length)
{
    auto* transport = static_cast<TlsTransport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    try {
        transport->socket->write(data, static_cast<unsigned long>(length));
        return length;
    } catch (const YException&) {
        transport->failure = std::current_exception();
        return -1;
    }
}

int transportRead(BIO* bio, char* buffer, int length)
{
    auto* transport = static_cast<TlsTransport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    try {
        return transport->socket->read(buffer, static_cast<unsigned long>(length), false);
    } catch (const YSocketException& e) {
        if (e.getId() == SOCKET_CLOSED)
            return 0;
        transport->failure = std::current_exception();
        return -1;
    } catch (const YException&) {
        transport->failure = std::current_exception();
        return -1;
    }
}

long transportControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Raises the failure of a TLS operation; with always unset, a plain end of
// the data raises nothing.
void throwTransportOrTlsFailure(TlsTransport& transport, bool always)
{
    // What the connection reported (a read timeout) first, else the library's
    // own complaint (a failed handshake names its cause).
    if (transport.failure) {
        std::exception_ptr failure = transport.failure;
        transport.failure = nullptr;
        ERR_clear_error();
        std::rethrow_exception(failure);
    }
    if (ERR_peek_last_error() != 0)
        throwTlsFailure();
    if (always)
        throw HTTPClientException(nullptr, -1);
}

// The BIO type of the transport, made once per process: the library hands
// out only a few type numbers, and one type serves every session.
BIO_METHOD* transportMethod()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "YSocket");
        if (made != nullptr &&
            (BIO_meth_set_write(made, transportWrite) != 1 || BIO_meth_set_read(made, transportRead) != 1 ||
             BIO_meth_set_ctrl(made, transportControl) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

bool isNumericHost(const YString& host)
{
    return YSocketUtils::isIpAddress(host) || host.indexOf(":") >= 0;
}

} // namespace

HTTPClient::HTTPClient()
{
    m_context = SSL_CTX_new(TLS_client_method());
    if (m_context == nullptr)
        throw HTTPClientException("Cannot create SSL Context", -1);
    // Many servers close without a TLS close notification once the body is
    // out; with Connection: close that is the normal end of the response.
    SSL_CTX_set_options(m_context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    m_session = SSL_new(m_context);
    if (m_session == nullptr) {
        SSL_CTX_free(m_context);
        throw HTTPClientException("Cannot create SSL Session", -1);
    }
    if (transportMethod() == nullptr) {
        SSL_free(m_session);
        SSL_CTX_free(m_context);
        throw HTTPClientException("Cannot create SSL Session", -1);
    }
}

HTTPClient::~HTTPClient()
{
    SSL_free(m_session);
    SSL_CTX_free(m_context);
    ERR_clear_error();
}

void HTTPClient::abort()
{
    YMutexLocker locker(m_activeLock);
    m_aborted = true;
    if (m_active != nullptr)
        m_active->close();
}

void HTTPClient::checkAborted() const
{
    if (m_aborted)
        throw HTTPClientException("Request aborted", -1);
}

YString HTTPClient::buildRequest(const URL& url, const char* extraHeaders)
{
    // Built without a length limit: a long query must not be cut off.
    YString text("GET /");
    text += url.path;
    text += " HTTP/1.1\r\nHost: ";
    text += url.host;
    text += "\r\nConnection: close\r\nCache-Control: max-age=0\r\n"
            "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n"
            "Upgrade-Insecure-Requests: 1\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 5.1) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/49.0.2623.112 Safari/537.36";
    text += extraHeaders;
    text += "\r\n\r\n";
    return text;
}

int HTTPClient::request(const char* url, const char* extraHeaders, YString& body, Headers& headers, bool forceTLS)
{
    checkAborted();
    URL parsed;
    parseURL(url, parsed);
    YIPAddress address(parsed.host, parsed.port);
    YSocket socket(address);
    // abort closes a copy that shares the descriptor, created here, so it
    // never touches the object this thread connects and reads through.
    socket.create(false);
    YSocket abortable(socket);
    {
        YMutexLocker locker(m_activeLock);
        checkAborted();
        m_active = &abortable;
    }
    YString response;
    try {
        socket.connect();
        // An abort before the connect closed the descriptor, and the connect
        // made a new one that abort does not know.
        checkAborted();
        socket.setRecvTimeout(m_timeout);
        const bool tls = parsed.protocol.equals("https") || forceTLS;
        exchange(socket, parsed, buildRequest(parsed, extraHeaders), tls, response);
    } catch (...) {
        YMutexLocker locker(m_activeLock);
        m_active = nullptr;
        throw;
    }
    {
        YMutexLocker locker(m_activeLock);
        m_active = nullptr;
    }
    socket.close();
    // A connection closed by abort looks like a normal end: never hand out
    // what was cut short.
    checkAborted();

    Status status;
    parseResponse(response, status, headers, body);
    const YString* coding = findHeader(headers, "Transfer-Encoding");
    if (coding != nullptr && endsWithChunked(*coding)) {
        body = decodeChunked(body);
    } else if (const YString* length = findHeader(headers, "Content-Length")) {
        // The server closed before the body it announced was complete.
        const long long expected = std::atoll(*length);
        if (expected > 0 && static_cast<unsigned long long>(expected) > body.length())
            throw HTTPClientException("Incomplete HTTP-Body", -1);
    }
    return status.code;
}

void HTTPClient::exchange(YSocket& socket, const URL& url, const YString& request, bool tls, YString& response)
{
    if (tls)
        exchangeTls(socket, url, request, response);
    else
        exchangePlain(socket, request, response);
}

void HTTPClient::exchangePlain(YSocket& socket, const YString& request, YString& response)
{
    socket.write(request.getBuf(), request.length());
    unsigned char piece[PLAIN_PIECE];
    for (;;) {
        int count;
        try {
            count = socket.read(piece, sizeof piece, false);
        } catch (const YSocketException& e) {
            if (e.getId() == SOCKET_CLOSED)
                return;
            throw;
        }
        if (count <= 0)
            return;
        collect(response, piece, static_cast<unsigned long>(count));
    }
}

void HTTPClient::renewSession()
{
    // A fresh session per connection: no state of an earlier server is reused.
    SSL* fresh = SSL_new(m_context);
    if (fresh == nullptr)
        throw HTTPClientException("Cannot create SSL Session", -1);
    SSL_free(m_session);
    m_session = fresh;
}

void HTTPClient::exchangeTls(YSocket& socket, const URL& url, const YString& request, YString& response)
{
    ERR_clear_error();
    renewSession();
    TlsTransport transport{&socket, nullptr};
    BIO* bio = BIO_new(transportMethod());
    if (bio == nullptr)
        throwTlsFailure();
    BIO_set_data(bio, &transport);
    BIO_set_init(bio, 1);
    SSL_set_bio(m_session, bio, bio);
    // Server names only: an address is no name to indicate.
    if (!isNumericHost(url.host))
        SSL_set_tlsext_host_name(m_session, static_cast<const char*>(url.host));
    if (SSL_connect(m_session) != 1)
        throwTransportOrTlsFailure(transport, true);

    const unsigned char* bytes = request.getBuf();
    unsigned long left = request.length();
    while (left > 0) {
        const int written = SSL_write(m_session, bytes, static_cast<int>(left));
        if (written <= 0)
            throwTransportOrTlsFailure(transport, true);
        bytes += written;
        left -= static_cast<unsigned long>(written);
    }

    unsigned char piece[TLS_PIECE];
    for (;;) {
        const int count = SSL_read(m_session, piece, sizeof piece);
        if (count > 0) {
            collect(response, piece, static_cast<unsigned long>(count));
            continue;
        }
        // A read timeout is raised, so that a stalled server cannot make a
        // partial response look complete; the end of the data is not.
        throwTransportOrTlsFailure(transport, false);
        break;
    }
    SSL_shutdown(m_session);
    ERR_clear_error();
}

void HTTPClient::collect(YString& response, const void* bytes, unsigned long count)
{
    if (response.length() + count > MAX_RESPONSE_BYTES)
        throw HTTPClientException("HTTP-Response too large", -1);
    const bool headBoundCrossed = response.length() <= MAX_HEAD_BYTES && response.length() + count > MAX_HEAD_BYTES;
    response.append(static_cast<const unsigned char*>(bytes), count);
    // No end of the head within its bound: this is no HTTP response.
    if (headBoundCrossed && findBytes(response.getBuf(), MAX_HEAD_BYTES, "\n\n") < 0 &&
        findBytes(response.getBuf(), MAX_HEAD_BYTES, "\r\n\r\n") < 0)
        throw HTTPClientException(NO_HEADER, -1);
}

int HTTPClient::parseResponse(const YString& response, Status& status, Headers& headers, YString& body)
{
    headers.removeAll();
    const unsigned char* bytes = response.getBuf();
    const unsigned long length = response.length();
    const unsigned long searched = length < MAX_HEAD_BYTES ? length : MAX_HEAD_BYTES;
    long separator = findBytes(bytes, searched, "\r\n\r\n");
    unsigned long separatorLength = 4;
    if (separator < 0) {
        separator = findBytes(bytes, searched, "\n\n");
        separatorLength = 2;
    }
    if (separator < 0)
        throw HTTPClientException(NO_HEADER, -1);

    const YString head(reinterpret_cast<const char*>(bytes), static_cast<unsigned long>(separator));
    body.assign(bytes + separator + separatorLength, length - static_cast<unsigned long>(separator) - separatorLength);

    const char* line = head;
    const char* end = line + head.length();
    bool statusLine = true;
    while (line < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (lineEnd == nullptr)
            lineEnd = end;
        const YString text(line, static_cast<unsigned long>(lineEnd - line));
        line = lineEnd + 1;
        if (statusLine) {
            statusLine = false;
            const long firstBlank = text.indexOf(" ");
            if (firstBlank < 0)
                throw HTTPClientException(NO_HEADER, -1);
            YString rest;
            text.substring(static_cast<unsigned long>(firstBlank) + 1, rest);
            const long secondBlank = rest.indexOf(" ");
            if (secondBlank < 0)
                throw HTTPClientException(NO_HEADER, -1);
            text.substring(0, static_cast<unsigned long>(firstBlank), status.protocol);
            status.code = std::atoi(rest);
            rest.substring(static_cast<unsigned long>(secondBlank) + 1, status.reason);
            status.reason.trim(' ');
            continue;
        }
        YString name;
        YString value;
        if (text.split(":", name, value, true))
            headers.put(name, value);
    }
    if (statusLine)
        throw HTTPClientException(NO_HEADER, -1);
    return status.code;
}

YString HTTPClient::decodeChunked(const YString& body)
{
    const unsigned char* bytes = body.getBuf();
    const unsigned long length = body.length();
    YString decoded;
    unsigned long pos = 0;
    for (;;) {
        const unsigned long window = length - pos < MAX_CHUNK_LINE ? length - pos : MAX_CHUNK_LINE;
        const long lineEnd = findBytes(bytes + pos, window, "\n");
        if (lineEnd < 0)
            throw HTTPClientException(BAD_CHUNKS, -1);
        // The size in hex; chunk extensions after ';' are ignored.
        unsigned long size = 0;
        unsigned long digits = 0;
        unsigned long i = pos;
        while (i < pos + static_cast<unsigned long>(lineEnd) && (bytes[i] == ' ' || bytes[i] == '\t'))
            ++i;
        for (; i < pos + static_cast<unsigned long>(lineEnd) && isHexDigit(bytes[i]); ++i, ++digits) {
            if (digits >= 8)
                throw HTTPClientException(BAD_CHUNKS, -1);
            const int c = bytes[i];
            size = size * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (digits == 0)
            throw HTTPClientException(BAD_CHUNKS, -1);
        pos += static_cast<unsigned long>(lineEnd) + 1;
        if (size == 0)
            return decoded;  // trailers, if any, carry nothing the job stores
        if (size > length - pos)
            throw HTTPClientException(BAD_CHUNKS, -1);
        decoded.append(bytes + pos, size);
        pos += size;
        if (pos < length && bytes[pos] == '\r')
            ++pos;
        if (pos >= length || bytes[pos] != '\n')
            throw HTTPClientException(BAD_CHUNKS, -1);
        ++pos;
    }
}

const YString* HTTPClient::findHeader(Headers& headers, const char* name)
{
    const YString* found = nullptr;
    // The loop runs to its end, so the table's cursor is rewound.
    while (headers.hasMoreElements()) {
        if (found == nullptr && strcasecmp(headers.getKey(), name) == 0)
            found = &headers.getValue();
    }
    return found;
}
