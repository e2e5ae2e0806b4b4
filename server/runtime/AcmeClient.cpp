/*
 * Obtains certificates from an ACME authority and asks it when a certificate should be renewed. An
 * order runs in fixed steps: directory, account key, account, order, one challenge per open
 * authorization, finalization, download and a check of the result. Signed requests all pass
 * through post, which spends one nonce per request and keeps the next one from the answer. The
 * directory URLs, account key, account URL and nonce stay in the object, so later orders skip the
 * steps already done. Failures travel up as a Failure with a text and, for rate limits, a waiting
 * time.
 */
#include "server/runtime/AcmeClient.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "server/runtime/AcmeChallenges.h"
#include "server/runtime/AcmeSchedule.h"
#include "server/runtime/SSLCertificateStore.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"

#include <ctime>

namespace {

const char* const JOSE = "application/jose+json";
const char* const ERROR_PREFIX = "urn:ietf:params:acme:error:";
// The largest account key file read.
const unsigned long MAX_KEY_FILE = 64 * 1024;
// Length of one nap in sleepSeconds, and so roughly the longest time a stop goes unnoticed there.
const unsigned long SLEEP_STEP_MS = 100;

std::string joinNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Compares the whole type including the prefix, so a problem type from another namespace does not
// match. A body without a type does not match either.
bool hasType(const AcmeJson& problem, const char* type)
{
    return problem.textOf("type") == std::string(ERROR_PREFIX) + type;
}

// The wait an answer asks for before the next poll.
int64_t pollDelay(const AcmeHttps::Response& response)
{
    // The result is held between DEFAULT_POLL_SECONDS and MAX_POLL_SECONDS: a zero or negative
    // value becomes the default, and a very long wait is cut so that polling goes on.
    const int64_t asked = AcmeSchedule::parseRetryAfter(response.header("retry-after"), std::time(nullptr));
    if (asked < AcmeClient::DEFAULT_POLL_SECONDS)
        return AcmeClient::DEFAULT_POLL_SECONDS;
    return asked > AcmeClient::MAX_POLL_SECONDS ? AcmeClient::MAX_POLL_SECONDS : asked;
}

// The reason of a failed challenge as the authority states it.
std::string challengeError(const AcmeJson& authorization)
{
    // Takes the first challenge that has an error object; challenges that were not tried have none
    // and are passed over.
    for (const AcmeJson& challenge : authorization["challenges"].elements()) {
        const AcmeJson& error = challenge["error"];
        if (error.isObject())
            return error.textOf("type") + ": " + error.textOf("detail");
    }
    return "no reason given";
}

bool readFile(const char* path, std::string& content)
{
    try {
        YFile file(path);
        const uint64_t size = file.getSize64();
        // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
        // exactly MAX_KEY_FILE bytes is still read.
        if (size > MAX_KEY_FILE)
            return false;
        content.assign(static_cast<size_t>(size), '\0');
        if (size > 0)
            file.read(content.data(), static_cast<unsigned long>(size));
        return true;
    } catch (const YException&) {
        return false;
    }
}

} // namespace

// m_https is built from the member m_settings, since the parameter has already been moved from.
// This requires m_settings to be declared before m_https in the class.
AcmeClient::AcmeClient(Settings settings, Log log)
    : m_settings(std::move(settings)), m_log(std::move(log)), m_https(m_settings.caFile)
{
}

void AcmeClient::stop()
{
    // The flag is set before the abort: post checks it before each attempt, so a request cut off
    // here is not followed by another signed one.
    m_stopping = true;
    m_https.abort();
}

bool AcmeClient::sleepSeconds(int64_t seconds)
{
    // Sleeps in short naps so that a stop is noticed soon: 5 seconds are 50 naps of 100 ms. With
    // zero or negative seconds it doesn't sleep and just reports whether a stop was asked for.
    for (int64_t waited = 0; waited < seconds * 1000; waited += SLEEP_STEP_MS) {
        if (m_stopping)
            return false;
        YSystem::sleepMs(SLEEP_STEP_MS);
    }
    return !m_stopping;
}

