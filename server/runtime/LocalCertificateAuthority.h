#pragma once

#include <cstdint>
#include <vector>

#include "ybase/text/YString.h"

class CorvaneControl;
struct ConnectionInfo;

// The server's own certificate authority: a key "cfg/ssl/key/local_ca.key"
// (mode 0600) and its certificate "cfg/ssl/ca.crt", made at the first use
// and kept for ten years. Users trust ca.crt once; every certificate the
// server makes for a host without a pair of its own is signed by it.
//
// The key file's name holds '_', which no host name may hold, so no SNI name
// or virtual host can ever pick the authority's pair as its own.
//
// Process-wide and thread-safe: one lock guards loading, creating and
// signing.
class LocalCertificateAuthority {
public:
    LocalCertificateAuthority() = delete;

    static const char* const KEY_PATH;
    static const char* const CERTIFICATE_PATH;
    // Server certificates are valid for this long (what browsers accept).
    static constexpr long LEAF_DAYS = 397;

    // Loads the authority, or creates it when neither file exists (logged at
    // level 2 through control when given). False, with the reason in error,
    // when it can be neither loaded nor made (one file without the other, a
    // key that does not belong to the certificate, a folder not writable).
    static bool ensure(CorvaneControl* control, const ConnectionInfo* origin, YString& error);
    // The PEM text of ca.crt (ensure first); empty when there is none.
    static YString certificatePem();

    // Makes a key and a certificate for the names (host names, "*." wildcards
    // or IP addresses; the first is the common name) signed by the
    // authority, and writes them to keyPath (0600) and certificatePath, each
    // through a temporary file renamed into place, the certificate first.
    // False, with the reason in error, when anything fails.
    static bool issue(const std::vector<YString>& names, const char* keyPath, const char* certificatePath,
                      YString& error);

    // What the certificate file says about a pair made here.
    struct Issued {
        bool byAuthority = false;  // signed by this authority's key
        int64_t notBefore = 0;     // seconds since 1970
        int64_t notAfter = 0;
    };
    // Reads the first certificate of the file; byAuthority is false for a
    // file that cannot be read or was signed by anyone else (a user's pair,
    // an older self-signed one): such pairs are never replaced.
    static Issued inspect(const char* certificatePath);
    // A pair made here is renewed once two thirds of its lifetime have passed.
    static bool isDueForRenewal(const Issued& issued, int64_t now);
    // The first certificate of the file is valid for the host name (or IP
    // address) by its subject alternative names.
    static bool covers(const char* certificatePath, const char* host);

    // The DNS names and IP addresses of the first certificate of the file.
    static std::vector<YString> namesOf(const char* certificatePath);

    // Forgets the loaded authority (tests that remove the files).
    static void reset();
};
