/*
 * Names, finds and writes the key and certificate files of TLS pairs, and makes self-signed pairs
 * with OpenSSL. createPair derives both paths and calls createSelfSigned, which generates the key,
 * builds and signs the certificate, turns both into PEM text in memory and only then touches the
 * disk. OpenSSL failures end in an SSLException, while file failures come back as flags that
 * createPair logs and turns into one. Nothing here takes the lock of getFilesLock; callers hold it
 * around a whole find, create and load sequence.
 */
#include "server/runtime/SSLCertificateStore.h"

#include "server/runtime/OpenSSLFree.h"
#include "server/runtime/Product.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "server/runtime/CorvaneControl.h"
#include "server/runtime/SSLException.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileOperations.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"

namespace {

// 3650 days of 86400 seconds; leap days are not counted, so the end falls slightly before the
// tenth anniversary.
const long TEN_YEARS_SECONDS = 315360000;
const int KEY_BITS = 2048;
const int EXPONENT_BITS = 16;

using KeyPointer = OpenSSLPointer<EVP_PKEY>;
using CertificatePointer = OpenSSLPointer<X509>;

// Empties OpenSSL's per-thread error queue before throwing, so that stale entries are not taken
// for the cause of a later failure on this thread.
[[noreturn]] void creationFailed()
{
    ERR_clear_error();
    throw SSLException("SSL Certificate could not been created.", -1);
}

KeyPointer generateKey()
{
    std::unique_ptr<BIGNUM, OpenSSLFree> exponent(BN_new());
    // The argument 1 asks for a safe prime, one where (p - 1) / 2 is prime too. The result is odd,
    // as an RSA public exponent has to be.
    if (!exponent || BN_generate_prime_ex(exponent.get(), EXPONENT_BITS, 1, nullptr, nullptr, nullptr) != 1)
        creationFailed();
    std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    // Must start as null: EVP_PKEY_keygen then allocates the key, which the returned pointer takes
    // over. The exponent remains owned by this function, as the set1 call does not take it.
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1
        || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), KEY_BITS) != 1
        || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1
        || EVP_PKEY_keygen(context.get(), &key) != 1)
        creationFailed();
    return KeyPointer(key);
}

// A random positive serial number of 127 bits: clients tell certificates of
// one issuer apart by it, and every self-signed pair here is its own issuer.
void setRandomSerial(X509* x)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        creationFailed();
    // Clearing the top bit keeps the DER integer positive without an extra zero byte, and setting
    // the next one fixes the length. A first byte of 0x80 becomes 0x40, and 0xFF becomes 0x7F.
    bytes[0] &= 0x7F;
    bytes[0] |= 0x40;  // never zero, never shorter than 16 bytes
    std::unique_ptr<BIGNUM, OpenSSLFree> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    // Writes into the serial number the certificate already owns, so the returned pointer must not
    // be freed.
    if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x)) == nullptr)
        creationFailed();
}

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// Appends one DNS entry to names, which owns it from then on.
void addDnsName(GENERAL_NAMES* names, const YString& host)
{
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (name == nullptr || text == nullptr || ASN1_STRING_set(text, static_cast<const char*>(host),
                                                              static_cast<int>(host.length())) != 1) {
        // Until they are joined below, name and text are separate allocations and both have to be
        // freed; either may be null here, which the free functions accept.
        GENERAL_NAME_free(name);
        ASN1_IA5STRING_free(text);
        creationFailed();
    }
    // From here text belongs to name, and freeing it separately would be a double free.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, name);
}

// Clients match the host they asked for against the subject alternative
// names only: the host itself (an IP address as such), and for a domain name
// also its partner with or without "www.", which the certificate search
// serves from the same pair.
void addSubjectAltNames(X509* x, const char* host)
{
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
    if (!names)
        creationFailed();
    if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(host)) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        if (name == nullptr) {
            ASN1_OCTET_STRING_free(address);
            creationFailed();
        }
        GENERAL_NAME_set0_value(name, GEN_IPADD, address);
        sk_GENERAL_NAME_push(names.get(), name);
    } else if (*host != 0) {
        YString name(host);
        addDnsName(names.get(), name);
        // A single label such as "localhost" gets no partner.
        if (name.indexOf(".") >= 0) {
            YString partner;
            if (name.startsWith("www."))
                name.substring(4, partner);
            else
                partner = YString("www.") + name;
            if (partner.indexOf(".") >= 0)
                addDnsName(names.get(), partner);
        }
    }
    // For a DNS name the address attempt above leaves an error in OpenSSL's queue, although
    // nothing failed.
    ERR_clear_error();
    // An empty host yields no names and so no extension. The call encodes the list into the
    // certificate, and names is still freed here.
    if (sk_GENERAL_NAME_num(names.get()) > 0 && X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, 0) != 1)
        creationFailed();
}

