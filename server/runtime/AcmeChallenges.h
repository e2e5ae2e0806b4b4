#pragma once

#include <string>
#include <string_view>

#include <openssl/ssl.h>

// The challenges an ACME authority is validating right now, shared by the
// ACME client (which adds and removes them) and the listeners (which answer
// them):
// - HTTP-01: GET /.well-known/acme-challenge/<token> is answered with the
//   token's key authorization while the token is pending;
// - TLS-ALPN-01: a handshake for a pending name that offers the protocol
//   "acme-tls/1" is served the challenge certificate of that name.
// Process-wide; every operation is thread-safe.
class AcmeChallenges {
public:
    AcmeChallenges() = delete;

    static constexpr const char* HTTP_PATH = "/.well-known/acme-challenge/";
    static constexpr const char* TLS_PROTOCOL = "acme-tls/1";

    static void addToken(const std::string& token, const std::string& keyAuthorization);
    static void removeToken(const std::string& token);
    // The key authorization for a request path under HTTP_PATH whose token
    // is pending; false for every other path (which is served as ever).
    static bool httpAnswer(std::string_view path, std::string& keyAuthorization);

    // Makes the challenge certificate of name (RFC 8737) and keeps its TLS
    // context until removeTlsName. False, with the reason, when OpenSSL
    // cannot make it.
    static bool addTlsName(const std::string& name, const std::string& keyAuthorization, std::string& error);
    static void removeTlsName(const std::string& name);
    // The context of a pending name with a reference for the caller (who
    // frees it with SSL_CTX_free), or nullptr.
    static SSL_CTX* acquireTlsContext(std::string_view name);

    // Forgets everything (the ACME client stops).
    static void clear();
};
