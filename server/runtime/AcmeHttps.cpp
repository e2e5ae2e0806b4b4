/*
 * Sends one HTTPS request over a connection of its own and gives back the parsed answer, blocking
 * the caller meanwhile. request takes the URL apart, writes the whole message and connects;
 * exchange runs TLS over that socket and collects the raw answer; parseResponse splits it into
 * status, fields and body. The TLS context is made once by the constructor, whose failure is kept
 * in m_setupError and reported by the next request. abort comes from another thread and meets
 * request through m_aborted and m_active, the pointer being guarded by m_activeLock; nothing in
 * these methods resets m_aborted.
 */
#include "server/runtime/AcmeHttps.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ybase/except/YException.h"
#include "ybase/net/YSocket.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

// A TLS record carries at most 16 KB of data, so one read can take a whole record.
const size_t PIECE = 16 * 1024;
// A chunk-size line longer than this is not one.
const size_t MAX_CHUNK_LINE = 1024;

// Touches ASCII letters only, so the result does not depend on the locale.
std::string lowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string tlsError(const char* what)
{
    // Reports the oldest queued error and empties the queue, so it must run before any other
    // clearing. With an empty queue the text is what alone.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

bool isNumericHost(const std::string& host)
{
    // splitUrl cuts the port off, so a colon still in the host can only come from an IPv6 address
    // in brackets.
    return YSocketUtils::isIpAddress(host.c_str()) || host.find(':') != std::string::npos;
}

// Decodes a chunked body; false when it is malformed or cut short.
bool decodeChunked(const std::string& body, std::string& decoded)
{
    decoded.clear();
    size_t pos = 0;
    for (;;) {
        // Lines are found by their LF alone, so a size line without CR is accepted too. For
        // "5\r\nhello\r\n0\r\n\r\n" the first LF is at 2, the data runs from 3 to 7, the next size
        // line starts at 10, and its 0 ends the body.
        const size_t lineEnd = body.find('\n', pos);
        if (lineEnd == std::string::npos || lineEnd - pos > MAX_CHUNK_LINE)
            return false;
        size_t size = 0;
        size_t digits = 0;
        // Stops at the first character that is no hexadecimal digit, which skips a CR or a chunk
        // extension.
        for (size_t i = pos; i < lineEnd && std::isxdigit(static_cast<unsigned char>(body[i])); ++i, ++digits) {
            // Eight digits at most keep size within 32 bits, so the multiplication cannot
            // overflow.
            if (digits >= 8)
                return false;
            const char c = body[i];
            // Setting bit 0x20 turns 'A' to 'F' into lower case: "1A" gives 1, then 16 + 10 = 26.
            size = size * 16 + static_cast<size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (digits == 0)
            return false;
        pos = lineEnd + 1;
        // The chunk of size zero ends the body; trailer fields after it are ignored.
        if (size == 0)
            return true;
        // pos is at most body.size() here, so the subtraction cannot wrap; adding size to pos
        // instead would need its own overflow check.
        if (size > body.size() - pos)
            return false;
        decoded.append(body, pos, size);
        pos += size;
        if (pos < body.size() && body[pos] == '\r')
            ++pos;
        if (pos >= body.size() || body[pos] != '\n')
            return false;
        ++pos;
    }
}

} // namespace

// parseResponse stores the names in lower case, so ask in lower case. A missing field and an empty
// one look the same.
std::string AcmeHttps::Response::header(const std::string& name) const
{
    const auto found = headers.find(name);
    return found != headers.end() ? found->second : std::string();
}

AcmeHttps::AcmeHttps(const std::string& caFile)
{
    m_context = SSL_CTX_new(TLS_client_method());
    if (m_context == nullptr) {
        // m_context stays null here; request asks isReady before exchange would use it.
        m_setupError = tlsError("Cannot create the TLS context");
        return;
    }
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    // Makes SSL_connect fail when the server's chain does not lead to a trusted certificate.
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    // A caFile replaces the system's certificates rather than adding to them.
    const bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(m_context) == 1
                                       : SSL_CTX_load_verify_locations(m_context, caFile.c_str(), nullptr) == 1;
    if (!loaded)
        m_setupError = tlsError(caFile.empty() ? "Cannot load the system's trusted certificates"
                                               : ("Cannot load the trusted certificates of " + caFile).c_str());
}

AcmeHttps::~AcmeHttps()
{
    SSL_CTX_free(m_context);
    ERR_clear_error();
}

bool AcmeHttps::isReady(std::string& error) const
{
    if (m_setupError.empty())
        return true;
    error = m_setupError;
    return false;
}

void AcmeHttps::abort()
{
    // The lock keeps m_active valid until it is closed, since request takes the same lock to
    // withdraw the pointer before its socket copy goes away. The flag is set first for a request
    // that has not registered yet.
    YMutexLocker locker(m_activeLock);
    m_aborted = true;
    if (m_active != nullptr)
        m_active->close();
}

bool AcmeHttps::splitUrl(const std::string& url, std::string& host, int& port, std::string& path)
{
    const std::string scheme = "https://";
    if (url.size() <= scheme.size() || lowerCase(url.substr(0, scheme.size())) != scheme)
        return false;
    const size_t slash = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos
                                                                                      : slash - scheme.size());
    path = slash == std::string::npos ? "/" : url.substr(slash);
    // User information before an '@' is refused rather than taken as part of the host.
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return false;  // nothing of it may break the request's lines
    }
    port = 443;
    size_t portAt = std::string::npos;
    // An IPv6 address contains colons itself, so its port is looked for after the bracket: in
    // "[::1]:8443" the bracket closes at 4, the host is "::1" and the port starts at 6.
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            portAt = close + 2;
        }
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portAt = colon + 1;
    }
    if (portAt != std::string::npos) {
        const std::string digits = authority.substr(portAt);
        // At most five digits, so atoi cannot overflow; a number such as 99999 is left to the
        // range check. "host:" without digits is refused.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::atoi(digits.c_str());
        if (port < 1 || port > 65535)
            return false;
    }
    return !host.empty();
}

