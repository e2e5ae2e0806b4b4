/*
 * Builds the byte strings and JSON, PEM and DER texts an ACME exchange needs, with OpenSSL doing
 * the cryptography. The pieces feed each other: jwk is hashed by thumbprint, keyAuthorization
 * appends that to a token, and acmeIdentifierValue wraps its digest for challengeCertificate.
 * OpenSSL objects sit in owning pointers, so an early return releases them; where OpenSSL takes
 * over or copies an object, the order of the calls decides who frees it. Many failure paths also
 * empty OpenSSL's per-thread error queue, because a leftover entry would otherwise show up as the
 * reason of a later, unrelated failure.
 */
#include "server/runtime/AcmeCrypto.h"

#include <ctime>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>


// Kept in dotted form because challengeCertificate converts it with OBJ_txt2obj in numeric-only
// mode, which needs no name registered in OpenSSL.
const char* const AcmeCrypto::ACME_IDENTIFIER_OID = "1.3.6.1.5.5.7.1.31";

namespace {

const int SERVER_KEY_BITS = 2048;
// P-256 coordinates and signature halves are 32 bytes each.
const int COORDINATE_BYTES = 32;


// Big-endian bytes of number, filled with leading zeros to exactly width: a 31-byte value at width
// 32 starts with 0x00. A number too large for width gives an empty string, which callers detect by
// the length.
std::string bignumBytes(const BIGNUM* number, int width)
{
    std::string bytes(static_cast<size_t>(width), '\0');
    if (BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), width) != width)
        return std::string();
    return bytes;
}

// Reads the affine coordinates of the public point; false when the key has none, as with an RSA
// key.
bool coordinates(EVP_PKEY* key, std::string& x, std::string& y)
{
    BIGNUM* bx = nullptr;
    BIGNUM* by = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx) == 1
                     && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by) == 1;
    // Each successful query allocated a BIGNUM. Both are taken over before got is looked at, so
    // that x is freed even when only y could not be read.
    std::unique_ptr<BIGNUM, OpenSSLFree> ox(bx);
    std::unique_ptr<BIGNUM, OpenSSLFree> oy(by);
    ERR_clear_error();
    if (!got)
        return false;
    x = bignumBytes(bx, COORDINATE_BYTES);
    y = bignumBytes(by, COORDINATE_BYTES);
    return !x.empty() && !y.empty();
}

// Builds the subject alternative name list that the request and the challenge certificate share.
// The caller owns the list; nullptr means an allocation failed and nothing is left behind.
GENERAL_NAMES* dnsNames(const std::vector<std::string>& names)
{
    GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
    for (size_t i = 0; list != nullptr && i < names.size(); ++i) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (name == nullptr || text == nullptr
            || ASN1_STRING_set(text, names[i].data(), static_cast<int>(names[i].size())) != 1) {
            // Up to here name, text and list are not linked yet, so each is freed by itself; the
            // free functions accept nullptr.
            GENERAL_NAME_free(name);
            ASN1_IA5STRING_free(text);
            GENERAL_NAMES_free(list);
            return nullptr;
        }
        // Ownership moves here: text now belongs to name, and the push hands name to the list.
        // Freeing either one separately afterwards would free it twice.
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
        sk_GENERAL_NAME_push(list, name);
    }
    return list;
}

int64_t seconds(const ASN1_TIME* time)
{
    struct tm parts {};
    // The null check matters: ASN1_TIME_to_tm takes a null time as the current time. A time that
    // is missing or cannot be converted gives 0.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return 0;
    // The parts are in UTC, hence timegm; mktime would shift the result by the local time zone.
    return static_cast<int64_t>(timegm(&parts));
}

} // namespace

std::string AcmeCrypto::base64url(std::string_view bytes)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Whole groups of three bytes become four characters of six bits each; the one or two bytes
    // left over are handled below.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
                           | static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte gives two characters, two give three, and no '=' follows. The byte
        // 0xFF makes n 0xFF0000, whose top two groups are 63 and 48, so the text is "_w".
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        if (rest == 2)
            out += ALPHABET[(n >> 6) & 63];
    }
    return out;
}

bool AcmeCrypto::decodeBase64url(std::string_view text, std::string& bytes)
{
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // One character beyond whole groups of four carries only six bits, too few for a byte, so no
    // encoder produces such a length.
    if (text.size() % 4 == 1)
        return false;
    bytes.clear();
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '-')
            value = 62;
        else if (c == '_')
            value = 63;
        else
            return false;
        // Bits already given out stay in buffer and are shifted off its top in time; the mask
        // below hides them. For "_w" the buffer becomes 63, then 0xFF0 with 12 bits, and shifting
        // by 4 gives 0xFF. The 4 bits left at the end are dropped.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return true;
}

