#include "server/runtime/SSLContext.h"

#include <cstring>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "server/runtime/AcmeChallenges.h"
#include "server/runtime/SSLCertificateLoader.h"
#include "server/runtime/SSLException.h"
#include "server/runtime/SSLHostContexts.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YMutexLocker.h"

namespace {
const char SERVER_CIPHERS[] = "DEFAULT:!kRSA";

// The first host name of a ClientHello's server_name extension (RFC 6066).
std::string helloServerName(SSL* ssl)
{
    const unsigned char* data = nullptr;
    size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) != 1 || length < 2)
        return std::string();
    size_t listLength = (static_cast<size_t>(data[0]) << 8) | data[1];
    if (listLength > length - 2)
        return std::string();
    size_t at = 2;
    while (at + 3 <= 2 + listLength) {
        const unsigned type = data[at];
        const size_t nameLength = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        if (nameLength > 2 + listLength - at)
            return std::string();
        if (type == TLSEXT_NAMETYPE_host_name)
            return std::string(reinterpret_cast<const char*>(data + at), nameLength);
        at += nameLength;
    }
    return std::string();
}

// Whether an ALPN list (length-prefixed names) holds the protocol.
bool offersProtocol(const unsigned char* list, size_t length, std::string_view protocol)
{
    size_t at = 0;
    while (at < length) {
        const size_t nameLength = list[at++];
        if (nameLength > length - at)
            return false;
        if (std::string_view(reinterpret_cast<const char*>(list + at), nameLength) == protocol)
            return true;
        at += nameLength;
    }
    return false;
}

// Whether the ClientHello's ALPN extension offers the protocol.
bool helloOffers(SSL* ssl, std::string_view protocol)
{
    const unsigned char* data = nullptr;
    size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) != 1
        || length < 2)
        return false;
    const size_t listLength = (static_cast<size_t>(data[0]) << 8) | data[1];
    return listLength <= length - 2 && offersProtocol(data + 2, listLength, protocol);
}
} // namespace

SSLContext::~SSLContext()
{
    free();
}

std::atomic<SSLContext::ProtocolChooser> SSLContext::s_chooser{nullptr};
std::atomic<bool> SSLContext::s_http2{false};

void SSLContext::setProtocolChooser(ProtocolChooser chooser, bool http2)
{
    s_http2 = http2;
    s_chooser = chooser;
}

std::optional<std::string_view> SSLContext::selectProtocol(const unsigned char* offered, size_t length)
{
    const ProtocolChooser chooser = s_chooser.load();
    if (chooser == nullptr)
        return std::nullopt;
    return chooser(offered, length, s_http2.load());
}

std::string_view SSLContext::agreedProtocol(const SSL* ssl)
{
    const unsigned char* name = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &name, &length);
    return name != nullptr ? std::string_view(reinterpret_cast<const char*>(name), length) : std::string_view();
}


void SSLContext::create()
{
    if (m_context != nullptr)
        return;
    m_context = SSL_CTX_new(TLS_server_method());
    if (m_context == nullptr)
        throw SSLException("Cannot create SSL Context", -1);
    // No key exchange without forward secrecy (the plain RSA suites, CBC and
    // GCM alike); the rest of the library's defaults stay.
    if (SSL_CTX_set_cipher_list(m_context, SERVER_CIPHERS) != 1) {
        ERR_clear_error();
        free();
        throw SSLException("Cannot create SSL Context", -1);
    }
    SSL_CTX_set_default_passwd_cb(m_context, &SSLContext::passPhraseCallback);
    SSL_CTX_set_default_passwd_cb_userdata(m_context, this);
    SSL_CTX_set_tlsext_servername_callback(m_context, &SSLContext::serverNameCallback);
    SSL_CTX_set_tlsext_servername_arg(m_context, this);
    SSL_CTX_set_cert_cb(m_context, &SSLContext::certificateCallback, nullptr);
    SSL_CTX_set_client_hello_cb(m_context, &SSLContext::clientHelloCallback, nullptr);
    selectProtocolsOf(m_context);
    // A connection that waits between requests keeps no idle record buffers.
    SSL_CTX_set_mode(m_context, SSL_MODE_RELEASE_BUFFERS);
}