// True means that a valid HTTP answer arrived, whatever its status: an error status or a redirect
// is for the caller to judge. On false, error holds the reason.
bool AcmeHttps::request(const char* method, const std::string& url, const std::string& contentType,
                        const std::string& body, Response& response, std::string& error)
{
    std::string host;
    std::string path;
    int port = 0;
    if (!splitUrl(url, host, port, path)) {
        error = "Not an https URL: " + url;
        return false;
    }
    if (!isReady(error))
        return false;
    // splitUrl removed the brackets of an IPv6 host, so the Host field puts them back.
    // "Connection: close" lets the end of the connection mark the end of an answer that states no
    // length.
    std::string text = std::string(method) + " " + path + " HTTP/1.1\r\nHost: "
                       + (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                       + (port != 443 ? ":" + std::to_string(port) : std::string())
                       + "\r\nUser-Agent: Corvane ACME client\r\nAccept: */*\r\nConnection: close\r\n";
    if (std::strcmp(method, "POST") == 0)
        text += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    if (std::strcmp(method, "POST") == 0)
        text += body;

    std::string answer;
    try {
        YSocket socket(host.c_str(), port, false);
        socket.create(false);
        // abort closes a copy that shares the descriptor, never the object
        // this thread reads through; it is known to abort while this lives.
        YSocket abortable(socket);
        // Being an object, the registration is withdrawn on each way out, exceptions included. It
        // is declared after abortable and so destroyed before it; m_active cannot outlive the
        // socket it points to.
        struct Registration {
            AcmeHttps& owner;
            Registration(AcmeHttps& client, YSocket* active) : owner(client)
            {
                YMutexLocker locker(owner.m_activeLock);
                owner.m_active = active;
            }
            ~Registration()
            {
                YMutexLocker locker(owner.m_activeLock);
                owner.m_active = nullptr;
            }
        } registration(*this, &abortable);
        // An abort before the registration found no socket to close and left only the flag, which
        // is noticed here before connecting.
        if (m_aborted) {
            error = "Stopped";
            return false;
        }
        socket.connect();
        // An abort during the connect closed the descriptor, and the connect
        // may have made a new one that abort does not know.
        if (m_aborted) {
            error = "Stopped";
            return false;
        }
        // Set before exchange, so that it applies to the handshake as well as to the answer.
        socket.setRecvTimeout(TIMEOUT_MS);
        const bool exchanged = exchange(socket, host, text, answer, error);
        socket.close();
        if (!exchanged)
            return false;
    } catch (const YException& e) {
        error = e.getMessage();
        return false;
    }
    // An abort too late to break the exchange still makes the request fail.
    if (m_aborted) {
        error = "Stopped";
        return false;
    }
    if (!parseResponse(answer, response)) {
        error = "No valid HTTP answer from " + host;
        return false;
    }
    // The read that completed the head may have brought further bytes; an answer to HEAD has no
    // body.
    if (std::strcmp(method, "HEAD") == 0)
        response.body.clear();
    return true;
}

bool AcmeHttps::exchange(YSocket& socket, const std::string& host, const std::string& request, std::string& answer,
                         std::string& error)
{
    ERR_clear_error();
    SSL* ssl = SSL_new(m_context);
    if (ssl == nullptr) {
        error = tlsError("Cannot create a TLS session");
        return false;
    }
    // Frees the session on each return below. The descriptor is not closed with it, because
    // SSL_set_fd leaves it with the socket.
    struct SessionFree {
        SSL* ssl;
        ~SessionFree() { SSL_free(ssl); }
    } owner{ssl};
    SSL_set_fd(ssl, socket.getHandle());
    // An address is compared with the certificate's IP entries. A name is compared with its DNS
    // names and also sent as SNI, which does not allow addresses.
    if (isNumericHost(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    if (SSL_connect(ssl) != 1) {
        // Tells a rejected certificate from other handshake failures, so that the message names
        // the real cause.
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) {
            ERR_clear_error();
            error = std::string("The certificate of ") + host
                    + " is not trusted: " + X509_verify_cert_error_string(verified);
        } else {
            error = tlsError(("TLS handshake with " + host + " failed").c_str());
        }
        return false;
    }
    size_t written = 0;
    while (written < request.size()) {
        const int count = SSL_write(ssl, request.data() + written, static_cast<int>(request.size() - written));
        if (count <= 0) {
            error = tlsError(("Cannot send to " + host).c_str());
            return false;
        }
        written += static_cast<size_t>(count);
    }
    char piece[PIECE];
    size_t headEnd = std::string::npos;
    // The body length when the head states it; -1 means unknown, and reading goes on until the
    // connection ends.
    long long expected = -1;
    for (;;) {
        const int count = SSL_read(ssl, piece, sizeof piece);
        if (count <= 0) {
            // SSL_get_error looks at the error queue, so it has to run before the queue is
            // cleared.
            const int reason = SSL_get_error(ssl, count);
            ERR_clear_error();
            // A close without TLS notification counts as the end only after a complete head that
            // gave no length. A chunked body cut off this way is still caught, as decodeChunked
            // insists on the final chunk.
            if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && !answer.empty()
                                                    && headEnd != std::string::npos && expected < 0))
                break;  // the end of the answer (closed, with or without notification)
            error = answer.empty() ? "No answer from " + host : "The answer of " + host + " was cut short";
            return false;
        }
        answer.append(piece, static_cast<size_t>(count));
        if (headEnd == std::string::npos) {
            // Searches the whole answer again, because the blank line may be split between two
            // reads.
            headEnd = answer.find("\r\n\r\n");
            if (headEnd == std::string::npos && answer.size() > MAX_HEAD) {
                error = "The answer head of " + host + " is too long";
                return false;
            }
            if (headEnd != std::string::npos) {
                Response head;
                // Parses the head with an empty body. For a chunked answer this fails for want of
                // a final chunk, so expected stays -1 and the answer is read up to the close.
                if (parseResponse(answer.substr(0, headEnd + 4), head)) {
                    const std::string length = head.header("content-length");
                    if (!length.empty() && head.header("transfer-encoding").empty())
                        expected = std::atoll(length.c_str());
                    if (request.compare(0, 5, "HEAD ") == 0 || head.status == 204 || head.status == 304)
                        expected = 0;
                }
            }
        }
        if (headEnd != std::string::npos) {
            // The 4 is the blank line's CR LF CR LF. With headEnd at 100 and a length of 50,
            // reading stops once the answer has 154 bytes. Chunk framing counts towards MAX_BODY,
            // since the bytes are still raw.
            const size_t bodyBytes = answer.size() - headEnd - 4;
            if (bodyBytes > MAX_BODY) {
                error = "The answer of " + host + " is too large";
                return false;
            }
            if (expected >= 0 && bodyBytes >= static_cast<size_t>(expected))
                break;
        }
    }
    // Only a courtesy to the server: the answer is complete, so the result is ignored and any
    // error cleared.
    SSL_shutdown(ssl);
    ERR_clear_error();
    return true;
}

