#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "server/runtime/OpenSSLFree.h"

// The cryptography an ACME client needs, over OpenSSL: base64url, SHA-256,
// the account's ES256 key and the JSON web signatures made with it, the key
// authorization of a challenge, the certificate signing request and the
// certificate that answers a TLS-ALPN-01 challenge. Stateless and
// thread-safe; failures give empty results (or nullptr), never exceptions.
class AcmeCrypto {
public:
    AcmeCrypto() = delete;

    using Key = OpenSSLPointer<EVP_PKEY>;
    using Certificate = OpenSSLPointer<X509>;

    // RFC 4648 section 5, without padding.
    static std::string base64url(std::string_view bytes);
    // The bytes of a base64url text (padding allowed); false for any other
    // character or an impossible length.
    static bool decodeBase64url(std::string_view text, std::string& bytes);
    // A token the authority gives: base64url characters only, 1..MAX_TOKEN.
    static constexpr size_t MAX_TOKEN = 256;
    static bool isToken(std::string_view token);
    static std::string sha256(std::string_view bytes);

    // A new ECDSA P-256 key (the account), or an RSA 2048 key (servers).
    static Key newAccountKey();
    static Key newServerKey();
    static std::string privateKeyPem(EVP_PKEY* key);
    static Key readPrivateKeyPem(std::string_view pem);

    // The JSON web key of an account key ({"crv","kty","x","y"}: the member
    // order of its thumbprint) and the thumbprint (RFC 7638), base64url.
    static std::string jwk(EVP_PKEY* accountKey);
    static std::string thumbprint(EVP_PKEY* accountKey);
    // token "." thumbprint (RFC 8555 section 8.1).
    static std::string keyAuthorization(std::string_view token, EVP_PKEY* accountKey);
    // A flattened JWS in JSON: the protected header given as JSON, the
    // payload (empty for POST-as-GET), signed with ES256 (r || s).
    static std::string signJws(EVP_PKEY* accountKey, std::string_view protectedHeader, std::string_view payload);

    // A certificate signing request (DER) for the names (the first is the
    // common name, all are subject alternative names), signed by key.
    static std::string certificateRequest(EVP_PKEY* key, const std::vector<std::string>& names);

    // The self-signed certificate of a TLS-ALPN-01 challenge (RFC 8737):
    // the name as its only subject alternative name and the critical
    // id-pe-acmeIdentifier extension holding SHA-256 of the key
    // authorization. key receives its new key.
    static Certificate challengeCertificate(std::string_view name, std::string_view keyAuthorization, Key& key);
    // The DER of the acmeIdentifier extension's value (an OCTET STRING of
    // the 32-byte digest), as the certificate carries it.
    static std::string acmeIdentifierValue(std::string_view keyAuthorization);
    static const char* const ACME_IDENTIFIER_OID;

    // The certificates of a PEM text, in order.
    static std::vector<Certificate> readChain(std::string_view pem);
    // The certificate's validity in seconds since 1970.
    static int64_t notBefore(X509* certificate);
    static int64_t notAfter(X509* certificate);
    // The renewal-information identifier of a certificate: base64url of its
    // authority key identifier, ".", base64url of its serial number's bytes
    // (empty when it has no authority key identifier).
    static std::string renewalId(X509* certificate);
};