void SSLContext::loadCertificate(const char* certificateFile, const char* keyFile)
{
    create();
    // The file holds the server's certificate first and may go on with the
    // intermediate certificates of its issuer: all of them are sent, or a
    // client that knows only the root cannot build the path to it.
    if (SSL_CTX_use_certificate_chain_file(m_context, certificateFile) != 1) {
        ERR_clear_error();
        throw SSLException(YFormattedString("Cannot read public certificate. %s", certificateFile), -2);
    }
    m_keyPath = keyFile;
    // The key is read apart from the context first, so that a key that does
    // not belong to the certificate is told from one that cannot be read.
    EVP_PKEY* key = nullptr;
    if (BIO* file = BIO_new_file(keyFile, "r")) {
        key = PEM_read_bio_PrivateKey(file, nullptr, &SSLContext::passPhraseCallback, this);
        BIO_free(file);
    }
    if (key == nullptr) {
        ERR_clear_error();
        throw SSLException(YFormattedString("Cannot read private key. %s", keyFile), -3);
    }
    const bool matches = X509_check_private_key(SSL_CTX_get0_certificate(m_context), key) == 1
                         && SSL_CTX_use_PrivateKey(m_context, key) == 1 && SSL_CTX_check_private_key(m_context) == 1;
    EVP_PKEY_free(key);
    if (!matches) {
        ERR_clear_error();
        throw SSLException(YFormattedString("Private key %s does not match the public %s certificate.",
                                            keyFile, certificateFile),
                           -4);
    }
}

bool SSLContext::hasCertificate() const
{
    return m_context != nullptr && SSL_CTX_get0_certificate(m_context) != nullptr;
}

void SSLContext::free()
{
    if (m_context != nullptr) {
        SSL_CTX_free(m_context);
        m_context = nullptr;
    }
}

int SSLContext::passPhraseCallback(char* buffer, int size, int /*rwflag*/, void* userdata)
{
    auto* self = static_cast<SSLContext*>(userdata);
    if (self == nullptr || self->m_loader == nullptr || size <= 0)
        return 0;
    YString password;
    if (!self->m_loader->getKeyPassword(self->m_keyPath, password))
        return 0;
    const int length = static_cast<int>(password.length()) < size - 1 ? static_cast<int>(password.length()) : size - 1;
    std::memcpy(buffer, static_cast<const char*>(password), length);
    buffer[length] = '\0';
    // The pass phrase is not kept in this copy longer than needed.
    password.fill(0);
    return length;
}

