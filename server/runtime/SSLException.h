#pragma once

#include "ybase/except/YException.h"

// Failures of TLS contexts, certificates, keys and handshakes. Class name
// "SSLException"; ids: -1 context or certificate creation, -2 certificate
// unreadable, -3 private key unreadable, -4 key does not match certificate.
class SSLException : public YException {
public:
    explicit SSLException(const char* message = "Unknown SSL-Error", int id = 0);
    SSLException(const SSLException& other);
};
