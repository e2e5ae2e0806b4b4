#pragma once

#include <atomic>
#include <map>
#include <string>

#include <openssl/ssl.h>

#include "ybase/thread/YCriticalSection.h"

class YSocket;

// The HTTPS client of the ACME client: one request per connection
// ("Connection: close"), the authority's certificate verified against a CA
// file or the system's trust store, including the host name. Answers are
// bounded (head MAX_HEAD, body MAX_BODY) and every read waits at most
// TIMEOUT_MS. Used by one thread; abort may be called from another.
class AcmeHttps {
public:
    static constexpr size_t MAX_HEAD = 64 * 1024;
    static constexpr size_t MAX_BODY = 1024 * 1024;
    static constexpr unsigned long TIMEOUT_MS = 30000;

    struct Response {
        int status = 0;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        // The value of a header (name in lower case), "" when missing.
        std::string header(const std::string& name) const;
    };

    // caFile: the PEM file of the authorities to trust; empty: the system's.
    explicit AcmeHttps(const std::string& caFile);
    ~AcmeHttps();
    AcmeHttps(const AcmeHttps&) = delete;
    AcmeHttps& operator=(const AcmeHttps&) = delete;

    // False, with the reason in error, when the trust store cannot be loaded.
    bool isReady(std::string& error) const;

    // Sends method (GET, HEAD, POST) to an https URL with the body (POST)
    // of contentType. False, with the reason in error, when no complete
    // answer came (any status counts as an answer).
    bool request(const char* method, const std::string& url, const std::string& contentType,
                 const std::string& body, Response& response, std::string& error);

    // Ends a request under way and refuses later ones.
    void abort();

    // Splits an "https://host[:port]/path" URL; false for anything else.
    static bool splitUrl(const std::string& url, std::string& host, int& port, std::string& path);
    // Splits a whole answer into status, headers and body (a chunked body is
    // decoded). False when it is no HTTP answer.
    static bool parseResponse(const std::string& answer, Response& response);

private:
    bool exchange(YSocket& socket, const std::string& host, const std::string& request, std::string& answer,
                  std::string& error);

    SSL_CTX* m_context = nullptr;
    std::string m_setupError;
    YCriticalSection m_activeLock;
    YSocket* m_active = nullptr;
    std::atomic<bool> m_aborted{false};
};