// Builds the complete certificate in memory, with key as both the certified and the signing key.
CertificatePointer buildCertificate(EVP_PKEY* key, const char* commonName)
{
    CertificatePointer certificate(X509_new());
    if (!certificate)
        creationFailed();
    X509* x = certificate.get();
    X509_set_version(x, 2);  // version 3: the certificate carries extensions
    setRandomSerial(x);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), TEN_YEARS_SECONDS);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, text("CA"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text(Product::SHORT), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text(commonName), -1, -1, 0);
    // Copies the name, so it must come after all the subject entries; subject and issuer have to
    // be equal in a self-signed certificate.
    X509_set_issuer_name(x, name);
    addSubjectAltNames(x, commonName);
    // Has to be the last step, as the signature covers all the fields set above. X509_sign returns
    // the signature's size, and 0 on failure.
    if (X509_sign(x, key, EVP_sha256()) == 0)
        creationFailed();
    return certificate;
}

// The PEM text that a writer puts into a memory buffer.
template <class Writer>
YString toPem(Writer writer)
{
    std::unique_ptr<BIO, OpenSSLFree> memory(BIO_new(BIO_s_mem()));
    if (!memory || writer(memory.get()) != 1)
        creationFailed();
    char* data = nullptr;
    // data points into the BIO's own buffer, which has no terminating zero and goes away with
    // memory on return, hence the explicit length.
    const long length = BIO_get_mem_data(memory.get(), &data);
    YString pem(data, static_cast<unsigned long>(length));
    return pem;
}

// Writes straight to path and reports a file error as false, leaving the caller to decide what to
// log or throw.
bool writeFile(const char* path, const YString& content, bool secret)
{
    try {
        YFile file;
        if (secret)
            file.createPrivate(path);
        else
            file.create(path, false);
        file.write(content.getBuf(), content.length());
        file.close();
        return true;
    } catch (const YException&) {
        return false;
    }
}

} // namespace

// Guards the path functions, which insert the name unchecked: without '/' and ".." it cannot leave
// the certificate folders.
bool SSLCertificateStore::isValidHostName(const char* name)
{
    if (name == nullptr || *name == 0 || *name == '.' || *name == '-')
        return false;
    unsigned long length = 0;
    for (const char* p = name; *p != 0; ++p, ++length) {
        const char c = *p;
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                             || c == '.';
        // length is the index of the current character, so 253 characters pass and the 254th
        // fails. Reading p[1] stays within the string, since *p is not the terminator. "a..b" is
        // refused, while a single trailing dot is accepted.
        if (!allowed || length >= MAX_HOST_NAME || (c == '.' && p[1] == '.'))
            return false;
    }
    return true;
}

YCriticalSection& SSLCertificateStore::getFilesLock()
{
    static YCriticalSection lock;
    return lock;
}

YString SSLCertificateStore::certificatePath(const char* name)
{
    return YFormattedString("cfg/ssl/%s.crt", name);
}

YString SSLCertificateStore::keyPath(const char* name)
{
    return YFormattedString("cfg/ssl/key/%s.key", name);
}

bool SSLCertificateStore::isPresent(const char* name)
{
    return YSystem::existsFile(keyPath(name), false);
}

bool SSLCertificateStore::writeReplacing(const char* path, const YString& content, bool secret, YString& error)
{
    // Lies in the same folder as the target, for example "cfg/ssl/a.crt.part", so the rename stays
    // within one file system.
    const YString temporary = YString(path) + ".part";
    try {
        YFile file;
        if (secret)
            file.createPrivate(temporary);
        else
            file.create(temporary, false);
        file.write(content.getBuf(), content.length());
        // Closed before the rename, so that the file is complete when it appears under its final
        // name.
        file.close();
        YFileOperations::rename(temporary, path, true);
        return true;
    } catch (const YException& e) {
        // Whichever step failed, no partial file, possibly holding a key, is left behind.
        YSystem::deleteFile(temporary);
        error = YFormattedString("Cannot write %s: %s", path, static_cast<const char*>(e.getUserMessage()));
        return false;
    }
}

bool SSLCertificateStore::findPair(const char* name, YString& found)
{
    // An exact match wins even when the partner exists too. found is left unchanged when neither
    // does.
    if (isPresent(name)) {
        found = name;
        return true;
    }
    YString candidate(name);
    YString alternative;
    if (candidate.startsWith("www."))
        candidate.substring(4, alternative);
    else
        alternative = YString("www.") + candidate;
    if (isPresent(alternative)) {
        found = alternative;
        return true;
    }
    return false;
}

