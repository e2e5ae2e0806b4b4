#include "server/runtime/LocalCertificateAuthority.h"

#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "server/runtime/CorvaneControl.h"
#include "server/runtime/OpenSSLFree.h"
#include "server/runtime/Product.h"
#include "server/runtime/SSLCertificateStore.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YMutexLocker.h"

const char* const LocalCertificateAuthority::KEY_PATH = "cfg/ssl/key/local_ca.key";
const char* const LocalCertificateAuthority::CERTIFICATE_PATH = "cfg/ssl/ca.crt";

namespace {

const long CA_DAYS = 3650;
const long DAY_SECONDS = 86400;
// Server certificates start an hour back, so that a client whose clock runs
// a little behind does not find them not yet valid.
const long BACKDATE_SECONDS = 3600;
const unsigned SERVER_KEY_BITS = 2048;

using KeyPointer = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using CertificatePointer = std::unique_ptr<X509, OpenSSLFree>;
using BioPointer = std::unique_ptr<BIO, OpenSSLFree>;

YCriticalSection g_lock;
EVP_PKEY* g_key = nullptr;        // the authority's key, once loaded
X509* g_certificate = nullptr;    // its certificate

// The first OpenSSL error as text (the queue is emptied).
YString openSslError(const char* what)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? YString(YFormattedString("%s: %s", what, reason)) : YString(what);
}

// The authority signs with ECDSA P-256, which every current client
// verifies. Server keys are RSA 2048: they also serve clients that offer
// only RSA-authenticated cipher suites.
KeyPointer generateAuthorityKey()
{
    return KeyPointer(EVP_EC_gen("P-256"));
}

KeyPointer generateServerKey()
{
    return KeyPointer(EVP_RSA_gen(SERVER_KEY_BITS));
}

// A random positive serial number of 127 bits.
bool setRandomSerial(X509* x)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    bytes[0] &= 0x7F;
    bytes[0] |= 0x40;
    std::unique_ptr<BIGNUM, OpenSSLFree> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x)) != nullptr;
}

bool addExtension(X509* x, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, x, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, OpenSSLFree> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(x, extension.get(), -1) == 1;
}

bool addGeneralName(GENERAL_NAMES* names, const YString& host)
{
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr)
        return false;
    if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(host)) {
        GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    } else {
        ERR_clear_error();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (text == nullptr
            || ASN1_STRING_set(text, static_cast<const char*>(host), static_cast<int>(host.length())) != 1) {
            ASN1_IA5STRING_free(text);
            GENERAL_NAME_free(name);
            return false;
        }
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
    }
    if (sk_GENERAL_NAME_push(names, name) <= 0) {
        GENERAL_NAME_free(name);
        return false;
    }
    return true;
}

bool addSubjectAltNames(X509* x, const std::vector<YString>& hosts)
{
    std::unique_ptr<GENERAL_NAMES, OpenSSLFree> names(sk_GENERAL_NAME_new_null());
    if (!names)
        return false;
    for (const YString& host : hosts) {
        if (!addGeneralName(names.get(), host))
            return false;
    }
    return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, 0) == 1;
}

void setName(X509_NAME* name, const char* commonName)
{
    auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, text("CA"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text(Product::SHORT), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text(commonName), -1, -1, 0);
}

// The authority's own certificate. Its constraints are what clients check
// before they accept a certificate it signed: a CA that may sign server
// certificates only (path length 0, no sub-authorities), whose key signs
// certificates and revocation lists and nothing else.
//
// It carries no name constraints: it signs for whatever names the operator
// lists in cfg/vhost.txt and the listeners, and those include private names
// under public domains (intranet.example.com) as often as ".test" or
// ".internal" ones or bare addresses. Constraints fixed at creation would
// make every name added later fail verification, and several clients still
// reject an IP-address constraint that others need. The key file's mode 0600
// and the path length 0 are the protection instead.
CertificatePointer buildAuthorityCertificate(EVP_PKEY* key)
{
    CertificatePointer certificate(X509_new());
    X509* x = certificate.get();
    if (x == nullptr || X509_set_version(x, 2) != 1 || !setRandomSerial(x))
        return nullptr;
    X509_gmtime_adj(X509_getm_notBefore(x), -BACKDATE_SECONDS);
    X509_gmtime_adj(X509_getm_notAfter(x), CA_DAYS * DAY_SECONDS);
    X509_set_pubkey(x, key);
    unsigned char id[4];
    if (RAND_bytes(id, sizeof id) != 1)
        return nullptr;
    // Each installation's authority has a name of its own, so that users who
    // trust several tell them apart.
    const YFormattedString commonName("%s local authority %02x%02x%02x%02x", Product::NAME, id[0], id[1], id[2],
                                      id[3]);
    setName(X509_get_subject_name(x), commonName);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    if (!addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
        || !addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign")
        || !addExtension(x, x, NID_subject_key_identifier, "hash")
        || X509_sign(x, key, EVP_sha256()) == 0)
        return nullptr;
    return certificate;
}