// Builds the failure text from the HTTP status and, if the body is a problem document, its type
// and detail, as in "step refused: HTTP status 403, type: detail". Only a rate limit sets
// retryAfter, which obtain hands on to its caller.
AcmeClient::Failure AcmeClient::problemOf(const std::string& step, const AcmeHttps::Response& response)
{
    Failure failure;
    const AcmeJson problem = AcmeJson::parse(response.body);
    std::string reason = "HTTP status " + std::to_string(response.status);
    if (problem.isObject() && !problem.textOf("type").empty())
        reason += ", " + problem.textOf("type") + ": " + problem.textOf("detail");
    // Either sign is enough: a 429 without a readable body, or the problem type under another
    // status.
    if (response.status == 429 || hasType(problem, "rateLimited")) {
        failure.retryAfter = AcmeSchedule::parseRetryAfter(response.header("retry-after"), std::time(nullptr));
        reason += failure.retryAfter >= 0 ? " (rate limited; retry after " + std::to_string(failure.retryAfter) + " s)"
                                          : " (rate limited)";
    }
    failure.text = step + " refused: " + reason;
    return failure;
}

bool AcmeClient::loadDirectory(Failure& failure)
{
    // Loaded once per client. The flag is set only after the required URLs were found, so a failed
    // attempt is repeated at the next call.
    if (m_directoryLoaded)
        return true;
    AcmeHttps::Response response;
    std::string error;
    if (!m_https.request("GET", m_settings.directoryUrl, "", "", response, error)) {
        failure.text = "Cannot reach the ACME directory " + m_settings.directoryUrl + ": " + error;
        return false;
    }
    if (response.status != 200) {
        failure = problemOf("The ACME directory " + m_settings.directoryUrl, response);
        return false;
    }
    const AcmeJson directory = AcmeJson::parse(response.body);
    m_newNonceUrl = directory.textOf("newNonce");
    m_newAccountUrl = directory.textOf("newAccount");
    m_newOrderUrl = directory.textOf("newOrder");
    // The renewal URL is optional: without it, renewalWindow returns false and obtain leaves out
    // "replaces", while the other three URLs are required.
    m_renewalInfoUrl = directory.textOf("renewalInfo");
    if (m_newNonceUrl.empty() || m_newAccountUrl.empty() || m_newOrderUrl.empty()) {
        failure.text = "Not an ACME directory: " + m_settings.directoryUrl;
        return false;
    }
    m_directoryLoaded = true;
    return true;
}

bool AcmeClient::loadAccountKey(Failure& failure)
{
    if (m_accountKey)
        return true;
    const char* path = m_settings.accountKeyPath.c_str();
    // An existing file that cannot be used is an error and is not overwritten, because the account
    // is bound to that key and a new key would mean a new account.
    if (YSystem::existsFile(path, false)) {
        std::string pem;
        if (readFile(path, pem))
            m_accountKey = AcmeCrypto::readPrivateKeyPem(pem);
        // Wipes the PEM text from memory whether or not a key could be read from it.
        OPENSSL_cleanse(pem.data(), pem.size());
        if (!m_accountKey || EVP_PKEY_is_a(m_accountKey.get(), "EC") != 1) {
            failure.text = "Cannot read the ACME account key " + m_settings.accountKeyPath
                           + " (an EC P-256 key in PEM is expected)";
            m_accountKey.reset();
            return false;
        }
        return true;
    }
    m_accountKey = AcmeCrypto::newAccountKey();
    std::string pem = m_accountKey ? AcmeCrypto::privateKeyPem(m_accountKey.get()) : std::string();
    YString error;
    // The new key must be on disk before it is used. Otherwise an account could be registered with
    // a key that is lost at the next start.
    const bool written = !pem.empty()
                         && SSLCertificateStore::writeReplacing(path, YString(pem.data(), pem.size()), true, error);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!written) {
        failure.text = "Cannot create the ACME account key " + m_settings.accountKeyPath + ": "
                       + static_cast<const char*>(error);
        // Without this reset the next call would take the unsaved key for a loaded one.
        m_accountKey.reset();
        return false;
    }
    m_log("ACME account key created: " + m_settings.accountKeyPath, false);
    return true;
}