// Stricter than decodeBase64url: padding is refused too, and the length is not checked for being
// decodable.
bool AcmeCrypto::isToken(std::string_view token)
{
    if (token.empty() || token.size() > MAX_TOKEN)
        return false;
    for (const char c : token) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                             || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::string AcmeCrypto::sha256(std::string_view bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The raw 32 bytes, not hexadecimal. The length is passed explicitly because a digest may
    // contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

AcmeCrypto::Key AcmeCrypto::newAccountKey()
{
    return Key(EVP_EC_gen("P-256"));
}

AcmeCrypto::Key AcmeCrypto::newServerKey()
{
    return Key(EVP_RSA_gen(SERVER_KEY_BITS));
}

std::string AcmeCrypto::privateKeyPem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, OpenSSLFree> memory(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted; protecting the text is up to the
    // caller.
    if (!memory || PEM_write_bio_PrivateKey(memory.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::string();
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    std::string pem(data, static_cast<size_t>(length));
    // data points into the BIO's own buffer, so the copy has to be made first. This wipes that
    // buffer before it is released; the returned string still holds the key.
    OPENSSL_cleanse(data, static_cast<size_t>(length));
    return pem;
}

AcmeCrypto::Key AcmeCrypto::readPrivateKeyPem(std::string_view pem)
{
    // The BIO reads pem in place without copying it, so the text must stay alive until the key has
    // been parsed.
    std::unique_ptr<BIO, OpenSSLFree> memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = memory ? PEM_read_bio_PrivateKey(memory.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    return Key(key);
}

std::string AcmeCrypto::jwk(EVP_PKEY* accountKey)
{
    std::string x;
    std::string y;
    if (!coordinates(accountKey, x, y))
        return std::string();
    // The thumbprint is a hash of exactly this text, so a space or another member order would give
    // a different one. Fixed-width coordinates matter for the same reason: 32 bytes give 43
    // characters each, leading zeros included.
    return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + base64url(x) + "\",\"y\":\"" + base64url(y) + "\"}";
}

std::string AcmeCrypto::thumbprint(EVP_PKEY* accountKey)
{
    const std::string key = jwk(accountKey);
    return key.empty() ? std::string() : base64url(sha256(key));
}

std::string AcmeCrypto::keyAuthorization(std::string_view token, EVP_PKEY* accountKey)
{
    return std::string(token) + "." + thumbprint(accountKey);
}

// The signature covers the two base64url texts joined by a dot, not the raw JSON. The same two
// strings go into the result, so what is sent is what was signed. An empty payload leaves the
// input ending in the dot.
std::string AcmeCrypto::signJws(EVP_PKEY* accountKey, std::string_view protectedHeader, std::string_view payload)
{
    const std::string header64 = base64url(protectedHeader);
    const std::string payload64 = base64url(payload);
    const std::string input = header64 + "." + payload64;
    std::unique_ptr<EVP_MD_CTX, OpenSSLFree> context(EVP_MD_CTX_new());
    size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, accountKey) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                          input.size())
               != 1) {
        ERR_clear_error();
        return std::string();
    }
    std::string der(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size())
        != 1) {
        ERR_clear_error();
        return std::string();
    }
    // OpenSSL signs in DER; a JWS carries r and s as two fixed-size halves.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // The second call lowered length to the size really used, as DER signatures vary by a few
    // bytes; der itself may be longer. The parser advances bytes, which is why it gets a separate
    // pointer.
    std::unique_ptr<ECDSA_SIG, OpenSSLFree> signature(d2i_ECDSA_SIG(nullptr, &bytes, static_cast<long>(length)));
    if (!signature) {
        ERR_clear_error();
        return std::string();
    }
    const std::string raw = bignumBytes(ECDSA_SIG_get0_r(signature.get()), COORDINATE_BYTES)
                            + bignumBytes(ECDSA_SIG_get0_s(signature.get()), COORDINATE_BYTES);
    // A half that failed to convert is empty, so any sum other than 64 bytes means a failure.
    if (raw.size() != 2 * COORDINATE_BYTES)
        return std::string();
    return "{\"protected\":\"" + header64 + "\",\"payload\":\"" + payload64 + "\",\"signature\":\"" + base64url(raw)
           + "\"}";
}

std::string AcmeCrypto::certificateRequest(EVP_PKEY* key, const std::vector<std::string>& names)
{
    // names.front() below needs at least one name.
    if (names.empty())
        return std::string();
    std::unique_ptr<X509_REQ, OpenSSLFree> request(X509_REQ_new());
    std::unique_ptr<GENERAL_NAMES, OpenSSLFree> alternative(dnsNames(names));
    std::unique_ptr<STACK_OF(X509_EXTENSION), OpenSSLFree> extensions(sk_X509_EXTENSION_new_null());
    if (!request || !alternative || !extensions)
        return std::string();
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, alternative.get());
    // A successful push hands san to the stack, which frees it from then on; only when the push
    // fails is it still ours to free.
    if (san == nullptr || sk_X509_EXTENSION_push(extensions.get(), san) <= 0) {
        X509_EXTENSION_free(san);
        ERR_clear_error();
        return std::string();
    }
    // Version 0 is the encoding of version 1 requests. Signing comes last because the signature
    // covers the subject, the public key and the extensions set before it.
    if (X509_REQ_set_version(request.get(), 0) != 1
        || X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0)
               != 1
        || X509_REQ_set_pubkey(request.get(), key) != 1 || X509_REQ_add_extensions(request.get(), extensions.get()) != 1
        || X509_REQ_sign(request.get(), key, EVP_sha256()) == 0) {
        ERR_clear_error();
        return std::string();
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself; it has to go back through OPENSSL_free
    // once copied.
    const int length = i2d_X509_REQ(request.get(), &der);
    if (length <= 0) {
        ERR_clear_error();
        return std::string();
    }
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::string AcmeCrypto::acmeIdentifierValue(std::string_view keyAuthorization)
{
    // The value is 34 bytes: two of DER header and the 32 of the digest.
    const std::string digest = sha256(keyAuthorization);
    // DER: OCTET STRING (0x04), length 32, the digest.
    return std::string("\x04\x20", 2) + digest;
}

AcmeCrypto::Certificate AcmeCrypto::challengeCertificate(std::string_view name, std::string_view keyAuthorization,
                                                         Key& key)
{
    // The caller's key is replaced at once, so after a failure further down it holds a new key
    // without a certificate.
    key = Key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate)
        return nullptr;
    X509* x = certificate.get();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    // With the top bit clear, the serial number's DER encoding needs no extra zero byte in front:
    // a first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, OpenSSLFree> number(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x)) == nullptr)
        return nullptr;
    // Version 2 is the encoding of X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    // Starting an hour in the past tolerates a validator whose clock is behind; the end is seven
    // days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
    X509_set_pubkey(x, key.get());
    // A copy, because a string_view need not end in a zero byte and the length -1 below makes
    // OpenSSL look for one.
    const std::string host(name);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                               -1, 0);
    // Issuer equal to subject makes it self-issued. The name is copied, so this has to follow the
    // adding of the common name.
    X509_set_issuer_name(x, subject);
    std::unique_ptr<GENERAL_NAMES, OpenSSLFree> alternative(dnsNames({host}));
    if (!alternative || X509_add1_ext_i2d(x, NID_subject_alt_name, alternative.get(), 0, 0) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    const std::string value = acmeIdentifierValue(keyAuthorization);
    std::unique_ptr<ASN1_OBJECT, OpenSSLFree> oid(OBJ_txt2obj(ACME_IDENTIFIER_OID, 1));
    std::unique_ptr<ASN1_OCTET_STRING, OpenSSLFree> content(ASN1_OCTET_STRING_new());
    // value is already the DER of an OCTET STRING; it becomes the content of the extension's own
    // OCTET STRING, so the two are nested on purpose.
    if (!oid || !content
        || ASN1_OCTET_STRING_set(content.get(), reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()))
               != 1) {
        ERR_clear_error();
        return nullptr;
    }
    std::unique_ptr<X509_EXTENSION, OpenSSLFree> extension(
        X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, content.get()));
    // OpenSSL copies the extension into the certificate, so ours is still freed here. The
    // signature comes last, since a later change to the certificate would invalidate it.
    if (!extension || X509_add_ext(x, extension.get(), -1) != 1 || X509_sign(x, key.get(), EVP_sha256()) == 0) {
        ERR_clear_error();
        return nullptr;
    }
    return certificate;
}

