/*
 * Keeps two process-wide maps behind one lock: pending tokens with the text to answer, and
 * lower-case host names with a ready TLS context. The adding calls fill them before a validation
 * is asked for, the lookups read them while requests and handshakes come in, and the removing
 * calls or clear empty them. The context map owns one reference to each context, and a lookup
 * hands out a further one, so removal cannot pull a context from under a handshake.
 */
#include "server/runtime/AcmeChallenges.h"

#include <map>

#include <openssl/err.h>

#include "server/runtime/AcmeCrypto.h"
#include "server/runtime/SSLContext.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutexLocker.h"

namespace {

YCriticalSection g_lock;
std::map<std::string, std::string> g_tokens;  // token -> key authorization
std::map<std::string, SSL_CTX*> g_contexts;   // lower-case name -> challenge context

std::string lowerCase(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

} // namespace

void AcmeChallenges::addToken(const std::string& token, const std::string& keyAuthorization)
{
    YMutexLocker locker(g_lock);
    g_tokens[token] = keyAuthorization;
}

void AcmeChallenges::removeToken(const std::string& token)
{
    YMutexLocker locker(g_lock);
    g_tokens.erase(token);
}

bool AcmeChallenges::httpAnswer(std::string_view path, std::string& keyAuthorization)
{
    const std::string_view prefix(HTTP_PATH);
    if (path.substr(0, prefix.size()) != prefix)
        return false;
    const std::string_view token = path.substr(prefix.size());
    // The token comes from the request path, so its form is checked before the lock is taken and a
    // key string is built.
    if (!AcmeCrypto::isToken(token))
        return false;
    YMutexLocker locker(g_lock);
    const auto found = g_tokens.find(std::string(token));
    if (found == g_tokens.end())
        return false;
    keyAuthorization = found->second;
    return true;
}

bool AcmeChallenges::addTlsName(const std::string& name, const std::string& keyAuthorization, std::string& error)
{
    AcmeCrypto::Key key;
    AcmeCrypto::Certificate certificate = AcmeCrypto::challengeCertificate(name, keyAuthorization, key);
    SSL_CTX* context = certificate ? SSL_CTX_new(TLS_server_method()) : nullptr;
    if (context == nullptr || SSL_CTX_use_certificate(context, certificate.get()) != 1
        || SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        // SSL_CTX_free accepts null, so one branch serves every failed step.
        SSL_CTX_free(context);
        ERR_clear_error();
        error = "Cannot make the TLS-ALPN-01 challenge certificate for " + name;
        return false;
    }
    SSLContext::selectProtocolsOf(context);
    // The certificate work is done before locking, so lookups don't wait for it.
    YMutexLocker locker(g_lock);
    // A new name gets a null slot; for a name added again, the old context's reference is released
    // before the new one replaces it.
    SSL_CTX*& slot = g_contexts[lowerCase(name)];
    SSL_CTX_free(slot);
    slot = context;
    return true;
}

void AcmeChallenges::removeTlsName(const std::string& name)
{
    YMutexLocker locker(g_lock);
    const auto found = g_contexts.find(lowerCase(name));
    if (found == g_contexts.end())
        return;
    // Handshakes under way hold their own references.
    SSL_CTX_free(found->second);
    g_contexts.erase(found);
}

SSL_CTX* AcmeChallenges::acquireTlsContext(std::string_view name)
{
    YMutexLocker locker(g_lock);
    if (g_contexts.empty())
        return nullptr;
    const auto found = g_contexts.find(lowerCase(name));
    // The reference is taken under the lock; after unlocking, removeTlsName could free the context
    // first.
    if (found == g_contexts.end() || SSL_CTX_up_ref(found->second) != 1)
        return nullptr;
    return found->second;
}

void AcmeChallenges::clear()
{
    YMutexLocker locker(g_lock);
    g_tokens.clear();
    for (auto& entry : g_contexts)
        SSL_CTX_free(entry.second);
    g_contexts.clear();
}