bool AcmeClient::fetchNonce(Failure& failure)
{
    AcmeHttps::Response response;
    std::string error;
    if (!m_https.request("HEAD", m_newNonceUrl, "", "", response, error)) {
        failure.text = "Cannot get an ACME nonce: " + error;
        return false;
    }
    // Only the header decides here; the status serves for the error text.
    m_nonce = response.header("replay-nonce");
    if (m_nonce.empty()) {
        failure.text = "The ACME authority gave no nonce (HTTP status " + std::to_string(response.status) + ")";
        return false;
    }
    return true;
}

// Signs the payload and sends it, repeating the request when the nonce is rejected. True means
// only that an answer arrived, so callers must check response.status themselves. An empty payload
// is ACME's way of reading a resource with a signed request.
bool AcmeClient::post(const std::string& url, const std::string& payload, AcmeHttps::Response& response,
                      Failure& failure, bool useJwk)
{
    for (int attempt = 0;; ++attempt) {
        if (m_stopping) {
            failure.text = "Stopped";
            return false;
        }
        // Normally the previous answer left a nonce, so the extra HEAD request is needed only for
        // the first request or after one that brought no nonce.
        if (m_nonce.empty() && !fetchNonce(failure))
            return false;
        std::string header = "{\"alg\":\"ES256\",";
        // Account requests carry the public key itself because no account URL is known yet; later
        // requests name the account by its URL.
        header += useJwk ? "\"jwk\":" + AcmeCrypto::jwk(m_accountKey.get()) : "\"kid\":" + AcmeJson::quote(m_accountUrl);
        header += ",\"nonce\":" + AcmeJson::quote(m_nonce) + ",\"url\":" + AcmeJson::quote(url) + "}";
        // A nonce is good for one request. Clearing it before sending ensures that a failed
        // request does not leave a used one behind for the next call.
        m_nonce.clear();
        const std::string jws = AcmeCrypto::signJws(m_accountKey.get(), header, payload);
        if (jws.empty()) {
            failure.text = "Cannot sign an ACME request";
            return false;
        }
        std::string error;
        if (!m_https.request("POST", url, JOSE, jws, response, error)) {
            failure.text = "ACME request to " + url + " failed: " + error;
            return false;
        }
        // Every answer carries the next nonce, also a rejection.
        m_nonce = response.header("replay-nonce");
        // The header is built anew in each round, so the repeated request is signed with the new
        // nonce. After MAX_NONCE_RETRIES repeats the rejection goes to the caller like any other
        // answer.
        if (response.status == 400 && hasType(AcmeJson::parse(response.body), "badNonce")
            && attempt < MAX_NONCE_RETRIES) {
            m_log("ACME nonce rejected, request sent again with a fresh one: " + url, false);
            continue;
        }
        return true;
    }
}