CertificatePointer buildServerCertificate(EVP_PKEY* key, const std::vector<YString>& names)
{
    CertificatePointer certificate(X509_new());
    X509* x = certificate.get();
    if (x == nullptr || X509_set_version(x, 2) != 1 || !setRandomSerial(x))
        return nullptr;
    X509_gmtime_adj(X509_getm_notBefore(x), -BACKDATE_SECONDS);
    X509_gmtime_adj(X509_getm_notAfter(x), LocalCertificateAuthority::LEAF_DAYS * DAY_SECONDS - BACKDATE_SECONDS);
    X509_set_pubkey(x, key);
    setName(X509_get_subject_name(x), names.front());
    X509_set_issuer_name(x, X509_get_subject_name(g_certificate));
    if (!addExtension(x, g_certificate, NID_basic_constraints, "critical,CA:FALSE")
        || !addExtension(x, g_certificate, NID_key_usage, "critical,digitalSignature,keyEncipherment")
        || !addExtension(x, g_certificate, NID_ext_key_usage, "serverAuth")
        || !addExtension(x, g_certificate, NID_subject_key_identifier, "hash")
        || !addExtension(x, g_certificate, NID_authority_key_identifier, "keyid:always")
        || !addSubjectAltNames(x, names) || X509_sign(x, g_key, EVP_sha256()) == 0)
        return nullptr;
    return certificate;
}

template <class Writer>
YString toPem(Writer writer)
{
    BioPointer memory(BIO_new(BIO_s_mem()));
    if (!memory || writer(memory.get()) != 1)
        return YString();
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    return YString(data, static_cast<unsigned long>(length));
}

// The empty file "forbidden" keeps the key folder from being served.
void markKeyFolder()
{
    try {
        YFile marker;
        marker.create(SSLCertificateStore::FORBIDDEN_MARKER, false);
        marker.close();
    } catch (const YException&) {
        // The keys stay 0600 either way.
    }
}

// Writes the key (0600) and the certificate as PEM, the key first or last.
bool writePair(EVP_PKEY* key, X509* certificate, const char* keyPath, const char* certificatePath, bool keyFirst,
               YString& error)
{
    YString keyPem = toPem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    const YString certificatePem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
    auto writeKey = [&] { return SSLCertificateStore::writeReplacing(keyPath, keyPem, true, error); };
    auto writeCertificate = [&] { return SSLCertificateStore::writeReplacing(certificatePath, certificatePem, false, error); };
    const bool written = keyFirst ? writeKey() && writeCertificate() : writeCertificate() && writeKey();
    keyPem.fill(0);
    if (written)
        markKeyFolder();
    return written;
}

CertificatePointer readCertificate(const char* path)
{
    BioPointer file(BIO_new_file(path, "r"));
    X509* certificate = file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    return CertificatePointer(certificate);
}

bool loadAuthority(YString& error)
{
    CertificatePointer certificate = readCertificate(LocalCertificateAuthority::CERTIFICATE_PATH);
    BioPointer file(BIO_new_file(LocalCertificateAuthority::KEY_PATH, "r"));
    KeyPointer key(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!certificate || !key) {
        error = YFormattedString("Cannot read the local certificate authority (%s, %s)",
                                 LocalCertificateAuthority::CERTIFICATE_PATH, LocalCertificateAuthority::KEY_PATH);
        return false;
    }
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        error = YFormattedString("The key %s does not belong to the local certificate authority %s",
                                 LocalCertificateAuthority::KEY_PATH, LocalCertificateAuthority::CERTIFICATE_PATH);
        return false;
    }
    g_key = key.release();
    g_certificate = certificate.release();
    return true;
}

bool createAuthority(YString& error)
{
    KeyPointer key = generateAuthorityKey();
    CertificatePointer certificate = key ? buildAuthorityCertificate(key.get()) : nullptr;
    if (!certificate) {
        error = openSslError("Cannot create the local certificate authority");
        return false;
    }
    // The key goes first: a certificate without its key would be trusted by
    // users and then be replaced at the next start.
    if (!writePair(key.get(), certificate.get(), LocalCertificateAuthority::KEY_PATH,
                   LocalCertificateAuthority::CERTIFICATE_PATH, true, error))
        return false;
    g_key = key.release();
    g_certificate = certificate.release();
    return true;
}

int64_t toSeconds(const ASN1_TIME* time)
{
    struct tm parts {};
    if (ASN1_TIME_to_tm(time, &parts) != 1)
        return 0;
    return static_cast<int64_t>(timegm(&parts));
}

} // namespace