std::vector<AcmeCrypto::Certificate> AcmeCrypto::readChain(std::string_view pem)
{
    std::vector<Certificate> chain;
    std::unique_ptr<BIO, OpenSSLFree> memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (memory) {
        X509* certificate = PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr);
        // Ends at the end of the text or at the first certificate that cannot be read; those read
        // before it are kept. The end of the text also leaves an error in the queue, cleared
        // below.
        if (certificate == nullptr)
            break;
        chain.emplace_back(certificate);
    }
    ERR_clear_error();
    return chain;
}

int64_t AcmeCrypto::notBefore(X509* certificate)
{
    return seconds(X509_get0_notBefore(certificate));
}

int64_t AcmeCrypto::notAfter(X509* certificate)
{
    return seconds(X509_get0_notAfter(certificate));
}

std::string AcmeCrypto::renewalId(X509* certificate)
{
    const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(certificate);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    if (keyId == nullptr || serial == nullptr)
        return std::string();
    // The serial's DER content octets (with a leading zero where the
    // encoding has one), as the identifier wants them.
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(serial, &der);
    // Covers a negative result as well; der may then still be null, which OPENSSL_free accepts.
    if (length < 2) {
        OPENSSL_free(der);
        return std::string();
    }
    // Tag and a short length octet (serials are at most 20 bytes).
    const std::string serialBytes(reinterpret_cast<const char*>(der) + 2, static_cast<size_t>(length - 2));
    OPENSSL_free(der);
    const std::string keyBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyId)),
                               static_cast<size_t>(ASN1_STRING_length(keyId)));
    // For the serial 0x8001 the DER is 02 03 00 80 01. Without tag and length, 00 80 01 remains,
    // and the part after the dot is "AIAB".
    return base64url(keyBytes) + "." + base64url(serialBytes);
}