bool AcmeHttps::parseResponse(const std::string& answer, Response& response)
{
    const size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos || answer.compare(0, 5, "HTTP/") != 0)
        return false;
    response.headers.clear();
    size_t lineStart = answer.find("\r\n");
    const std::string statusLine = answer.substr(0, lineStart);
    const size_t blank = statusLine.find(' ');
    if (blank == std::string::npos)
        return false;
    // atoi stops at the blank after the number, so "200 OK" gives 200; text without a number gives
    // 0 and is refused below.
    response.status = std::atoi(statusLine.c_str() + blank + 1);
    if (response.status < 100 || response.status > 999)
        return false;
    while (lineStart < headEnd) {
        // lineStart is at the CR LF that ended the previous line. The last field's line ends
        // exactly at headEnd, which stops the loop.
        lineStart += 2;
        const size_t lineEnd = answer.find("\r\n", lineStart);
        const std::string line = answer.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd;
        const size_t colon = line.find(':');
        // A line without a field name is skipped; it does not spoil the rest of the answer.
        if (colon == std::string::npos || colon == 0)
            continue;
        // Repeated fields (Link) are joined with ", ".
        std::string& value = response.headers[lowerCase(line.substr(0, colon))];
        const std::string part = trimmed(line.substr(colon + 1));
        value = value.empty() ? part : value + ", " + part;
    }
    const std::string body = answer.substr(headEnd + 4);
    // Chunked coding takes precedence, and a Content-Length beside it is ignored.
    if (lowerCase(response.header("transfer-encoding")).find("chunked") != std::string::npos)
        return decodeChunked(body, response.body);
    response.body = body;
    const std::string length = response.header("content-length");
    // Only cuts off surplus: with a length of 5 and 8 bytes received, 5 remain.
    if (!length.empty() && std::atoll(length.c_str()) >= 0
        && static_cast<size_t>(std::atoll(length.c_str())) < response.body.size())
        response.body.resize(static_cast<size_t>(std::atoll(length.c_str())));
    return true;
}