bool LocalCertificateAuthority::ensure(CorvaneControl* control, const ConnectionInfo* origin, YString& error)
{
    YMutexLocker locker(g_lock);
    if (g_key != nullptr)
        return true;
    const bool keyExists = YSystem::existsFile(KEY_PATH, false);
    const bool certificateExists = YSystem::existsFile(CERTIFICATE_PATH, false);
    if (keyExists || certificateExists) {
        if (keyExists != certificateExists) {
            error = YFormattedString("The local certificate authority is incomplete: %s without %s",
                                     keyExists ? KEY_PATH : CERTIFICATE_PATH, keyExists ? CERTIFICATE_PATH : KEY_PATH);
            return false;
        }
        return loadAuthority(error);
    }
    if (control != nullptr)
        control->log(YFormattedString("Create new local certificate authority: %s", CERTIFICATE_PATH), LOG_NOTICE,
                     origin);
    return createAuthority(error);
}

YString LocalCertificateAuthority::certificatePem()
{
    YMutexLocker locker(g_lock);
    if (g_certificate == nullptr)
        return YString();
    return toPem([](BIO* bio) { return PEM_write_bio_X509(bio, g_certificate); });
}

bool LocalCertificateAuthority::issue(const std::vector<YString>& names, const char* keyPath,
                                      const char* certificatePath, YString& error)
{
    if (names.empty()) {
        error = "No name for a new certificate";
        return false;
    }
    // The slow part, the key, is made before any lock is taken.
    KeyPointer key = generateServerKey();
    CertificatePointer certificate;
    {
        YMutexLocker locker(g_lock);
        if (g_key == nullptr) {
            error = "The local certificate authority is not loaded";
            return false;
        }
        certificate = key ? buildServerCertificate(key.get(), names) : nullptr;
    }
    if (!certificate) {
        error = openSslError("Cannot create a certificate");
        return false;
    }
    // The key file decides that a pair is present: the certificate is in
    // place before it, and no handshake loads the files while they change.
    YMutexLocker files(SSLCertificateStore::getFilesLock());
    return writePair(key.get(), certificate.get(), keyPath, certificatePath, false, error);
}

LocalCertificateAuthority::Issued LocalCertificateAuthority::inspect(const char* certificatePath)
{
    Issued issued;
    CertificatePointer certificate = readCertificate(certificatePath);
    if (!certificate)
        return issued;
    issued.notBefore = toSeconds(X509_get0_notBefore(certificate.get()));
    issued.notAfter = toSeconds(X509_get0_notAfter(certificate.get()));
    YMutexLocker locker(g_lock);
    if (g_key != nullptr
        && X509_NAME_cmp(X509_get_issuer_name(certificate.get()), X509_get_subject_name(g_certificate)) == 0)
        issued.byAuthority = X509_verify(certificate.get(), g_key) == 1;
    ERR_clear_error();
    return issued;
}

bool LocalCertificateAuthority::isDueForRenewal(const Issued& issued, int64_t now)
{
    if (!issued.byAuthority)
        return false;
    const int64_t lifetime = issued.notAfter - issued.notBefore;
    return now >= issued.notBefore + lifetime * 2 / 3;
}

bool LocalCertificateAuthority::covers(const char* certificatePath, const char* host)
{
    CertificatePointer certificate = readCertificate(certificatePath);
    if (!certificate)
        return false;
    const bool matches = X509_check_ip_asc(certificate.get(), host, 0) == 1
                         || X509_check_host(certificate.get(), host, 0, 0, nullptr) == 1;
    ERR_clear_error();
    return matches;
}

std::vector<YString> LocalCertificateAuthority::namesOf(const char* certificatePath)
{
    std::vector<YString> names;
    CertificatePointer certificate = readCertificate(certificatePath);
    if (!certificate)
        return names;
    std::unique_ptr<GENERAL_NAMES, OpenSSLFree> entries(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; entries && i < sk_GENERAL_NAME_num(entries.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries.get(), i);
        if (entry->type == GEN_DNS) {
            const ASN1_STRING* text = entry->d.dNSName;
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                               static_cast<unsigned long>(ASN1_STRING_length(text)));
        } else if (entry->type == GEN_IPADD) {
            // OpenSSL's own text of the address ("IP Address" = "127.0.0.1").
            STACK_OF(CONF_VALUE)* values = i2v_GENERAL_NAME(nullptr, const_cast<GENERAL_NAME*>(entry), nullptr);
            if (values != nullptr && sk_CONF_VALUE_num(values) > 0 && sk_CONF_VALUE_value(values, 0)->value != nullptr)
                names.emplace_back(sk_CONF_VALUE_value(values, 0)->value);
            sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
        }
    }
    ERR_clear_error();
    return names;
}

void LocalCertificateAuthority::reset()
{
    YMutexLocker locker(g_lock);
    EVP_PKEY_free(g_key);
    X509_free(g_certificate);
    g_key = nullptr;
    g_certificate = nullptr;
}
