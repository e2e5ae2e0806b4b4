#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/runtime/AcmeCrypto.h"
#include "server/runtime/AcmeHttps.h"
#include "server/runtime/AcmeJson.h"

// An ACME client (RFC 8555) for one authority: its directory, the account
// (an ES256 key kept in a file, the account found again by that key or
// made), and orders of certificates for lists of names, validated through
// HTTP-01 or TLS-ALPN-01 (answered through AcmeChallenges). A nonce the
// authority rejects (badNonce) is replaced by the fresh one of its answer
// and the request sent again. Every step is reported to the log function.
//
// Blocking: one request at a time on the caller's thread; stop (from any
// thread) ends the waits and the request under way.
class AcmeClient {
public:
    enum class Challenge { HTTP_01, TLS_ALPN_01 };

    struct Settings {
        std::string directoryUrl;
        std::string email;           // the account's contact, may be empty
        std::string caFile;          // trusted for the directory's HTTPS; empty: the system's
        Challenge challenge = Challenge::HTTP_01;
        std::string accountKeyPath;  // PEM, 0600
    };
    // text: what happened, with the names; error: a failure.
    using Log = std::function<void(const std::string& text, bool error)>;

    // What one order gave.
    struct Result {
        std::string error;         // empty on success
        int64_t retryAfter = -1;   // seconds the authority asked to wait, -1: none
        std::string chainPem;      // the leaf, then the intermediates
        std::string keyPem;        // the leaf's new key
    };

    static constexpr int MAX_NONCE_RETRIES = 20;
    // How long an authorization or an order is polled at most.
    static constexpr int64_t POLL_LIMIT_SECONDS = 300;
    static constexpr int64_t DEFAULT_POLL_SECONDS = 1;
    static constexpr int64_t MAX_POLL_SECONDS = 30;

    AcmeClient(Settings settings, Log log);

    // Orders and fetches a certificate for the names. replaces: the
    // renewal-information identifier of the certificate it succeeds (sent
    // where the authority offers renewal information), or empty.
    Result obtain(const std::vector<std::string>& names, const std::string& replaces);

    // The authority's suggested renewal window of a certificate, when its
    // directory offers renewal information (seconds since 1970). False when
    // it offers none or the question fails (the reason is logged).
    bool renewalWindow(const std::string& renewalId, int64_t& start, int64_t& end);

    void stop();

private:
    struct Failure {
        std::string text;
        int64_t retryAfter = -1;
    };

    bool loadDirectory(Failure& failure);
    bool loadAccountKey(Failure& failure);
    bool ensureAccount(Failure& failure);
    bool fetchNonce(Failure& failure);
    // A signed POST (payload "" is a POST-as-GET); with useJwk the header
    // carries the key instead of the account's URL.
    bool post(const std::string& url, const std::string& payload, AcmeHttps::Response& response, Failure& failure,
              bool useJwk = false);
    bool authorize(const std::string& authorizationUrl, const std::string& names, Failure& failure);
    // Polls url (POST-as-GET) until its status is none of the waiting ones.
    bool pollStatus(const std::string& url, const std::vector<std::string>& waiting, AcmeJson& object,
                    Failure& failure);
    bool sleepSeconds(int64_t seconds);
    // The reason an answer gives (its problem document) for the step.
    static Failure problemOf(const std::string& step, const AcmeHttps::Response& response);

    Settings m_settings;
    Log m_log;
    AcmeHttps m_https;
    AcmeCrypto::Key m_accountKey;
    std::string m_accountUrl;
    std::string m_nonce;
    std::string m_newNonceUrl;
    std::string m_newAccountUrl;
    std::string m_newOrderUrl;
    std::string m_renewalInfoUrl;
    bool m_directoryLoaded = false;
    std::atomic<bool> m_stopping{false};
};