int SSLContext::pendingIndex()
{
    // One slot of every TLS handle: the listener's context while the handle
    // waits for the certificate of its requested name.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int SSLContext::switchToHost(SSL* ssl, const char* requested)
{
    YMutexLocker locker(SSLHostContexts::getLock());
    SSLContext* hostContext = m_loader->getContextForHost(requested, m_loader);
    if (hostContext == nullptr)
        return m_loader->isCertificatePending(requested) ? SWITCH_PENDING : SWITCH_NONE;
    // A context that could not be provisioned is not kept by the table:
    // the handshake goes on with it (and fails), and it is freed here.
    // The handle holds its own reference to the OpenSSL context.
    const bool stored = SSLHostContexts::isStored(hostContext);
    if (hostContext->getNativeContext() != nullptr)
        SSL_set_SSL_CTX(ssl, hostContext->getNativeContext());
    if (!stored)
        delete hostContext;
    return SWITCH_DONE;
}

int SSLContext::challengeIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void SSLContext::selectProtocolsOf(SSL_CTX* context)
{
    SSL_CTX_set_alpn_select_cb(context, &SSLContext::protocolCallback, nullptr);
}

int SSLContext::clientHelloCallback(SSL* ssl, int* /*alert*/, void* /*arg*/)
{
    if (!helloOffers(ssl, AcmeChallenges::TLS_PROTOCOL))
        return SSL_CLIENT_HELLO_SUCCESS;
    const std::string name = helloServerName(ssl);
    SSL_CTX* challenge = name.empty() ? nullptr : AcmeChallenges::acquireTlsContext(name);
    if (challenge == nullptr)
        return SSL_CLIENT_HELLO_SUCCESS;  // no challenge of that name: an ordinary handshake
    SSL_set_SSL_CTX(ssl, challenge);
    SSL_CTX_free(challenge);  // the handle holds its own reference now
    SSL_set_ex_data(ssl, challengeIndex(), challenge);
    return SSL_CLIENT_HELLO_SUCCESS;
}

int SSLContext::protocolCallback(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                                 const unsigned char* offered, unsigned int offeredLength, void* /*arg*/)
{
    // ACME: the validation handshake of a TLS-ALPN-01 challenge speaks
    // "acme-tls/1" and nothing else (RFC 8737).
    if (SSL_get_ex_data(ssl, challengeIndex()) != nullptr) {
        const std::string_view protocol(AcmeChallenges::TLS_PROTOCOL);
        size_t at = 0;
        while (at < offeredLength) {
            const size_t nameLength = offered[at];
            if (nameLength > offeredLength - at - 1)
                break;
            if (std::string_view(reinterpret_cast<const char*>(offered + at + 1), nameLength) == protocol) {
                *out = offered + at + 1;
                *outLength = static_cast<unsigned char>(nameLength);
                return SSL_TLSEXT_ERR_OK;
            }
            at += 1 + nameLength;
        }
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // Application protocols: "h2" when HTTP/2 is on, else "http/1.1"; none
    // (the connection speaks HTTP/1.1) when the chooser is not set.
    const std::optional<std::string_view> chosen = selectProtocol(offered, offeredLength);
    if (!chosen || chosen->empty() || chosen->size() > 255)
        return SSL_TLSEXT_ERR_NOACK;
    *out = reinterpret_cast<const unsigned char*>(chosen->data());
    *outLength = static_cast<unsigned char>(chosen->size());
    return SSL_TLSEXT_ERR_OK;
}

int SSLContext::serverNameCallback(SSL* ssl, int* /*alert*/, void* arg)
{
    auto* self = static_cast<SSLContext*>(arg);
    if (ssl == nullptr || self == nullptr)
        return SSL_TLSEXT_ERR_NOACK;
    // A challenge's validation keeps the challenge's certificate.
    if (SSL_get_ex_data(ssl, challengeIndex()) != nullptr)
        return SSL_TLSEXT_ERR_OK;
    const char* requested = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (requested != nullptr && requested[0] != '\0') {
        if (self->m_loader == nullptr)
            return SSL_TLSEXT_ERR_NOACK;
        switch (self->switchToHost(ssl, requested)) {
        case SWITCH_DONE:
            return SSL_TLSEXT_ERR_OK;
        case SWITCH_PENDING:
            // The certificate callback holds the handshake until it is made.
            SSL_set_ex_data(ssl, pendingIndex(), self);
            return SSL_TLSEXT_ERR_OK;
        default:
            return SSL_TLSEXT_ERR_NOACK;
        }
    }
    // The context of the listener's own name, when the table has one (a
    // renewed pair replaces it there), else the listener's own.
    const YString own = self->m_loader != nullptr ? self->m_loader->getOwnHostName() : YString();
    if (own.length() > 0) {
        YMutexLocker locker(SSLHostContexts::getLock());
        SSLContext* current = SSLHostContexts::findForHost(own);
        if (current != nullptr && current->getNativeContext() != nullptr) {
            SSL_set_SSL_CTX(ssl, current->getNativeContext());
            return SSL_TLSEXT_ERR_OK;
        }
    }
    if (self->m_context != nullptr)
        SSL_set_SSL_CTX(ssl, self->m_context);
    return SSL_TLSEXT_ERR_OK;
}

int SSLContext::certificateCallback(SSL* ssl, void* /*arg*/)
{
    auto* listenerContext = static_cast<SSLContext*>(SSL_get_ex_data(ssl, pendingIndex()));
    if (listenerContext == nullptr || listenerContext->m_loader == nullptr)
        return 1;
    const char* requested = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (requested == nullptr || requested[0] == '\0') {
        SSL_set_ex_data(ssl, pendingIndex(), nullptr);
        return 1;
    }
    const int outcome = listenerContext->switchToHost(ssl, requested);
    if (outcome == SWITCH_PENDING)
        return -1;  // suspended: SSL_ERROR_WANT_X509_LOOKUP until the job ends
    // Made, or given up (the listener's default certificate is served).
    SSL_set_ex_data(ssl, pendingIndex(), nullptr);
    return 1;
}