bool AcmeClient::ensureAccount(Failure& failure)
{
    if (!m_accountUrl.empty())
        return true;
    AcmeHttps::Response response;
    // Asks first for an account that already belongs to this key, which creates nothing. This
    // finds the account again after a restart, when only the key file is left.
    if (!post(m_newAccountUrl, "{\"onlyReturnExisting\":true}", response, failure, true))
        return false;
    if (response.status == 200 && !response.header("location").empty()) {
        m_accountUrl = response.header("location");
        m_log("ACME account found: " + m_accountUrl, false);
        return true;
    }
    // Only this problem type leads to creating an account; other refusals, such as a rate limit,
    // are reported instead.
    if (!hasType(AcmeJson::parse(response.body), "accountDoesNotExist")) {
        failure = problemOf("Looking up the ACME account", response);
        return false;
    }
    std::string payload = "{\"termsOfServiceAgreed\":true";
    if (!m_settings.email.empty())
        payload += ",\"contact\":[" + AcmeJson::quote("mailto:" + m_settings.email) + "]";
    payload += "}";
    if (!post(m_newAccountUrl, payload, response, failure, true))
        return false;
    // 201 stands for a new account and 200 for an existing one; both are usable if the answer
    // names the account URL.
    if ((response.status != 200 && response.status != 201) || response.header("location").empty()) {
        failure = problemOf("Creating the ACME account", response);
        return false;
    }
    m_accountUrl = response.header("location");
    m_log("ACME account created: " + m_accountUrl, false);
    return true;
}

// Reads the object until its status is none of the waiting ones. True therefore also covers
// "invalid" or a missing status, and callers must check which state was reached.
bool AcmeClient::pollStatus(const std::string& url, const std::vector<std::string>& waiting, AcmeJson& object,
                            Failure& failure)
{
    const int64_t deadline = static_cast<int64_t>(std::time(nullptr)) + POLL_LIMIT_SECONDS;
    for (;;) {
        AcmeHttps::Response response;
        if (!post(url, "", response, failure))
            return false;
        if (response.status != 200) {
            failure = problemOf("Polling " + url, response);
            return false;
        }
        object = AcmeJson::parse(response.body);
        const std::string status = object.textOf("status");
        bool wait = false;
        for (const std::string& state : waiting)
            wait = wait || status == state;
        if (!wait)
            return true;
        // The deadline is tested after a poll, so the object is read at least once, and a wait
        // begun shortly before the deadline is followed by one last poll.
        if (static_cast<int64_t>(std::time(nullptr)) >= deadline) {
            failure.text = "The ACME authority is still \"" + status + "\" after " + std::to_string(POLL_LIMIT_SECONDS)
                           + " s: " + url;
            return false;
        }
        if (!sleepSeconds(pollDelay(response))) {
            failure.text = "Stopped";
            return false;
        }
    }
}

// Proves control of one name: picks the configured challenge type, publishes its answer, asks for
// validation and polls the authorization until it leaves "pending". The names parameter is used
// only for the log.
bool AcmeClient::authorize(const std::string& authorizationUrl, const std::string& names, Failure& failure)
{
    AcmeHttps::Response response;
    if (!post(authorizationUrl, "", response, failure))
        return false;
    if (response.status != 200) {
        failure = problemOf("Fetching the ACME authorization", response);
        return false;
    }
    AcmeJson authorization = AcmeJson::parse(response.body);
    const std::string identifier = authorization["identifier"].textOf("value");
    const std::string status = authorization.textOf("status");
    // The authority may still hold an earlier proof for this name, in which case no challenge is
    // needed.
    if (status == "valid")
        return true;
    if (status != "pending") {
        failure.text = "The ACME authorization of " + identifier + " is " + status + ": " + challengeError(authorization);
        return false;
    }
    const bool http = m_settings.challenge == Challenge::HTTP_01;
    const char* wanted = http ? "http-01" : "tls-alpn-01";
    std::string challengeUrl;
    std::string token;
    for (const AcmeJson& challenge : authorization["challenges"].elements()) {
        if (challenge.textOf("type") == wanted) {
            challengeUrl = challenge.textOf("url");
            token = challenge.textOf("token");
        }
    }
    // The token is checked because it becomes a lookup key and part of the key authorization.
    if (challengeUrl.empty() || !AcmeCrypto::isToken(token)) {
        failure.text = std::string("The ACME authority offers no usable ") + wanted + " challenge for " + identifier;
        return false;
    }
    const std::string keyAuthorization = AcmeCrypto::keyAuthorization(token, m_accountKey.get());
    // The answer must be in place before the post to the challenge URL, since the authority may
    // connect as soon as it gets that request.
    if (http) {
        AcmeChallenges::addToken(token, keyAuthorization);
    } else {
        std::string error;
        if (!AcmeChallenges::addTlsName(identifier, keyAuthorization, error)) {
            failure.text = error;
            return false;
        }
    }
    m_log(std::string("ACME ") + wanted + " challenge for " + identifier + " (" + names + ") ready, validation asked",
          false);
    bool validated = false;
    AcmeJson result;
    // The empty JSON object tells the authority to start validating, whereas an empty payload
    // would only read the challenge. The outcome is polled on the authorization, not on the
    // challenge.
    if (post(challengeUrl, "{}", response, failure)) {
        if (response.status != 200) {
            failure = problemOf("Starting the ACME challenge for " + identifier, response);
        } else if (pollStatus(authorizationUrl, {"pending"}, result, failure)) {
            validated = result.textOf("status") == "valid";
            if (!validated)
                failure.text = std::string("The ACME ") + wanted + " challenge for " + identifier + " failed ("
                               + result.textOf("status") + "): " + challengeError(result);
        }
    }
    // Reached after success, refusal, timeout and stop alike, so the published answer does not
    // outlive the attempt.
    if (http)
        AcmeChallenges::removeToken(token);
    else
        AcmeChallenges::removeTlsName(identifier);
    if (validated)
        m_log("ACME authorization of " + identifier + " is valid", false);
    return validated;
}

