#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

#include "ybase/text/YString.h"

class SSLCertificateLoader;

// One OpenSSL server context with its certificate and key. During each
// handshake it picks the context of the host name the client asks for (SNI)
// through its loader. Owns the OpenSSL context; not copyable.
class SSLContext {
public:
    SSLContext() = default;
    ~SSLContext();
    SSLContext(const SSLContext&) = delete;
    SSLContext& operator=(const SSLContext&) = delete;

    // Creates the OpenSSL context (every protocol version the library allows)
    // with the pass-phrase and server-name callbacks; does nothing when it
    // exists. Throws SSLException "Cannot create SSL Context" (-1).
    void create();
    // Loads a PEM certificate (followed by the intermediate certificates of
    // its chain, which are sent along) and a PEM private key and checks that
    // they belong together. Throws SSLException -2, -3 or -4.
    void loadCertificate(const char* certificateFile, const char* keyFile);

    void setLoader(SSLCertificateLoader* loader) { m_loader = loader; }
    SSLCertificateLoader* getLoader() const { return m_loader; }
    const YString& getKeyPath() const { return m_keyPath; }
    SSL_CTX* getNativeContext() const { return m_context; }
    bool hasCertificate() const;
    // Frees the OpenSSL context (handles made from it keep their reference).
    void free();

    // Gives an OpenSSL context the server's choice of application protocol
    // (ALPN); every context made by create has it.
    static void selectProtocolsOf(SSL_CTX* context);

    // Picks the application protocol of a client's ALPN list (wire format:
    // length-prefixed names); the answer points into offered.
    using ProtocolChooser = std::optional<std::string_view> (*)(const unsigned char* offered, size_t length,
                                                                bool http2);
    // The chooser every context's handshake asks, and whether HTTP/2 may be
    // chosen; nullptr: the handshakes negotiate no protocol. Set before the
    // listeners start.
    static void setProtocolChooser(ProtocolChooser chooser, bool http2);
    // The protocol to answer an ALPN list with, nothing when none fits.
    static std::optional<std::string_view> selectProtocol(const unsigned char* offered, size_t length);
    // The protocol a finished handshake agreed on ("" when none).
    static std::string_view agreedProtocol(const SSL* ssl);

private:
    static int passPhraseCallback(char* buffer, int size, int rwflag, void* userdata);
    static int serverNameCallback(SSL* ssl, int* alert, void* arg);
    static std::atomic<ProtocolChooser> s_chooser;
    static std::atomic<bool> s_http2;
    // Holds a handshake whose certificate is still being made (returns -1,
    // which suspends it), then switches it to the made context.
    static int certificateCallback(SSL* ssl, void* arg);
    // Sends the validation handshake of a pending TLS-ALPN-01 challenge (a
    // pending name, "acme-tls/1" offered) to the challenge's context, before
    // the server-name callback looks for the name's certificate.
    static int clientHelloCallback(SSL* ssl, int* alert, void* arg);
    // The one ALPN callback of every context.
    static int protocolCallback(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                                const unsigned char* offered, unsigned int offeredLength, void* arg);
    // A slot of every TLS handle: set for the validation handshake of an
    // ACME challenge.
    static int challengeIndex();
    static int pendingIndex();
    enum { SWITCH_DONE, SWITCH_PENDING, SWITCH_NONE };
    // Switches the handle to the context of the requested name.
    int switchToHost(SSL* ssl, const char* requested);

    SSL_CTX* m_context = nullptr;
    SSLCertificateLoader* m_loader = nullptr;  // not owned
    YString m_keyPath;
};
