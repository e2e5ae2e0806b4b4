#pragma once

#include <atomic>

#include <openssl/ssl.h>

#include "server/jobs/URL.h"
#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

class YSocket;

// A small HTTP/1.1 client for the job runner: one GET per request over plain
// TCP or TLS, read until the server closes the connection, then split into
// status, headers and body.
//
// TLS sessions send the host name (server name indication) and check nothing
// else: jobs usually call the server's own address, whose certificate is
// often self-signed. Each request opens and closes its own connection; the
// receive timeout applies to every single read.
//
// Responses are bounded: the head must end within MAX_HEAD_BYTES and the whole
// response may hold at most MAX_RESPONSE_BYTES. A chunked body is decoded;
// every other body is handed out exactly as received.
//
// Used by one thread; only abort may be called from another one.
// Failures: MalformedURLException (URL), YUnknownHostException and
// YSocketException (connection, "Read timeout"), HTTPClientException
// (TLS, response format; id -1).
class HTTPClient {
public:
    using Headers = YHashtable<YString, YString, const char*, const char*>;

    // The status line of a response.
    struct Status {
        YString protocol;  // "HTTP/1.1"
        YString reason;    // trimmed
        int code = 0;
    };

    static constexpr unsigned long MAX_HEAD_BYTES = 64 * 1024;
    static constexpr unsigned long MAX_RESPONSE_BYTES = 128ul * 1024 * 1024;
    static constexpr unsigned long DEFAULT_TIMEOUT_MS = 600000;

    // Makes the TLS context and session; raises HTTPClientException
    // "Cannot create SSL Context" or "Cannot create SSL Session" (-1).
    HTTPClient();
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // The receive timeout of each connection in milliseconds.
    void setTimeout(unsigned long ms) { m_timeout = ms; }

    // GETs url (over TLS for "https" or when forceTLS is set) and returns the
    // status code; body gets the response body, headers the response headers
    // (names as the server wrote them). extraHeaders follow the built-in
    // headers as they stand (begin them with "\r\n").
    int request(const char* url, const char* extraHeaders, YString& body, Headers& headers, bool forceTLS);

    // Ends a request in progress (from another thread): its connection is
    // closed and request raises HTTPClientException "Request aborted". Later
    // requests of this client are refused the same way.
    void abort();

    // The request text for url: request line, the built-in headers,
    // extraHeaders, and the empty line.
    static YString buildRequest(const URL& url, const char* extraHeaders);
    // Splits a whole response into status line, headers and body (exactly as
    // received). Raises HTTPClientException "No HTTP-Header available !"
    // (-1) when there is no head, or its status line has fewer than two
    // blanks. Returns the status code.
    static int parseResponse(const YString& response, Status& status, Headers& headers, YString& body);
    // Decodes a chunked body; raises HTTPClientException
    // "Invalid chunked HTTP-Body" (-1) when it is malformed or cut short.
    static YString decodeChunked(const YString& body);
    // The value of a header whose name equals name in any case, or nullptr.
    static const YString* findHeader(Headers& headers, const char* name);

private:
    void exchange(YSocket& socket, const URL& url, const YString& request, bool tls, YString& response);
    void exchangePlain(YSocket& socket, const YString& request, YString& response);
    void exchangeTls(YSocket& socket, const URL& url, const YString& request, YString& response);
    void renewSession();
    // Appends a received piece, keeping the response within its bounds.
    static void collect(YString& response, const void* bytes, unsigned long count);
    // Raises "Request aborted" once abort was called.
    void checkAborted() const;

    SSL_CTX* m_context = nullptr;
    SSL* m_session = nullptr;
    unsigned long m_timeout = DEFAULT_TIMEOUT_MS;
    // The connection of the request in progress, for abort.
    YCriticalSection m_activeLock;
    YSocket* m_active = nullptr;
    std::atomic<bool> m_aborted{false};
};
