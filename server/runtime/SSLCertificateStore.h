#pragma once

#include <vector>

#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"

class CorvaneControl;
struct ConnectionInfo;

// The certificate and key files under cfg/ssl/ (relative to the program
// directory): "cfg/ssl/NAME.crt" and "cfg/ssl/key/NAME.key". A pair counts as
// present when its key file exists. Creates self-signed pairs.
// The folders cfg/ssl/ and cfg/ssl/key/ are not created here.
class SSLCertificateStore {
public:
    SSLCertificateStore() = delete;

    // Longest host name that may name a pair (the DNS limit).
    static constexpr unsigned long MAX_HOST_NAME = 253;
    // True for a host name that may become part of a file name: letters,
    // digits, '-' and '.', not empty, at most MAX_HOST_NAME bytes, neither
    // starting with '.' or '-' nor holding "..".
    static bool isValidHostName(const char* name);

    // Finding, creating and loading a pair happen under this lock, so that no
    // thread loads a key and a certificate that different threads wrote.
    static YCriticalSection& getFilesLock();

    static YString certificatePath(const char* name);
    static YString keyPath(const char* name);
    // Written beside every new key: the empty file "forbidden" keeps the
    // key folder from being served, should it ever lie below a served root.
    static constexpr const char* FORBIDDEN_MARKER = "cfg/ssl/key/forbidden";
    static bool isPresent(const char* name);

    // Writes the file under a temporary name and renames it into place, so
    // that a reader sees the old file or the new one, never a part. A secret
    // is 0600 from its first byte on. False, with the reason, on failure.
    static bool writeReplacing(const char* path, const YString& content, bool secret, YString& error);

    // The name of the pair found for name: name itself, else "www." + name,
    // or name without a leading "www.". False when neither is present.
    static bool findPair(const char* name, YString& found);

    // The key of the first line of the virtual-host file whose host list (the
    // value up to its first ';', split at ',') holds requestedHost, or an
    // entry ".domain" where domain equals requestedHost from its first '.'
    // on. False when no line matches or the file does not exist. With
    // entries, also gives every host entry of that line.
    static bool findVirtualHost(const char* vhostFile, const char* requestedHost, YString& key,
                                std::vector<YString>* entries = nullptr);

    // The outcome of createSelfSigned: which of the two files were written.
    struct Creation {
        bool keyWritten = false;
        bool certificateWritten = false;
    };
    // A self-signed X.509 version 3 certificate for commonName: RSA 2048
    // with a random 16-bit safe prime as public exponent, a random serial
    // number, valid for ten years, subject and issuer C=CA, O=Product::SHORT
    // ("Corvane with PHP 8.2.x"), CN=commonName, a subjectAltName with commonName (an IP
    // address as such; a domain name also with or without "www."), signed
    // with SHA-256. The key is written unencrypted with the permissions 0600; on
    // success the empty file "cfg/ssl/key/forbidden" is created anew.
    // Throws SSLException (-1) when OpenSSL cannot build the pair.
    static Creation createSelfSigned(const char* commonName, const char* keyPath, const char* certificatePath);

    // The texts of one service's pair creation: the log lines of a key or a
    // certificate file that could not be written (each with the path for
    // %s) and the message of the SSLException that ends a failed creation.
    struct CreationTexts {
        const char* keyFailure;
        const char* certificateFailure;
        const char* failure;
    };
    static const CreationTexts HTTPS_TEXTS;
    static const CreationTexts FTP_TEXTS;

    // Creates the self-signed pair of name (files as certificatePath and
    // keyPath give them) for commonName: logs "Create new self signed SSL
    // certificate: %s" at level 2, each file that could not be written at
    // level -1 (control may be null: no log lines), and then throws
    // SSLException(texts.failure, -1).
    static void createPair(const char* name, const char* commonName, const CreationTexts& texts,
                           CorvaneControl* control, const ConnectionInfo* origin);
};
