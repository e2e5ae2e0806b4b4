#pragma once

#include "ybase/except/YException.h"

// Failures of the HTTP client: TLS set-up and handshake, and a response it
// cannot use. Class name "HTTPClientException"; system error code 0. A
// missing message (nullptr) becomes "Unknown HTTP-Error".
class HTTPClientException : public YException {
public:
    HTTPClientException(const char* message, int id);
    HTTPClientException(const HTTPClientException& other);
};