// Runs one complete order for all names on a single certificate. On failure the result carries the
// error text and waiting time; chain and key are filled in only after the certificate has passed
// the checks at the end.
AcmeClient::Result AcmeClient::obtain(const std::vector<std::string>& names, const std::string& replaces)
{
    Result result;
    Failure failure;
    const std::string listed = joinNames(names);
    // Captures by reference, so it returns what failure holds at the time of the call.
    auto fail = [&] {
        result.error = failure.text;
        result.retryAfter = failure.retryAfter;
        return result;
    };
    // The order matters: the account lookup needs the URL from the directory and signs with the
    // account key. The chain ends at the first step that fails.
    if (!m_https.isReady(failure.text) || !loadDirectory(failure) || !loadAccountKey(failure)
        || !ensureAccount(failure))
        return fail();

    std::string payload = "{\"identifiers\":[";
    // Two names a and b give {"type":"dns","value":"a"},{"type":"dns","value":"b"}.
    for (size_t i = 0; i < names.size(); ++i)
        payload += (i > 0 ? "," : "") + std::string("{\"type\":\"dns\",\"value\":") + AcmeJson::quote(names[i]) + "}";
    payload += "]";
    // Sent only if the directory has a renewal information URL, because "replaces" belongs to that
    // extension and other authorities may not know it.
    if (!replaces.empty() && !m_renewalInfoUrl.empty())
        payload += ",\"replaces\":" + AcmeJson::quote(replaces);
    payload += "}";
    AcmeHttps::Response response;
    if (!post(m_newOrderUrl, payload, response, failure))
        return fail();
    if (response.status != 201 || response.header("location").empty()) {
        failure = problemOf("The ACME order for " + listed, response);
        return fail();
    }
    // The order's own URL comes only in this header and is needed for the polling below.
    const std::string orderUrl = response.header("location");
    AcmeJson order = AcmeJson::parse(response.body);
    m_log("ACME order for " + listed + " placed: " + orderUrl, false);

    // Authorizations are handled one after another, and the first failure ends the whole order.
    for (const AcmeJson& authorization : order["authorizations"].elements()) {
        if (!authorize(authorization.text(), listed, failure))
            return fail();
    }
    // The order can remain "pending" for a moment after its last authorization became valid.
    if (!pollStatus(orderUrl, {"pending"}, order, failure))
        return fail();
    if (order.textOf("status") != "ready" && order.textOf("status") != "valid") {
        failure.text = "The ACME order for " + listed + " is " + order.textOf("status");
        return fail();
    }

    // Each order gets a new server key, separate from the account key that signs the requests.
    AcmeCrypto::Key key = AcmeCrypto::newServerKey();
    const std::string request = key ? AcmeCrypto::certificateRequest(key.get(), names) : std::string();
    if (request.empty()) {
        failure.text = "Cannot make the certificate request for " + listed;
        return fail();
    }
    if (order.textOf("status") == "ready") {
        const std::string finalize = order.textOf("finalize");
        if (!post(finalize, "{\"csr\":\"" + AcmeCrypto::base64url(request) + "\"}", response, failure))
            return fail();
        if (response.status != 200) {
            failure = problemOf("Finalizing the ACME order for " + listed, response);
            return fail();
        }
        m_log("ACME order for " + listed + " finalized", false);
        // "ready" is waited out as well, since the order may still show its old state just after
        // finalization.
        if (!pollStatus(orderUrl, {"ready", "processing"}, order, failure))
            return fail();
    }
    const std::string certificateUrl = order.textOf("certificate");
    if (order.textOf("status") != "valid" || certificateUrl.empty()) {
        failure.text = "The ACME order for " + listed + " ended " + order.textOf("status") + " without certificate";
        return fail();
    }
    if (!post(certificateUrl, "", response, failure))
        return fail();
    if (response.status != 200) {
        failure = problemOf("Downloading the certificate for " + listed, response);
        return fail();
    }
    // The chain must hold a leaf for this key that covers every name.
    std::vector<AcmeCrypto::Certificate> chain = AcmeCrypto::readChain(response.body);
    // The first certificate must be the leaf. One name that it doesn't cover is enough to reject
    // the download.
    bool fits = !chain.empty() && X509_check_private_key(chain.front().get(), key.get()) == 1;
    for (size_t i = 0; fits && i < names.size(); ++i)
        fits = X509_check_host(chain.front().get(), names[i].c_str(), names[i].size(), 0, nullptr) == 1;
    // Failed parsing or checks can leave entries in OpenSSL's error queue for this thread, where
    // later TLS calls could mistake them for their own.
    ERR_clear_error();
    if (!fits) {
        failure.text = "The certificate downloaded for " + listed + " does not fit its key or names";
        return fail();
    }
    result.chainPem = response.body;
    result.keyPem = AcmeCrypto::privateKeyPem(key.get());
    m_log("ACME certificate for " + listed + " downloaded (" + std::to_string(chain.size()) + " certificates)",
          false);
    return result;
}

