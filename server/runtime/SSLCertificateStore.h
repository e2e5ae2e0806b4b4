#pragma once

#include "ybase/text/YString.h"

// The certificate and key files under cfg/ssl/ (relative to the program
// directory): "cfg/ssl/NAME.crt" and "cfg/ssl/key/NAME.key". A pair counts as
// present when its key file exists. Creates self-signed pairs.
// The folders cfg/ssl/ and cfg/ssl/key/ are not created here.
class SSLCertificateStore {
public:
    SSLCertificateStore() = delete;

    static YString certificatePath(const char* name);
    static YString keyPath(const char* name);
    static bool isPresent(const char* name);

    // The name of the pair found for name: name itself, else "www." + name,
    // or name without a leading "www.". False when neither is present.
    static bool findPair(const char* name, YString& found);

    // The key of the first line of the virtual-host file whose host list (the
    // value up to its first ';', split at ',') holds requestedHost, or an
    // entry ".domain" where domain equals requestedHost from its first '.'
    // on. False when no line matches or the file does not exist.
    static bool findVirtualHost(const char* vhostFile, const char* requestedHost, YString& key);

    // The outcome of createSelfSigned: which of the two files were written.
    struct Creation {
        bool keyWritten = false;
        bool certificateWritten = false;
    };
    // A self-signed X.509 version 3 certificate for commonName: RSA 2048
    // with a random 16-bit safe prime as public exponent, a random serial
    // number, valid for ten years, subject and issuer C=CA, O="Corvane with
    // PHP 5.4.45", CN=commonName, a subjectAltName with commonName (an IP
    // address as such; a domain name also with or without "www."), signed
    // with SHA-256. The key is written unencrypted with the permissions 0600; on
    // success the empty file "cfg/ssl/key/forbidden" is created anew.
    // Throws SSLException (-1) when OpenSSL cannot build the pair.
    static Creation createSelfSigned(const char* commonName, const char* keyPath, const char* certificatePath);
};