bool SSLCertificateStore::findVirtualHost(const char* vhostFile, const char* requestedHost, YString& key,
                                          std::vector<YString>* entries)
{
    if (!YSystem::existsFile(vhostFile, false))
        return false;
    YString requested(requestedHost);
    YString requestedDomain;
    const long firstDot = requested.indexOf(".");
    // Keeps the leading dot: "a.example.com" gives ".example.com". An entry ".example.com"
    // therefore matches neither "example.com" itself, whose domain is ".com", nor
    // "b.a.example.com".
    if (firstDot >= 0)
        requested.substring(static_cast<unsigned long>(firstDot), requestedDomain);

    YFile file(vhostFile);
    YString line;
    while (file.readln(line, true)) {
        line.trim('\t');
        if (line.length() == 0 || line.startsWith('#'))
            continue;
        YString name;
        YString value;
        if (!line.split("=", name, value, true))
            continue;
        YString hosts(value);
        const long semicolon = value.indexOf(";");
        // From "site=a.com,.b.com;rest" the hosts are "a.com,.b.com"; without a semicolon the
        // whole value is the host list.
        if (semicolon >= 0)
            value.substring(0, static_cast<unsigned long>(semicolon), hosts);
        std::vector<YString> lineEntries;
        bool matched = false;
        YStringTokenizer tokens(hosts, ",", true);
        while (tokens.hasMoreElements()) {
            YString entry(tokens.nextValue());
            const bool exact = entry.equals(requested);
            const bool domain = entry.startsWith('.') && firstDot >= 0 && entry.equals(requestedDomain);
            // The loop goes on after a match, so that entries receives the whole list of the line
            // and not just the part up to the match.
            matched = matched || exact || domain;
            lineEntries.push_back(entry);
        }
        if (matched) {
            key = name;
            // Handed over only on a match, so the caller's vector is untouched when the function
            // returns false.
            if (entries != nullptr)
                entries->swap(lineEntries);
            return true;
        }
    }
    return false;
}

SSLCertificateStore::Creation SSLCertificateStore::createSelfSigned(const char* commonName, const char* keyPath,
                                                                    const char* certificatePath)
{
    // Key, certificate and both PEM texts are finished before the first write, so an exception
    // from OpenSSL leaves existing files as they were.
    KeyPointer key = generateKey();
    CertificatePointer certificate = buildCertificate(key.get(), commonName);
    YString keyPem = toPem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    const YString certificatePem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });

    Creation result;
    result.keyWritten = writeFile(keyPath, keyPem, true);
    // Overwrites the unencrypted key text in memory as soon as it has been written; keyPem is not
    // const for this reason.
    keyPem.fill(0);
    if (result.keyWritten)
        writeFile(FORBIDDEN_MARKER, YString(), false);
    // Tried even when the key could not be written, so that the caller can report each file
    // separately.
    result.certificateWritten = writeFile(certificatePath, certificatePem, false);
    return result;
}

// The first two texts are used as format strings with the path as their one argument, so each
// needs exactly one %s. The third is passed on unformatted.
const SSLCertificateStore::CreationTexts SSLCertificateStore::HTTPS_TEXTS = {
    "Cannot create new SSL key: %s",
    "Cannot create new SSL certificate: %s",
    "SSL Certificate could not been created.",
};

const SSLCertificateStore::CreationTexts SSLCertificateStore::FTP_TEXTS = {
    "Cannot create new FTP-Server SSL key: %s",
    "Cannot create new FTP-Server SSL certificate: %s",
    "FTP-Server SSL Certificate could not been created.",
};

void SSLCertificateStore::createPair(const char* name, const char* commonName, const CreationTexts& texts,
                                     CorvaneControl* control, const ConnectionInfo* origin)
{
    const YString key = keyPath(name);
    const YString certificate = certificatePath(name);
    if (control != nullptr)
        control->log(YFormattedString("Create new self signed SSL certificate: %s", static_cast<const char*>(certificate)),
                     LOG_NOTICE, origin);
    // If OpenSSL fails, the exception of creationFailed passes straight through with its fixed
    // text, and texts is not used.
    const Creation created = createSelfSigned(commonName, key, certificate);
    if (!created.keyWritten && control != nullptr)
        control->log(YFormattedString(texts.keyFailure, static_cast<const char*>(key)), LOG_ERROR, origin);
    if (!created.certificateWritten && control != nullptr)
        control->log(YFormattedString(texts.certificateFailure, static_cast<const char*>(certificate)), LOG_ERROR,
                     origin);
    // Comes after both log calls, so that two failed files give two log lines but a single
    // exception.
    if (!created.keyWritten || !created.certificateWritten)
        throw SSLException(texts.failure, -1);
}