// Asks for the time span in which the authority suggests renewing. False means that there is no
// usable advice; start and end may have been written even then, so they count only when the result
// is true.
bool AcmeClient::renewalWindow(const std::string& renewalId, int64_t& start, int64_t& end)
{
    Failure failure;
    if (renewalId.empty() || !loadDirectory(failure) || m_renewalInfoUrl.empty())
        return false;
    AcmeHttps::Response response;
    std::string error;
    // Joins with exactly one slash, whether or not the directory's URL ends in one.
    const std::string url = m_renewalInfoUrl + (m_renewalInfoUrl.back() == '/' ? "" : "/") + renewalId;
    if (!m_https.request("GET", url, "", "", response, error) || response.status != 200) {
        // An empty error means that the request itself worked, so the status is the reason to log.
        m_log("ACME renewal information unavailable (" + url + "): "
                  + (error.empty() ? "HTTP status " + std::to_string(response.status) : error),
              true);
        return false;
    }
    const AcmeJson info = AcmeJson::parse(response.body);
    start = AcmeSchedule::parseTimestamp(info["suggestedWindow"].textOf("start"));
    end = AcmeSchedule::parseTimestamp(info["suggestedWindow"].textOf("end"));
    // A window of a single moment, with start equal to end, is accepted; a reversed one is not.
    return start > 0 && end >= start;
}
